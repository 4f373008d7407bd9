#include "Core/Text.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

#include <unicode/ubrk.h>
#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/ucol.h>
#include <unicode/uloc.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

namespace quillmere::text {

namespace {

constexpr std::size_t npos = std::string_view::npos;

bool isAscii(std::string_view s) noexcept {
    // Eight bytes at a time: any byte with its high bit set ends the ASCII run.
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, s.data() + i, 8);
        if (word & 0x8080808080808080ULL) return false;
    }
    for (; i < s.size(); ++i)
        if (static_cast<unsigned char>(s[i]) & 0x80) return false;
    return true;
}

/// Decodes the scalar at byte `i` and advances `i`; ill-formed sequences give U+FFFD.
// The ICU macros take any index type; 64-bit indexes keep texts over 2 GiB in bounds.
char32_t nextScalar(std::string_view s, std::size_t& i) noexcept {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const auto length = static_cast<std::int64_t>(s.size());
    auto index = static_cast<std::int64_t>(i);
    UChar32 c;
    U8_NEXT_OR_FFFD(p, index, length, c);
    i = static_cast<std::size_t>(index);
    return static_cast<char32_t>(c);
}

/// Decodes the scalar ending at byte `i` and moves `i` back to its start.
char32_t previousScalar(std::string_view s, std::size_t& i) noexcept {
    // A scalar is at most four bytes and ICU looks no further back, so a four-byte window keeps
    // its 32-bit offsets small however long the text is.
    const std::size_t base = i > 4 ? i - 4 : 0;
    const auto* p = reinterpret_cast<const uint8_t*>(s.data()) + base;
    auto index = static_cast<int32_t>(i - base);
    UChar32 c;
    U8_PREV_OR_FFFD(p, 0, index, c);
    i = base + static_cast<std::size_t>(index);
    return static_cast<char32_t>(c);
}

void appendScalar(std::string& out, char32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    uint8_t buffer[4];
    int32_t length = 0;
    U8_APPEND_UNSAFE(buffer, length, static_cast<UChar32>(c));
    out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

[[noreturn]] void icuFailure(const char* what, UErrorCode status) {
    throw std::runtime_error(std::string("Text: ") + what + " failed: " + u_errorName(status));
}

// One ICU object per thread and call site, opened on first use and closed when the thread ends:
// opening one loads data and is slow, and ICU objects must not be shared between threads.
template <class T, void (*Close)(T*), class Open>
T* perThread(Open open) {
    struct Holder {
        T* object = nullptr;
        ~Holder() {
            if (object) Close(object);
        }
    };
    thread_local Holder holder;
    if (!holder.object) holder.object = open();
    return holder.object;
}

// MARK: Grapheme boundaries

/// Walks character boundaries of a UTF-8 text: plain byte steps for ASCII (only "\r\n" joins two
/// bytes), an ICU character break iterator over the UTF-8 text otherwise.
class Boundaries {
public:
    explicit Boundaries(std::string_view s) : s_(s), ascii_(isAscii(s)) {
        if (ascii_) return;
        UErrorCode status = U_ZERO_ERROR;
        text_ = utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &status);
        if (U_FAILURE(status)) icuFailure("utext_openUTF8", status);
        iterator_ = iterator();
        ubrk_setUText(iterator_, text_, &status);
        if (U_FAILURE(status)) {
            utext_close(text_);
            icuFailure("ubrk_setUText", status);
        }
    }
    ~Boundaries() {
        if (text_) utext_close(text_);
    }
    Boundaries(const Boundaries&) = delete;
    Boundaries& operator=(const Boundaries&) = delete;

    /// The boundary after the one at `pos`, or npos at the end.
    std::size_t following(std::size_t pos) {
        if (pos >= s_.size()) return npos;
        if (ascii_) return (s_[pos] == '\r' && pos + 1 < s_.size() && s_[pos + 1] == '\n') ? pos + 2 : pos + 1;
        int32_t next = ubrk_following(iterator_, static_cast<int32_t>(pos));
        return next == UBRK_DONE ? npos : static_cast<std::size_t>(next);
    }

    /// The boundary before the one at `pos`, or npos at the start.
    std::size_t preceding(std::size_t pos) {
        if (pos == 0) return npos;
        if (ascii_) return (pos >= 2 && s_[pos - 1] == '\n' && s_[pos - 2] == '\r') ? pos - 2 : pos - 1;
        int32_t prev = ubrk_preceding(iterator_, static_cast<int32_t>(pos));
        return prev == UBRK_DONE ? npos : static_cast<std::size_t>(prev);
    }

private:
    /// One character break iterator per thread: opening one loads rules, which is slow.
    static UBreakIterator* iterator() {
        return perThread<UBreakIterator, ubrk_close>([] {
            UErrorCode status = U_ZERO_ERROR;
            UBreakIterator* bi = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
            if (U_FAILURE(status)) icuFailure("ubrk_open", status);
            return bi;
        });
    }

    std::string_view s_;
    bool ascii_;
    UText* text_ = nullptr;
    UBreakIterator* iterator_ = nullptr;
};

