#pragma once

#include "Audio/StreamingToken.hpp"
#include "Core/Json.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quillmere {

// The digit-run verbalizer of the transcript text filters: the spoken readings of digit runs and
// the evidence the decoder's shadow pass leaves for it. Here rather than with the text filters,
// because the decoder below them builds and keeps its records.
//
// The text filters are not built yet: the switch, the margin, the word sets, the records and the
// right-context rule are real; the readings themselves (primaryEvidence, findRuns, previousWord,
// followingWords, candidates, segmentations) log "DigitRunVerbalizer: not built yet" once and
// find nothing.
struct DigitRunVerbalizer {
    DigitRunVerbalizer() = delete;

    // A closed range of frame numbers, first to last.
    struct FrameRange {
        std::int64_t first = 0;
        std::int64_t last = 0;
        bool operator==(const FrameRange&) const = default;
    };

    struct Run {
        std::pair<std::size_t, std::size_t> tokenRange;  // half-open token indices
        FrameRange frames;
        std::string digits;
        bool hasDot = false;
    };

    struct Candidate {
        std::string label;
        std::vector<std::string> spelled;
        // Per word, its alternative token-id sequences.
        std::vector<std::vector<std::vector<std::int64_t>>> wordPieces;
    };

    struct Evidence {
        FrameRange frames;
        std::string digits;
        std::vector<StreamingToken> words;
        std::vector<std::string> spelled;
        bool operator==(const Evidence&) const = default;
        // `frames` and every word token's frames (its decoder frame too) moved by `delta`.
        Evidence shifted(std::int64_t delta) const;
    };

    struct JudgedSpan {
        FrameRange frames;
        std::string digits;
        bool operator==(const JudgedSpan&) const = default;
        JudgedSpan shifted(std::int64_t delta) const { return {{frames.first + delta, frames.last + delta}, digits}; }
    };

    // One digit run rewritten as the words the evidence says were spoken.
    struct Rewrite {
        Run run;
        Evidence evidence;
    };
    struct Applied {
        std::vector<StreamingToken> tokens;
        std::vector<Rewrite> rewrites;
    };
    // What the whole-transcript rewrite reads of the shared vocabulary.
    struct NumberVocabulary {
        std::function<std::optional<std::string>(std::int64_t)> piece;
        const std::set<std::int64_t>* numberOrCurrencyTokenIds = nullptr;
        std::function<std::optional<std::vector<std::int64_t>>(const std::string&)> tokenIds;
    };

    using Piece = std::function<std::optional<std::string>(std::int64_t)>;
    using Pieces = std::function<std::optional<std::vector<std::vector<std::int64_t>>>(const std::string&)>;

    // Off only when QUILLMERE_ASR_DIGIT_SHADOW is exactly "0"; read once per process.
    static bool isEnabled();
    // QUILLMERE_ASR_DIGIT_SHADOW_MARGIN, a whole finite number, else 3.0 (natural-log units).
    static float alignmentMargin();

    static const std::set<std::string>& timeFrameBefore();
    static const std::set<std::string>& timeFrameAfter();

    // True when the chunk is the last, when at least 24 frames of the window follow the last frame,
    // or when a later token's piece, without its leading white space, is only sentence punctuation.
    static bool contextIsComplete(std::int64_t lastFrame, const std::vector<StreamingToken>& tokens,
                                  std::int64_t sequenceLength, std::int64_t globalFrameOffset, bool isLastChunk,
                                  const Piece& piece);

    static std::vector<Evidence> primaryEvidence(const std::vector<StreamingToken>& tokens, const Piece& piece);
    static std::vector<Run> findRuns(const std::vector<StreamingToken>& tokens, const Piece& piece);
    static std::optional<std::pair<std::string, std::size_t>>
    previousWord(std::size_t before, const std::vector<StreamingToken>& tokens, const Piece& piece);
    static std::vector<std::string> followingWords(const std::vector<StreamingToken>& tokens, std::size_t from,
                                                   std::size_t count, const Piece& piece);
    static std::vector<Candidate> candidates(const Run& run, const Pieces& pieces);
    // Digit runs rewritten as word tokens where `evidence` (same frames) shows they were spoken as
    // words. Not built yet: the tokens come back unchanged, with no rewrite.
    static Applied apply(const std::vector<StreamingToken>& tokens, const std::vector<Evidence>& evidence,
                         const Piece& piece);
    // Remaining digit tokens of a whole transcript rewritten as number words. Not built yet: the
    // tokens come back unchanged.
    static std::vector<StreamingToken> verbalizeAllNumbers(const std::vector<StreamingToken>& tokens,
                                                           const NumberVocabulary& vocabulary);

    static std::vector<std::vector<std::int64_t>>
    segmentations(const std::string& word, const std::map<std::string, std::int64_t>& pieceIds, std::size_t cap);
};

// "frames" as [first, last], "digits", "words" (tokens in their JSON form), "spelled"; all four
// required on read (JsonDecodingError otherwise).
void to_json(Json& j, const DigitRunVerbalizer::Evidence& evidence);
void from_json(const Json& j, DigitRunVerbalizer::Evidence& evidence);

}  // namespace quillmere
