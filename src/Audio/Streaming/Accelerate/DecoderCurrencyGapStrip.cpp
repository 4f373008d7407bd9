#include "Audio/Streaming/Accelerate/DecoderCurrencyGapStrip.hpp"

#include "Audio/StreamingTunables.hpp"
#include "Core/Text.hpp"

#include <string_view>

namespace quillmere {
namespace {

constexpr std::string_view kWordMarker = "\xE2\x96\x81";  // "▁"
constexpr std::string_view kPunctuation = ".,:;!?";

std::string pieceOrEmpty(const DecoderCurrencyGapStrip::Piece& piece, std::int64_t id) {
    return piece(id).value_or("");
}

std::string pieceOrQuestionMark(const DecoderCurrencyGapStrip::Piece& piece, std::int64_t id) {
    return piece(id).value_or("?");
}

bool isDigitPiece(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

bool startsWord(const std::string& text) { return text.starts_with(' ') || text.starts_with(kWordMarker); }

bool hasLetterOrNumber(const std::string& text) {
    for (char32_t c : text::scalars(text)) {
        if (text::isLetter(c) || text::isNumber(c)) return true;
    }
    return false;
}

std::string_view trimmedOf(std::string_view s, std::string_view characters) {
    const auto start = s.find_first_not_of(characters);
    if (start == std::string_view::npos) return {};
    const auto end = s.find_last_not_of(characters);
    return s.substr(start, end - start + 1);
}

}  // namespace

bool DecoderCurrencyGapStrip::isEnabled() { return StreamingTunables::current().currencyGapStripEnabled; }

std::int64_t DecoderCurrencyGapStrip::maxGapFrames() { return StreamingTunables::current().currencyGapMaxFrames; }

const std::set<std::string>& DecoderCurrencyGapStrip::currencyPieces() {
    static const std::set<std::string> pieces{"$", "\xE2\x82\xAC", "\xC2\xA3", "\xC2\xA5"};  // $ € £ ¥
    return pieces;
}

const std::set<std::string>& DecoderCurrencyGapStrip::scaleWords() {
    static const std::set<std::string> words{"million", "billion", "thousand", "trillion", "grand", "k", "mm", "bn"};
    return words;
}

const std::set<std::string>& DecoderCurrencyGapStrip::currencyWords() {
    static const std::set<std::string> words{"dollar", "dollars", "cent",  "cents",  "buck", "bucks",
                                             "euro",   "euros",   "pound", "pounds", "quid", "usd"};
    return words;
}

const std::set<std::string>& DecoderCurrencyGapStrip::rangeOpeners() {
    // "–" is the en dash.
    static const std::set<std::string> openers{" to", " and",         " or", " through",
                                               "-",   "\xE2\x80\x93", " -",  " \xE2\x80\x93"};
    return openers;
}

std::set<std::int64_t>
DecoderCurrencyGapStrip::currencyTokenIds(const std::map<std::int64_t, std::string>& vocabulary) {
    std::set<std::int64_t> ids;
    for (const auto& [id, piece] : vocabulary) {
        if (currencyPieces().contains(piece)) ids.insert(id);
    }
    return ids;
}

std::size_t DecoderCurrencyGapStrip::digitRunEnd(const std::vector<StreamingToken>& tokens, std::size_t from,
                                                 const Piece& piece) {
    std::size_t i = from;
    while (i < tokens.size()) {
        const std::string text = pieceOrEmpty(piece, tokens[i].tokenId);
        if (isDigitPiece(text)) {
            ++i;
            continue;
        }
        if ((text == "." || text == ",") && i + 1 < tokens.size() &&
            isDigitPiece(pieceOrEmpty(piece, tokens[i + 1].tokenId))) {
            ++i;
            continue;
        }
        return i;
    }
    return i;
}

std::string DecoderCurrencyGapStrip::nextWord(const std::vector<StreamingToken>& tokens, std::size_t index,
                                              const Piece& piece) {
    std::string word = pieceOrEmpty(piece, tokens[index].tokenId);
    for (std::size_t j = index + 1; j <= index + 5 && j < tokens.size(); ++j) {
        const std::string text = pieceOrEmpty(piece, tokens[j].tokenId);
        if (text.empty() || startsWord(text) || !hasLetterOrNumber(text)) break;
        word += text;
    }
    word = text::lowercased(text::replacingOccurrences(word, kWordMarker, " "));
    return std::string(trimmedOf(text::trimmed(word), kPunctuation));
}

DecoderCurrencyGapStrip::Result
DecoderCurrencyGapStrip::apply(const std::vector<StreamingToken>& tokens, const std::set<std::int64_t>& currencyIds,
                               const Piece& piece, std::optional<std::int64_t> spaceTokenId, std::int64_t maxGap) {
    Result result;
    if (currencyIds.empty() || tokens.empty()) {
        result.tokens = tokens;
        return result;
    }
    const std::size_t count = tokens.size();
    std::vector<bool> removed(count, false);
    for (std::size_t b = 0; b < count; ++b) {
        if (!currencyIds.contains(tokens[b].tokenId)) continue;
        const std::size_t c = b + 1;
        const std::size_t g = digitRunEnd(tokens, c, piece);
        if (!(c < g && g < count && count - g >= 3)) continue;
        const std::string word = nextWord(tokens, g, piece);
        if (scaleWords().contains(word) || currencyWords().contains(word)) continue;
        if (rangeOpeners().contains(pieceOrEmpty(piece, tokens[g].tokenId))) {
            bool secondSymbol = false;
            for (std::size_t k = g + 1; k <= g + 6 && k < count; ++k)
                secondSymbol |= currencyIds.contains(tokens[k].tokenId);
            if (secondSymbol) continue;
        }
        const std::int64_t gap = tokens[g].frameIndex - tokens[g - 1].frameIndex;
        if (gap > maxGap) continue;
        removed[b] = true;
        Firing firing;
        firing.symbol = pieceOrQuestionMark(piece, tokens[b].tokenId);
        for (std::size_t k = c; k < g; ++k) firing.amount += pieceOrQuestionMark(piece, tokens[k].tokenId);
        firing.next = pieceOrQuestionMark(piece, tokens[g].tokenId);
        firing.gapFrames = gap;
        firing.frame = tokens[b].frameIndex;
        result.firings.push_back(std::move(firing));
    }
    if (result.firings.empty()) {
        result.tokens = tokens;
        return result;
    }
    result.tokens.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (!removed[i]) {
            result.tokens.push_back(tokens[i]);
        } else if (i == 0 && spaceTokenId) {
            // The window keeps its leading word boundary.
            StreamingToken space = tokens[i];
            space.tokenId = *spaceTokenId;
            result.tokens.push_back(space);
        }
    }
    return result;
}

}  // namespace quillmere
