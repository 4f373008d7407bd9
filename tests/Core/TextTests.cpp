#include <gtest/gtest.h>

#include "Core/Text.hpp"

using namespace quillmere;
namespace t = quillmere::text;

namespace {
const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";  // one ZWJ sequence
const std::string flags = "\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7";                     // two flags
const std::string thumb = "\U0001F44D\U0001F3FD";                                         // emoji + skin tone
const std::string eAcute = "e\u0301";                                                     // combining mark
}  // namespace

TEST(TextTest, CharactersAreGraphemeClusters) {
    const std::pair<std::string, std::size_t> cases[] = {
        {"", 0},    {"abc", 3}, {"a\r\nb", 3}, {"\r\n\r\n", 2},           {"\n\r", 2},   {family, 1},
        {flags, 2}, {thumb, 1}, {eAcute, 1},   {"caf" + eAcute + "!", 5}, {"한국어", 3}, {"x" + family + "\r\n", 3},
    };
    for (const auto& [s, count] : cases) {
        SCOPED_TRACE(s);
        EXPECT_EQ(t::characterCount(s), count);
        EXPECT_EQ(t::characters(s).size(), count);
    }
    const std::string mixed = "a" + family + eAcute + "\r\n" + flags;
    EXPECT_EQ(t::characters(mixed), (std::vector<std::string_view>{"a", family, eAcute, "\r\n", "\U0001F1E9\U0001F1EA",
                                                                   "\U0001F1EB\U0001F1F7"}));
    EXPECT_EQ(t::prefix(mixed, 2), "a" + family);
    EXPECT_EQ(t::prefix(mixed, 99), mixed);
    EXPECT_EQ(t::suffix(mixed, 1), "\U0001F1EB\U0001F1F7");
    EXPECT_EQ(t::suffix(mixed, 99), mixed);
    EXPECT_EQ(t::slice(mixed, 2, 2), eAcute + "\r\n");
    EXPECT_EQ(t::slice(mixed, 5, 10), "\U0001F1EB\U0001F1F7");
    EXPECT_EQ(t::slice(mixed, 6, 1), "");
    EXPECT_EQ(t::slice("ab\r\ncd", 1, 2), "b\r\n");
    EXPECT_EQ(t::suffix("ab\r\n", 1), "\r\n");

    EXPECT_EQ(t::byteOffsetOfCharacter(mixed, 2), 1 + family.size());
    EXPECT_EQ(t::characterIndexAtByte(mixed, 3), 1u);  // inside the family emoji
    EXPECT_EQ(t::characterIndexAtByte(mixed, mixed.size()), 6u);
}

TEST(TextTest, ScalarsAndUtf8Repair) {
    EXPECT_EQ(t::scalars("a" + eAcute + "\U0001F600"), (std::u32string{U'a', U'e', 0x301, 0x1F600}));
    EXPECT_EQ(t::fromScalars(U"a\u00E9\U0001F600"), "a\u00E9\U0001F600");
    EXPECT_EQ(t::scalarCount(family), 7u);
    EXPECT_EQ(t::utf16Count("a\U0001F600"), 3u);

    const std::pair<std::string, std::string> repairs[] = {
        {"plain", "plain"},
        {"a\xFF"
         "b",
         "a\uFFFD"
         "b"},
        {"\xE2\x82", "\uFFFD"},                  // truncated sequence: one replacement
        {"\xC0\xAF", "\uFFFD\uFFFD"},            // overlong form
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
        {"ok\u00E9", "ok\u00E9"},
    };
    for (const auto& [in, out] : repairs) {
        EXPECT_EQ(t::repairUtf8(in), out);
        EXPECT_EQ(t::isValidUtf8(in), in == out);
        EXPECT_TRUE(t::isValidUtf8(t::repairUtf8(in)));
    }
}

