#include "Audio/Streaming/Detokenize.hpp"

#include "Audio/StreamingAsrConstants.hpp"
#include "Core/Text.hpp"
#include "Sonwright/ASR/TokenLanguageFilter.hpp"
#include "Utilities/DevLogger.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <string_view>

namespace quillmere {
namespace {

std::unique_ptr<icu::RegexPattern> compileBoundaryRegex(const char* pattern, const char* name) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, parseError, status));
    if (U_FAILURE(status)) {
        Log::asr().error(std::string(name) + " regex compile failed: " + u_errorName(status));
        return nullptr;
    }
    return compiled;
}

// Compiled once per process, on first use; empty when a pattern failed to compile.
const icu::RegexPattern* letterDigitBoundary() {
    static const std::unique_ptr<icu::RegexPattern> pattern =
        compileBoundaryRegex("([a-zA-Z]{3,})(\\d)", "letterDigitBoundary");
    return pattern.get();
}

const icu::RegexPattern* digitLetterBoundary() {
    static const std::unique_ptr<icu::RegexPattern> pattern =
        compileBoundaryRegex("(\\d)([a-zA-Z]{3,})", "digitLetterBoundary");
    return pattern.get();
}

void replaceAll(icu::UnicodeString& text, const icu::RegexPattern* pattern) {
    if (!pattern) return;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(text, status));
    if (U_FAILURE(status)) return;
    icu::UnicodeString replaced = matcher->replaceAll(u"$1 $2", status);
    if (U_SUCCESS(status)) text = replaced;
}

bool isAsciiLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether either boundary pattern could match: some run of three or more ASCII letters touches a
// digit or a character outside ASCII (which may be a digit of another script). Most texts have
// none, and they are spared the regex engine and the two UTF-16 round trips.
bool mayTouchLettersToDigits(std::string_view text) {
    auto digitLike = [](unsigned char c) { return (c >= '0' && c <= '9') || c >= 0x80; };
    std::size_t i = 0;
    while (i < text.size()) {
        if (!isAsciiLetter(static_cast<unsigned char>(text[i]))) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        while (i < text.size() && isAsciiLetter(static_cast<unsigned char>(text[i]))) ++i;
        if (i - start < 3) continue;
        if (start > 0 && digitLike(static_cast<unsigned char>(text[start - 1]))) return true;
        if (i < text.size() && digitLike(static_cast<unsigned char>(text[i]))) return true;
    }
    return false;
}

std::string partLettersFromDigits(const std::string& text) {
    // Invalid UTF-8 still takes the round trip below, which mends it.
    if (!mayTouchLettersToDigits(text) && text::isValidUtf8(text)) return text;
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    replaceAll(unicode, letterDigitBoundary());
    replaceAll(unicode, digitLetterBoundary());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

bool isGluedPunctuation(char c) { return c == '.' || c == '!' || c == '?' || c == ',' || c == ';' || c == ':'; }

// After a "." the space is only put when the word before it is no abbreviation: the text's last
// word without that "." has two characters or more and no "." of its own.
bool periodEndsAWord(std::string_view text) {
    std::string_view before = text.substr(0, text.size() - 1);
    const auto space = before.rfind(' ');
    const std::string_view word = space == std::string_view::npos ? before : before.substr(space + 1);
    return word.find('.') == std::string_view::npos && text::characterCount(word) >= 2;
}

bool startsWithLetter(std::string_view piece) {
    const auto first = text::firstScalar(piece);
    return first && text::isLetter(*first);
}

// The piece without its first character (the marker or the space).
std::string_view withoutFirstScalar(std::string_view piece) {
    if (piece.empty()) return piece;
    const auto lead = static_cast<unsigned char>(piece.front());
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    return piece.substr(std::min(length, piece.size()));
}

}  // namespace

std::string detokenize(const std::vector<StreamingToken>& tokens, const SharedVocabulary& vocabulary) {
    std::string text;
    if (vocabulary.empty()) return text;
    bool pendingWordStart = false;
    for (const auto& token : tokens) {
        if (token.tokenId == StreamingAsrConstants::blankTokenId()) continue;
        const std::string* found = vocabulary[token.tokenId];
        if (!found) continue;
        const std::string_view piece = *found;
        if (sonwright::isWordBoundary(piece)) {
            const std::string_view word = withoutFirstScalar(piece);
            if (word.empty()) {
                pendingWordStart = true;
                continue;
            }
            if (!text.empty()) text += ' ';
            text += word;
            pendingWordStart = false;
        } else if (pendingWordStart) {
            pendingWordStart = false;
            if (!text.empty()) text += ' ';
            text += piece;
        } else {
            if (!text.empty() && text.back() != ' ' && isGluedPunctuation(text.back()) && startsWithLetter(piece) &&
                (text.back() != '.' || periodEndsAWord(text)))
                text += ' ';
            text += piece;
        }
    }
    if (text.find_first_of("0123456789") == std::string::npos) return text;
    return partLettersFromDigits(text);
}

}  // namespace quillmere