// MARK: Case maps

UCaseMap* rootCaseMap() {
    return perThread<UCaseMap, ucasemap_close>([] {
        UErrorCode status = U_ZERO_ERROR;
        UCaseMap* map = ucasemap_open("", 0, &status);  // root locale: no Turkish or Lithuanian rules
        if (U_FAILURE(status)) icuFailure("ucasemap_open", status);
        return map;
    });
}

template <class Mapper>
std::string mapCase(std::string_view input, Mapper mapper) {
    std::string repaired;
    if (!isValidUtf8(input)) {
        repaired = repairUtf8(input);
        input = repaired;
    }
    std::string out(input.size() + input.size() / 2 + 8, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        int32_t length = mapper(rootCaseMap(), out.data(), static_cast<int32_t>(out.size()), input.data(),
                                static_cast<int32_t>(input.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<std::size_t>(length), '\0');
            continue;
        }
        if (U_FAILURE(status)) icuFailure("case mapping", status);
        out.resize(static_cast<std::size_t>(length));
        return out;
    }
    icuFailure("case mapping", U_BUFFER_OVERFLOW_ERROR);
}

// MARK: UTF-16 round trips for normalization

std::u16string toUtf16(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t c = nextScalar(s, i);
        if (c <= 0xFFFF) {
            out.push_back(static_cast<char16_t>(c));
        } else {
            out.push_back(static_cast<char16_t>(U16_LEAD(c)));
            out.push_back(static_cast<char16_t>(U16_TRAIL(c)));
        }
    }
    return out;
}

std::string fromUtf16(std::u16string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        UChar32 c;
        U16_NEXT(s.data(), i, s.size(), c);
        appendScalar(out, static_cast<char32_t>(c));
    }
    return out;
}

std::string normalize(std::string_view s, bool compose) {
    if (isAscii(s)) return std::string(s);
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* normalizer = compose ? unorm2_getNFCInstance(&status) : unorm2_getNFDInstance(&status);
    if (U_FAILURE(status)) icuFailure("unorm2_getInstance", status);
    const std::u16string source = toUtf16(s);
    std::u16string out(source.size() * 3 + 8, u'\0');
    int32_t length =
        unorm2_normalize(normalizer, reinterpret_cast<const UChar*>(source.data()), static_cast<int32_t>(source.size()),
                         reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        status = U_ZERO_ERROR;
        out.assign(static_cast<std::size_t>(length), u'\0');
        length = unorm2_normalize(normalizer, reinterpret_cast<const UChar*>(source.data()),
                                  static_cast<int32_t>(source.size()), reinterpret_cast<UChar*>(out.data()),
                                  static_cast<int32_t>(out.size()), &status);
    }
    if (U_FAILURE(status)) icuFailure("unorm2_normalize", status);
    out.resize(static_cast<std::size_t>(length));
    return fromUtf16(out);
}