TEST(TextTest, CaseMappingIsFullAndLocaleIndependent) {
    const std::tuple<std::string, std::string, std::string> cases[] = {
        // input, lowercased, uppercased
        {"Hello World", "hello world", "HELLO WORLD"},
        {"straße", "straße", "STRASSE"},
        {"İstanbul", "i\u0307stanbul", "İSTANBUL"},  // dotted capital I keeps its dot as a mark
        {"istanbul", "istanbul", "ISTANBUL"},        // no Turkish dotted İ
        {"DİYARBAKIR ılık", "di\u0307yarbakir ılık", "DİYARBAKIR ILIK"},
        {"ΣΑΣ", "σας", "ΣΑΣ"},  // final sigma
        {"ÉCOLE", "école", "ÉCOLE"},
        {"ǅ", "ǆ", "Ǆ"},
    };
    for (const auto& [in, lower, upper] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(t::lowercased(in), lower);
        EXPECT_EQ(t::uppercased(in), upper);
    }
    EXPECT_EQ(t::capitalized("hello wORLD, it's ünter"), "Hello World, It's Ünter");
}

TEST(TextTest, TrimmingUnicodeWhiteSpace) {
    EXPECT_EQ(t::trimmed("\u00A0\u3000 hi there \r\n\t\u2028"), "hi there");
    EXPECT_EQ(t::trimmed(" \n\t "), "");
    EXPECT_EQ(t::trimmed(""), "");
    EXPECT_EQ(t::trimmed("x"), "x");
    EXPECT_EQ(t::trimmed("\u200Bx\u200B"), "\u200Bx\u200B");  // zero-width space is not white space
    EXPECT_EQ(t::trimmedWhitespace("\u00A0 hi \t\n"), "hi \t\n");
    EXPECT_EQ(t::trimmedWhitespace("\n hi \u3000"), "\n hi");
}

TEST(TextTest, ScalarClasses) {
    struct Case {
        char32_t c;
        bool whitespace, newline, alphanumeric, punctuation, letter, digit;
    };
    const Case cases[] = {
        {U' ', true, false, false, false, false, false},
        {U'\t', true, false, false, false, false, false},
        {U'\n', false, true, false, false, false, false},
        {0x2028, false, true, false, false, false, false},
        {0x00A0, true, false, false, false, false, false},
        {0x3000, true, false, false, false, false, false},
        {U'a', false, false, true, false, true, false},
        {0x00E9, false, false, true, false, true, false},
        {0x0301, false, false, true, false, false, false},  // combining mark
        {U'7', false, false, true, false, false, true},
        {0x0663, false, false, true, false, false, true},   // Arabic-Indic three
        {0x00BD, false, false, true, false, false, false},  // ½ is a number, not a digit
        {U'.', false, false, false, true, false, false},
        {0x00BF, false, false, false, true, false, false},  // ¿
        {0x2014, false, false, false, true, false, false},  // em dash
        {U'$', false, false, false, false, false, false},   // a symbol, not punctuation
        {0x1F600, false, false, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<unsigned>(c.c));
        EXPECT_EQ(t::isWhitespace(c.c), c.whitespace);
        EXPECT_EQ(t::isNewline(c.c), c.newline);
        EXPECT_EQ(t::isWhitespaceOrNewline(c.c), c.whitespace || c.newline);
        EXPECT_EQ(t::isAlphanumeric(c.c), c.alphanumeric);
        EXPECT_EQ(t::isPunctuation(c.c), c.punctuation);
        EXPECT_EQ(t::isLetter(c.c), c.letter);
        EXPECT_EQ(t::isDecimalDigit(c.c), c.digit);
    }
    EXPECT_TRUE(t::isUppercase(U'É'));
    EXPECT_TRUE(t::isLowercase(U'ß'));
    EXPECT_EQ(t::firstScalar("\u00E9t\u00E9"), 0xE9u);
    EXPECT_EQ(t::lastScalar("ab\U0001F600"), 0x1F600u);
    EXPECT_FALSE(t::firstScalar(""));
}

