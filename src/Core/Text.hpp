#pragma once

// Text as users and the rest of the application see it, over UTF-8 std::string.
//
// "Characters" are user-perceived characters (extended grapheme clusters): an emoji ZWJ
// sequence, a flag, a letter with combining marks and "\r\n" each count as one. "Scalars" are
// Unicode code points. Case mapping is full and locale-independent ("ß" upper-cases to "SS",
// "İ" lower-cases to "i̇"). White space and newlines follow Unicode White_Space. Positions and
// counts passed in and out are in characters unless a name says bytes or scalars.
//
// Functions returning std::string_view return views into their argument: keep the argument alive
// (do not pass a temporary std::string and keep the view).
//
// Inputs are expected to be valid UTF-8; invalid bytes are treated as U+FFFD where a function has
// to decode them (use repairUtf8 to clean outside input first).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmere::text {

// MARK: Characters (grapheme clusters)

std::size_t characterCount(std::string_view s);
/// The first `n` characters (all of `s` when it has fewer).
std::string_view prefix(std::string_view s, std::size_t n);
/// The last `n` characters (all of `s` when it has fewer).
std::string_view suffix(std::string_view s, std::size_t n);
/// `length` characters from character `start`; clamped to the text (empty past its end).
std::string_view slice(std::string_view s, std::size_t start, std::size_t length);
/// Every character, as views into `s`.
std::vector<std::string_view> characters(std::string_view s);
/// Byte offset of character index `index` (s.size() when at or past the end).
std::size_t byteOffsetOfCharacter(std::string_view s, std::size_t index);
/// Character index of the character that contains byte offset `byteOffset`.
std::size_t characterIndexAtByte(std::string_view s, std::size_t byteOffset);

// MARK: Scalars and encodings

std::u32string scalars(std::string_view s);
std::string fromScalars(std::u32string_view scalars);
std::string fromScalar(char32_t scalar);
std::size_t scalarCount(std::string_view s);
/// Length in UTF-16 code units (the length the platform's string ranges count).
std::size_t utf16Count(std::string_view s);

bool isValidUtf8(std::string_view s) noexcept;
/// Valid UTF-8 with each maximal invalid sequence replaced by U+FFFD.
std::string repairUtf8(std::string_view s);

// MARK: Case

std::string lowercased(std::string_view s);
std::string uppercased(std::string_view s);
/// First letter of every word upper (title) case, the rest lower case.
std::string capitalized(std::string_view s);

// MARK: Trimming

/// Without leading and trailing white space and newlines.
std::string_view trimmed(std::string_view s);
/// Without leading and trailing white space other than newlines (spaces, tabs, NBSP, ...).
std::string_view trimmedWhitespace(std::string_view s);

// MARK: Scalar classes (the platform's character sets, decided per scalar)

/// White space including newlines (Unicode White_Space).
bool isWhitespaceOrNewline(char32_t c) noexcept;
/// White space without newlines: general category Zs plus tab.
bool isWhitespace(char32_t c) noexcept;
/// U+000A-U+000D, U+0085, U+2028, U+2029.
bool isNewline(char32_t c) noexcept;
/// Letters, marks and numbers (general categories L*, M*, N*).
bool isAlphanumeric(char32_t c) noexcept;
/// General category P*.
bool isPunctuation(char32_t c) noexcept;
/// General category S* (math, currency, modifier and other symbols).
bool isSymbol(char32_t c) noexcept;
/// General category L*.
bool isLetter(char32_t c) noexcept;
/// General category Nd.
bool isDecimalDigit(char32_t c) noexcept;
/// General category N*.
bool isNumber(char32_t c) noexcept;
bool isUppercase(char32_t c) noexcept;
bool isLowercase(char32_t c) noexcept;
/// General category M* (combining marks).
bool isMark(char32_t c) noexcept;

/// The first scalar of `s` (U+FFFD for an invalid sequence), nullopt when empty.
std::optional<char32_t> firstScalar(std::string_view s) noexcept;
std::optional<char32_t> lastScalar(std::string_view s) noexcept;

// MARK: Splitting and replacing

/// Pieces between occurrences of `separator` (exact bytes), empty pieces kept; "" gives [""].
/// An empty separator gives the whole text as one piece.
std::vector<std::string> components(std::string_view s, std::string_view separator);
/// Words separated by runs of white space and newlines; no empty pieces.
std::vector<std::string> splitOnWhitespace(std::string_view s);
/// Every occurrence of `target` (exact bytes) replaced, left to right, without overlaps.
std::string replacingOccurrences(std::string_view s, std::string_view target, std::string_view replacement);

// MARK: Comparison and search

enum CompareOptions : unsigned {
    literal = 0,
    caseInsensitive = 1u << 0,
    diacriticInsensitive = 1u << 1,
};
constexpr CompareOptions operator|(CompareOptions a, CompareOptions b) noexcept {
    return static_cast<CompareOptions>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}

/// The text folded for comparison: canonically decomposed, then case folded and/or stripped of
/// combining marks as the options ask. Two texts compare equal under the options exactly when
/// their folded forms are equal.
std::string folded(std::string_view s, CompareOptions options);

/// Byte range [first, second) of the first match of `needle` at or after byte `from`, compared
/// under `options` (canonically equivalent forms always match unless `options` is literal, where
/// bytes are compared). A match never starts or ends inside a character's decomposition and is
/// not followed by a combining mark of the same character. nullopt when none (or needle empty).
std::optional<std::pair<std::size_t, std::size_t>> find(std::string_view haystack, std::string_view needle,
                                                        CompareOptions options = literal, std::size_t from = 0);
/// False for an empty needle, as the platform's string search reports no range for it.
bool contains(std::string_view haystack, std::string_view needle, CompareOptions options = literal);
bool hasPrefix(std::string_view s, std::string_view prefix) noexcept;
bool hasSuffix(std::string_view s, std::string_view suffix) noexcept;

/// Case-insensitive ordering by full case folding: negative, zero or positive.
int caseInsensitiveCompare(std::string_view a, std::string_view b);
bool equalsIgnoringCase(std::string_view a, std::string_view b);
/// Locale-aware ordering that ignores case but not accents (the user's locale unless one is
/// given), for sorting names shown to people: negative, zero or positive.
int localizedCaseInsensitiveCompare(std::string_view a, std::string_view b, std::string_view locale = {});

// MARK: Normalization

std::string nfc(std::string_view s);
std::string nfd(std::string_view s);

}  // namespace quillmere::text