// MARK: Folding with a map back to the source bytes

struct FoldedText {
    std::u32string scalars;
    std::vector<std::size_t> sourceStart;  // byte offset of the source scalar
    std::vector<std::size_t> sourceEnd;
    std::vector<bool> firstOfSource;
    std::vector<bool> lastOfSource;
};

/// Appends the scalars of a UTF-16 buffer.
void appendUtf16(const UChar* buffer, int32_t length, std::u32string& out) {
    for (int32_t i = 0; i < length;) {
        UChar32 d;
        U16_NEXT(buffer, i, length, d);
        out.push_back(static_cast<char32_t>(d));
    }
}

/// Appends the canonical decomposition of `c` (c itself when it has none).
void decompose(char32_t c, std::u32string& out) {
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* nfdNormalizer = unorm2_getNFDInstance(&status);
    if (U_FAILURE(status)) icuFailure("unorm2_getNFDInstance", status);
    UChar buffer[32];
    int32_t length = unorm2_getDecomposition(nfdNormalizer, static_cast<UChar32>(c), buffer, 32, &status);
    if (U_FAILURE(status) || length < 0) {
        out.push_back(c);
        return;
    }
    appendUtf16(buffer, length, out);
}

void foldCase(char32_t c, std::u32string& out) {
    UChar source[2];
    int32_t sourceLength = 0;
    U16_APPEND_UNSAFE(source, sourceLength, static_cast<UChar32>(c));
    UChar buffer[16];
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = u_strFoldCase(buffer, 16, source, sourceLength, U_FOLD_CASE_DEFAULT, &status);
    if (U_FAILURE(status)) {
        out.push_back(c);
        return;
    }
    appendUtf16(buffer, length, out);
}

/// The folded scalars of one source scalar.
void foldScalar(char32_t c, CompareOptions options, std::u32string& out) {
    std::u32string decomposed;
    decompose(c, decomposed);
    for (char32_t d : decomposed) {
        if ((options & diacriticInsensitive) && isMark(d)) continue;
        if (!(options & caseInsensitive)) {
            out.push_back(d);
            continue;
        }
        std::u32string caseFolded;
        foldCase(d, caseFolded);
        for (char32_t f : caseFolded) {
            // Folding can yield a precomposed letter again (rarely); keep the result decomposed.
            std::u32string again;
            decompose(f, again);
            for (char32_t g : again)
                if (!((options & diacriticInsensitive) && isMark(g))) out.push_back(g);
        }
    }
}

FoldedText foldWithMap(std::string_view s, CompareOptions options) {
    FoldedText result;
    result.scalars.reserve(s.size());
    std::u32string piece;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t start = i;
        const char32_t c = nextScalar(s, i);
        piece.clear();
        if (c < 0x80 && !(options & caseInsensitive))
            piece.push_back(c);
        else if (c < 0x80)
            piece.push_back(c >= 'A' && c <= 'Z' ? c + 32 : c);
        else
            foldScalar(c, options, piece);
        for (std::size_t k = 0; k < piece.size(); ++k) {
            result.scalars.push_back(piece[k]);
            result.sourceStart.push_back(start);
            result.sourceEnd.push_back(i);
            result.firstOfSource.push_back(k == 0);
            result.lastOfSource.push_back(k + 1 == piece.size());
        }
    }
    return result;
}

}  // namespace

// MARK: Characters

std::size_t characterCount(std::string_view s) {
    if (isAscii(s)) {
        std::size_t count = s.size();
        for (std::size_t i = 0; i + 1 < s.size(); ++i)
            if (s[i] == '\r' && s[i + 1] == '\n') --count;
        return count;
    }
    Boundaries b(s);
    std::size_t count = 0;
    for (std::size_t pos = 0; (pos = b.following(pos)) != npos;) ++count;
    return count;
}