TEST(TextTest, SplittingAndReplacing) {
    EXPECT_EQ(t::components("a,,b,", ","), (std::vector<std::string>{"a", "", "b", ""}));
    EXPECT_EQ(t::components("", ","), (std::vector<std::string>{""}));
    EXPECT_EQ(t::components("a--b", "--"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(t::splitOnWhitespace("  one\u3000two\n\tthree  "), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_TRUE(t::splitOnWhitespace(" \n ").empty());
    EXPECT_EQ(t::replacingOccurrences("aaa", "aa", "b"), "ba");
    EXPECT_EQ(t::replacingOccurrences("a/b/c", "/", "\\/"), "a\\/b\\/c");
    EXPECT_EQ(t::replacingOccurrences("abc", "", "x"), "abc");
}

TEST(TextTest, CaseAndDiacriticInsensitiveSearch) {
    using R = std::optional<std::pair<std::size_t, std::size_t>>;
    const std::string cafe = "Le Caf\u00E9 au lait";
    EXPECT_EQ(t::find(cafe, "cafe", t::caseInsensitive | t::diacriticInsensitive), R({3, 8}));
    EXPECT_EQ(t::find(cafe, "CAFÉ", t::caseInsensitive), R({3, 8}));
    EXPECT_EQ(t::find(cafe, "cafe", t::caseInsensitive), std::nullopt);              // the accent still counts
    EXPECT_EQ(t::find("Caf" + eAcute, "caf\u00E9", t::caseInsensitive), R({0, 6}));  // canonical equivalence
    EXPECT_EQ(t::find("Caf" + eAcute, "Caf", t::diacriticInsensitive), R({0, 3}));
    EXPECT_EQ(t::find("Caf" + eAcute + "s", "cafe", t::caseInsensitive), std::nullopt);
    // An ignored accent belongs to the match, so the range never splits a character.
    EXPECT_EQ(t::find("Caf" + eAcute + " x", "cafe", t::caseInsensitive | t::diacriticInsensitive), R({0, 6}));
    EXPECT_EQ(t::find("Caf" + eAcute, "cafe", t::caseInsensitive | t::diacriticInsensitive), R({0, 6}));
    EXPECT_EQ(t::find("Straße", "STRASSE", t::caseInsensitive), R({0, 7}));
    EXPECT_EQ(t::find("Straße", "s", t::caseInsensitive), R({0, 1}));
    EXPECT_EQ(t::find("Straße", "ss", t::caseInsensitive), R({4, 6}));
    EXPECT_EQ(t::find("abcabc", "ABC", t::caseInsensitive, 1), R({3, 6}));
    EXPECT_EQ(t::find("abcabc", "bc", t::literal, 2), R({4, 6}));
    EXPECT_EQ(t::find("abc", "B"), std::nullopt);
    EXPECT_TRUE(t::contains("RÉSUMÉ final", "resume", t::caseInsensitive | t::diacriticInsensitive));
    EXPECT_FALSE(t::contains("abc", ""));
    EXPECT_EQ(t::folded("Ærø Straße", t::caseInsensitive | t::diacriticInsensitive), "ærø strasse");

    EXPECT_EQ(t::caseInsensitiveCompare("apple", "APPLE"), 0);
    EXPECT_LT(t::caseInsensitiveCompare("apple", "Banana"), 0);
    EXPECT_GT(t::caseInsensitiveCompare("b", "A"), 0);
    EXPECT_TRUE(t::equalsIgnoringCase("Straße", "STRASSE"));
    EXPECT_EQ(t::localizedCaseInsensitiveCompare("alice", "ALICE", "en"), 0);
    EXPECT_LT(t::localizedCaseInsensitiveCompare("alice", "Bob", "en"), 0);
    EXPECT_LT(t::localizedCaseInsensitiveCompare("Zoë", "zoey", "en"), 0);       // letters before ASCII order
    EXPECT_NE(t::localizedCaseInsensitiveCompare("resume", "résumé", "en"), 0);  // accents still count
    EXPECT_TRUE(t::hasPrefix("prefix", "pre"));
    EXPECT_TRUE(t::hasSuffix("suffix", "fix"));
    EXPECT_FALSE(t::hasSuffix("x", "xx"));
}

TEST(TextTest, Normalization) {
    EXPECT_EQ(t::nfc(eAcute), "\u00E9");
    EXPECT_EQ(t::nfd("\u00E9"), eAcute);
    EXPECT_EQ(t::nfc("\u1100\u1161"), "\uAC00");  // Hangul jamo compose
    EXPECT_EQ(t::nfd("plain"), "plain");
}
