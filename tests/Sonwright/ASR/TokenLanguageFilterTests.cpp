#include "Sonwright/ASR/TdtDecoderV3.hpp"
#include "Sonwright/ASR/TokenLanguageFilter.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace sonwright;

namespace {

const std::string mark = "\u2581";

TEST(Language, RawValuesAndScripts) {
    EXPECT_EQ(languageFromRawValue("fr"), Language::french);
    EXPECT_FALSE(languageFromRawValue("FR"));
    EXPECT_FALSE(languageFromRawValue("fra"));
    ASSERT_EQ(allLanguages().size(), 28u);
    for (Language l : allLanguages()) EXPECT_EQ(languageFromRawValue(rawValue(l)), l);
    EXPECT_EQ(rawValue(Language::greek), "el");
    EXPECT_EQ(script(Language::bosnian), Script::latin);
    EXPECT_EQ(script(Language::serbian), Script::cyrillic);
    EXPECT_EQ(script(Language::greek), Script::greek);
}

TEST(TokenLanguageFilter, ScriptRanges) {
    struct Case {
        std::string text;
        bool latin, cyrillic, greek;
    };
    const std::vector<Case> cases{
        {"", true, true, true},
        {"12 ,.!", true, true, true},
        {"word", true, false, false},
        {"caf\u00e9", true, false, false},
        {"\u0151", true, false, false},
        {"\u0259", false, false, false},
        {"\u043f\u0440\u0438", false, true, false},
        {"\u03b1\u03b2", false, false, true},
        {"a\x01", false, false, false},
        {"\u0085", false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TokenLanguageFilter::matches(c.text, Script::latin), c.latin) << c.text;
        EXPECT_EQ(TokenLanguageFilter::matches(c.text, Script::cyrillic), c.cyrillic) << c.text;
        EXPECT_EQ(TokenLanguageFilter::matches(c.text, Script::greek), c.greek) << c.text;
    }
}

class LanguageFilter : public ::testing::Test {
protected:
    Vocabulary vocabulary{{10, mark + "hello"},
                          {11, mark + "\u043f\u0440\u0438"},
                          {12, ","},
                          {13, mark},
                          {14, mark + "world"},
                          {15, "\u0259"},
                          {506, mark + "the"},
                          {750, mark + "and"},
                          {16, mark + "le"}};

    std::pair<std::int64_t, float> filter(std::int64_t label, std::vector<std::int64_t> ids, std::vector<float> logits,
                                          std::optional<Language> language) {
        float score = 0.4f;
        TdtDecoderV3::tokenLanguageFilter(label, score, ids, logits, language, &vocabulary, 8192);
        return {label, score};
    }
};

TEST_F(LanguageFilter, ReplacesTokensOfAnotherScript) {
    // Cyrillic and punctuation fit Russian; the higher logit wins.
    auto [label, score] = filter(10, {10, 12, 11}, {5, 1, 2}, Language::russian);
    EXPECT_EQ(label, 11);
    EXPECT_NEAR(score, std::exp(2 - 5.0) / (1 + std::exp(1 - 5.0) + std::exp(2 - 5.0)), 1e-6);
    EXPECT_EQ(filter(10, {10, 12, 11}, {5, 1, 2}, Language::german), std::make_pair(std::int64_t{10}, 0.4f));

    // A bare word mark is never replaced, and as a candidate it always fits.
    EXPECT_EQ(filter(13, {13, 11}, {1, 9}, Language::russian).first, 13);
    EXPECT_EQ(filter(14, {14, 13}, {5, 1}, Language::russian).first, 13);
    // No fitting candidate leaves label and score alone; equal logits keep the first listed.
    EXPECT_EQ(filter(14, {14, 10, 15}, {3, 2, 1}, Language::russian), std::make_pair(std::int64_t{14}, 0.4f));
    EXPECT_EQ(filter(10, {12, 11}, {2, 2}, Language::russian).first, 12);
    // Nothing happens without a language, for blank, or without top-K lists.
    EXPECT_EQ(filter(10, {11}, {1}, std::nullopt).first, 10);
    EXPECT_EQ(filter(8192, {11}, {1}, Language::russian).first, 8192);
    float score2 = 0.4f;
    std::int64_t label2 = 10;
    TdtDecoderV3::tokenLanguageFilter(label2, score2, std::nullopt, std::vector<float>{1}, Language::russian,
                                      &vocabulary, 8192);
    EXPECT_EQ(label2, 10);
}

TEST_F(LanguageFilter, FrenchBlocklist) {
    std::int64_t label = 506;
    float score = 0.9f;
    TdtDecoderV3::applyEnglishBlocklist(label, score, {506, 750, 11, 16}, {4, 3, 2, 1}, vocabulary, 8192);
    EXPECT_EQ(label, 16);  // 750 is blocklisted too, 11 is not Latin
    EXPECT_NEAR(score, std::exp(1 - 4.0) / (1 + std::exp(-1.0) + std::exp(-2.0) + std::exp(-3.0)), 1e-6);

    label = 506;
    score = 0.9f;
    TdtDecoderV3::applyEnglishBlocklist(label, score, {506, 750, 11}, {4, 3, 2}, vocabulary, 8192);
    EXPECT_EQ(label, 506);
    EXPECT_EQ(score, 0.9f);

    label = 14;  // not blocklisted
    TdtDecoderV3::applyEnglishBlocklist(label, score, {16}, {4}, vocabulary, 8192);
    EXPECT_EQ(label, 14);
}

TEST(IsWordBoundary, MarksAndSpaces) {
    EXPECT_TRUE(isWordBoundary(mark + "go"));
    EXPECT_TRUE(isWordBoundary(" go"));
    EXPECT_FALSE(isWordBoundary("go"));
    EXPECT_FALSE(isWordBoundary(""));
}

}  // namespace