std::size_t byteOffsetOfCharacter(std::string_view s, std::size_t index) {
    Boundaries b(s);
    std::size_t pos = 0;
    for (std::size_t k = 0; k < index; ++k) {
        pos = b.following(pos);
        if (pos == npos) return s.size();
    }
    return pos;
}

std::size_t characterIndexAtByte(std::string_view s, std::size_t byteOffset) {
    Boundaries b(s);
    std::size_t index = 0;
    for (std::size_t pos = 0, next; (next = b.following(pos)) != npos && next <= byteOffset; pos = next) ++index;
    return index;
}

std::string_view prefix(std::string_view s, std::size_t n) { return s.substr(0, byteOffsetOfCharacter(s, n)); }

std::string_view suffix(std::string_view s, std::size_t n) {
    Boundaries b(s);
    std::size_t pos = s.size();
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t prev = b.preceding(pos);
        if (prev == npos) return s;
        pos = prev;
    }
    return s.substr(pos);
}

std::string_view slice(std::string_view s, std::size_t start, std::size_t length) {
    Boundaries b(s);
    std::size_t from = 0;
    for (std::size_t k = 0; k < start; ++k) {
        from = b.following(from);
        if (from == npos) return s.substr(s.size());
    }
    std::size_t to = from;
    for (std::size_t k = 0; k < length; ++k) {
        const std::size_t next = b.following(to);
        if (next == npos) break;
        to = next;
    }
    return s.substr(from, to - from);
}

std::vector<std::string_view> characters(std::string_view s) {
    std::vector<std::string_view> out;
    Boundaries b(s);
    for (std::size_t pos = 0, next; (next = b.following(pos)) != npos; pos = next)
        out.push_back(s.substr(pos, next - pos));
    return out;
}

// MARK: Scalars

std::u32string scalars(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) out.push_back(nextScalar(s, i));
    return out;
}

std::string fromScalars(std::u32string_view input) {
    std::string out;
    out.reserve(input.size());
    for (char32_t c : input) appendScalar(out, c);
    return out;
}

std::string fromScalar(char32_t scalar) {
    std::string out;
    appendScalar(out, scalar);
    return out;
}

std::size_t scalarCount(std::string_view s) {
    if (isAscii(s)) return s.size();
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); ++count) nextScalar(s, i);
    return count;
}

std::size_t utf16Count(std::string_view s) {
    if (isAscii(s)) return s.size();
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size();) count += nextScalar(s, i) > 0xFFFF ? 2 : 1;
    return count;
}

