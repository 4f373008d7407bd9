#pragma once

#include "Audio/StreamingToken.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quillmere {

// Removes currency symbols the decoder invents in front of a number: a symbol directly followed
// by a run of digit tokens whose next token starts at most a few frames after the run, unless the
// word after the number means money (a scale or currency word) or the number opens a range that
// names a second currency symbol. Pure functions over the settings read once per process.
struct DecoderCurrencyGapStrip {
    DecoderCurrencyGapStrip() = delete;

    struct Firing {
        std::string symbol;  // "?" when the vocabulary has no piece
        std::string amount;  // the run's pieces joined ("?" for a token without one)
        std::string next;    // the piece after the run ("?" when absent)
        std::int64_t gapFrames = 0;
        std::int64_t frame = 0;
        bool operator==(const Firing&) const = default;
    };

    struct Result {
        std::vector<StreamingToken> tokens;
        std::vector<Firing> firings;
    };

    using Piece = std::function<std::optional<std::string>(std::int64_t)>;

    // QUILLMERE_ASR_CURRENCY_GAP_STRIP: off only for exactly "0".
    static bool isEnabled();
    // QUILLMERE_ASR_CURRENCY_GAP_FRAMES: a whole number of 0 or more, else 3.
    static std::int64_t maxGapFrames();

    static const std::set<std::string>& currencyPieces();
    static const std::set<std::string>& scaleWords();
    static const std::set<std::string>& currencyWords();
    static const std::set<std::string>& rangeOpeners();

    // The ids whose piece is exactly one of the currency pieces.
    static std::set<std::int64_t> currencyTokenIds(const std::map<std::int64_t, std::string>& vocabulary);

    static Result apply(const std::vector<StreamingToken>& tokens, const std::set<std::int64_t>& currencyIds,
                        const Piece& piece, std::optional<std::int64_t> spaceTokenId, std::int64_t maxGapFrames);

    // The index just past the digit run starting at `from` ("1", ",", "000" are one run; a
    // trailing "." or "," is not part of it); `from` itself when no run starts there.
    static std::size_t digitRunEnd(const std::vector<StreamingToken>& tokens, std::size_t from, const Piece& piece);
    // The word starting at `index` (which must lie inside the tokens), lower-cased and trimmed of
    // white space and sentence punctuation.
    static std::string nextWord(const std::vector<StreamingToken>& tokens, std::size_t index, const Piece& piece);
};

}  // namespace quillmere