bool isValidUtf8(std::string_view s) noexcept {
    if (isAscii(s)) return true;
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const auto length = static_cast<std::int64_t>(s.size());
    for (std::int64_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(p, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

std::string repairUtf8(std::string_view s) {
    if (isValidUtf8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    for (std::size_t i = 0; i < s.size();) appendScalar(out, nextScalar(s, i));
    return out;
}

// MARK: Case

std::string lowercased(std::string_view s) {
    if (isAscii(s)) {
        std::string out(s);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        return out;
    }
    return mapCase(s, ucasemap_utf8ToLower);
}

std::string uppercased(std::string_view s) {
    if (isAscii(s)) {
        std::string out(s);
        for (char& c : out)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        return out;
    }
    return mapCase(s, ucasemap_utf8ToUpper);
}

std::string capitalized(std::string_view s) {
    return mapCase(
        s, [](UCaseMap* map, char* dest, int32_t destCapacity, const char* src, int32_t srcLength, UErrorCode* status) {
            return ucasemap_utf8ToTitle(map, dest, destCapacity, src, srcLength, status);
        });
}

// MARK: Trimming

namespace {

template <class Predicate>
std::string_view trimWith(std::string_view s, Predicate predicate) {
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t next = start;
        if (!predicate(nextScalar(s, next))) break;
        start = next;
    }
    std::size_t end = s.size();
    while (end > start) {
        std::size_t previous = end;
        if (!predicate(previousScalar(s, previous))) break;
        end = previous;
    }
    return s.substr(start, end - start);
}

}  // namespace

std::string_view trimmed(std::string_view s) {
    return trimWith(s, [](char32_t c) { return isWhitespaceOrNewline(c); });
}

std::string_view trimmedWhitespace(std::string_view s) {
    return trimWith(s, [](char32_t c) { return isWhitespace(c); });
}

// MARK: Scalar classes

bool isWhitespaceOrNewline(char32_t c) noexcept {
    if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool isWhitespace(char32_t c) noexcept {
    if (c < 0x80) return c == ' ' || c == '\t';
    return u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

bool isNewline(char32_t c) noexcept { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

bool isAlphanumeric(char32_t c) noexcept {
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

bool isPunctuation(char32_t c) noexcept { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_P_MASK) != 0; }

bool isSymbol(char32_t c) noexcept { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_S_MASK) != 0; }

bool isLetter(char32_t c) noexcept { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_L_MASK) != 0; }

bool isDecimalDigit(char32_t c) noexcept { return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER; }

bool isNumber(char32_t c) noexcept { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0; }

bool isUppercase(char32_t c) noexcept { return u_isUUppercase(static_cast<UChar32>(c)); }

bool isLowercase(char32_t c) noexcept { return u_isULowercase(static_cast<UChar32>(c)); }

bool isMark(char32_t c) noexcept { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0; }

std::optional<char32_t> firstScalar(std::string_view s) noexcept {
    if (s.empty()) return std::nullopt;
    std::size_t i = 0;
    return nextScalar(s, i);
}

std::optional<char32_t> lastScalar(std::string_view s) noexcept {
    if (s.empty()) return std::nullopt;
    std::size_t i = s.size();
    return previousScalar(s, i);
}

// MARK: Splitting and replacing

std::vector<std::string> components(std::string_view s, std::string_view separator) {
    std::vector<std::string> out;
    if (separator.empty()) {
        out.emplace_back(s);
        return out;
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t hit = s.find(separator, start);
        if (hit == npos) {
            out.emplace_back(s.substr(start));
            return out;
        }
        out.emplace_back(s.substr(start, hit - start));
        start = hit + separator.size();
    }
}

std::vector<std::string> splitOnWhitespace(std::string_view s) {
    std::vector<std::string> out;
    std::size_t wordStart = npos;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t start = i;
        const bool space = isWhitespaceOrNewline(nextScalar(s, i));
        if (space && wordStart != npos) {
            out.emplace_back(s.substr(wordStart, start - wordStart));
            wordStart = npos;
        } else if (!space && wordStart == npos) {
            wordStart = start;
        }
    }
    if (wordStart != npos) out.emplace_back(s.substr(wordStart));
    return out;
}

std::string replacingOccurrences(std::string_view s, std::string_view target, std::string_view replacement) {
    if (target.empty()) return std::string(s);
    std::string out;
    out.reserve(s.size());
    std::size_t start = 0;
    for (std::size_t hit; (hit = s.find(target, start)) != npos; start = hit + target.size()) {
        out.append(s.substr(start, hit - start));
        out.append(replacement);
    }
    out.append(s.substr(start));
    return out;
}

// MARK: Comparison and search

std::string folded(std::string_view s, CompareOptions options) {
    if (options == literal) return std::string(s);
    return fromScalars(foldWithMap(s, options).scalars);
}

std::optional<std::pair<std::size_t, std::size_t>> find(std::string_view haystack, std::string_view needle,
                                                        CompareOptions options, std::size_t from) {
    if (needle.empty() || from > haystack.size()) return std::nullopt;
    if (options == literal) {
        const std::size_t hit = haystack.find(needle, from);
        if (hit == npos) return std::nullopt;
        return std::make_pair(hit, hit + needle.size());
    }
    // Canonical equivalence needs both sides decomposed even when nothing else is folded.
    const FoldedText h = foldWithMap(haystack, options);
    const std::u32string n = foldWithMap(needle, options).scalars;
    if (n.empty() || n.size() > h.scalars.size()) return std::nullopt;
    const std::size_t last = h.scalars.size() - n.size();
    for (std::size_t i = 0; i <= last; ++i) {
        if (h.sourceStart[i] < from || !h.firstOfSource[i]) continue;
        if (i > 0 && isMark(h.scalars[i])) continue;
        if (!std::equal(n.begin(), n.end(), h.scalars.begin() + static_cast<std::ptrdiff_t>(i))) continue;
        const std::size_t end = i + n.size();
        if (!h.lastOfSource[end - 1]) continue;
        if (end < h.scalars.size() && isMark(h.scalars[end])) continue;
        // Marks the options ignore fold to nothing; the ones right after the match belong to its
        // last character, so the range takes them in rather than ending inside that character.
        const std::size_t endByte = end < h.scalars.size() ? h.sourceStart[end] : haystack.size();
        return std::make_pair(h.sourceStart[i], endByte);
    }
    return std::nullopt;
}

bool contains(std::string_view haystack, std::string_view needle, CompareOptions options) {
    if (needle.empty()) return false;
    return find(haystack, needle, options).has_value();
}

bool hasPrefix(std::string_view s, std::string_view p) noexcept { return s.substr(0, p.size()) == p; }

bool hasSuffix(std::string_view s, std::string_view x) noexcept {
    return s.size() >= x.size() && s.substr(s.size() - x.size()) == x;
}

int caseInsensitiveCompare(std::string_view a, std::string_view b) {
    const std::u32string fa = foldWithMap(a, caseInsensitive).scalars;
    const std::u32string fb = foldWithMap(b, caseInsensitive).scalars;
    const int c = fa.compare(fb);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) { return caseInsensitiveCompare(a, b) == 0; }

int localizedCaseInsensitiveCompare(std::string_view a, std::string_view b, std::string_view locale) {
    // One collator per thread and locale: opening one is slow, using one is not thread-safe.
    struct Holder {
        std::string locale;
        UCollator* collator = nullptr;
        ~Holder() {
            if (collator) ucol_close(collator);
        }
    };
    thread_local Holder holder;
    const std::string wanted = locale.empty() ? std::string(uloc_getDefault()) : std::string(locale);
    if (!holder.collator || holder.locale != wanted) {
        if (holder.collator) ucol_close(holder.collator);
        holder.collator = nullptr;
        UErrorCode status = U_ZERO_ERROR;
        UCollator* collator = ucol_open(wanted.c_str(), &status);
        if (U_FAILURE(status)) icuFailure("ucol_open", status);
        ucol_setStrength(collator, UCOL_SECONDARY);
        holder.collator = collator;
        holder.locale = wanted;
    }
    // The collator takes 32-bit lengths, and a negative one would mean "up to a NUL byte".
    constexpr std::size_t limit = static_cast<std::size_t>(std::numeric_limits<int32_t>::max());
    if (a.size() > limit || b.size() > limit) icuFailure("ucol_strcollUTF8", U_INDEX_OUTOFBOUNDS_ERROR);
    UErrorCode status = U_ZERO_ERROR;
    const UCollationResult r = ucol_strcollUTF8(holder.collator, a.data(), static_cast<int32_t>(a.size()), b.data(),
                                                static_cast<int32_t>(b.size()), &status);
    if (U_FAILURE(status)) icuFailure("ucol_strcollUTF8", status);
    return r == UCOL_LESS ? -1 : (r == UCOL_GREATER ? 1 : 0);
}

// MARK: Normalization

std::string nfc(std::string_view s) { return normalize(s, true); }

std::string nfd(std::string_view s) { return normalize(s, false); }

}  // namespace quillmere::text
