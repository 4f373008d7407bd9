#include "Audio/Streaming/MergeNeighbours.hpp"
#include "Audio/Streaming/PickRule.hpp"
#include "Audio/Streaming/TimestampMerger.hpp"
#include "MergerFixtures.hpp"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

using testing::PieceVocabulary;
using TM = TimestampMerger;

TEST(TimestampMergerMarks, PrioritiesAndPieceClasses) {
    EXPECT_EQ(TM::markPriority("?!"), 0);
    EXPECT_EQ(TM::markPriority("abc"), 7);
    EXPECT_EQ(TM::markPriority(""), 7);
    EXPECT_EQ(TM::markPriority("\u2026"), 3);
    EXPECT_TRUE(TM::isPunctuationPiece(" ,"));
    EXPECT_TRUE(TM::isPunctuationPiece("?!"));
    EXPECT_FALSE(TM::isPunctuationPiece("\u2581,"));  // the word-start marker is not white space
    EXPECT_FALSE(TM::isPunctuationPiece(""));
    EXPECT_EQ(TM::trailingMarkPiece("\u2581well?!"), std::optional<std::string>("?!"));
    EXPECT_EQ(TM::trailingMarkPiece("?!"), std::nullopt);
    EXPECT_EQ(TM::trailingMarkPiece("\u2581well"), std::nullopt);
    EXPECT_EQ(TM::trailingMarkPiece("   "), std::nullopt);
    EXPECT_TRUE(TM::isSentenceContinuationWord("\u2581The"));
    EXPECT_FALSE(TM::isSentenceContinuationWord("the"));
    EXPECT_TRUE(TM::isSentenceContinuationWord("\u2581it's"));
    EXPECT_EQ(TM::sentenceContinuationWords().size(), 42U);
}

TEST(TimestampMergerWords, SurfaceSpansKeepBoundariesAndOrphans) {
    PieceVocabulary v;
    auto spans = TM::surfaceWordSpans(v.tokens({{"\u2581", 0}, {"day", 1}}), v.table());
    ASSERT_EQ(spans.size(), 1U);
    EXPECT_EQ(spans[0], (TM::SurfaceWordSpan{"day", 0, 1, false}));

    const auto orphan = v.tokens({{"ing", 0}, {"\u2581now", 1}});
    spans = TM::surfaceWordSpans(orphan, v.table());
    ASSERT_EQ(spans.size(), 2U);
    EXPECT_EQ(spans[0], (TM::SurfaceWordSpan{"ing", 0, 0, true}));
    EXPECT_EQ(spans[1], (TM::SurfaceWordSpan{"now", 1, 1, false}));
    const auto content = TM::contentWordSpans(orphan, v.table());
    ASSERT_EQ(content.size(), 1U);
    EXPECT_EQ(content[0].word, "now");

    // A blank inside a word does not split it.
    spans = TM::surfaceWordSpans(v.tokens({{"\u2581to", 0}, {"", 1}, {"day", 2}}), v.table());
    ASSERT_EQ(spans.size(), 1U);
    EXPECT_EQ(spans[0], (TM::SurfaceWordSpan{"today", 0, 2, false}));
    EXPECT_EQ(TM::renderText(v.tokens({{"\u2581to", 0}, {"day", 1}, {"\u2581we", 2}}), v.table()), "today we");
}

TEST(TimestampMergerWords, ContentWordsDropFillersAndStopWords) {
    EXPECT_EQ(TM::contentWords("Um, you know, the budget"), std::vector<std::string>{"budget"});
    EXPECT_TRUE(TM::contentWords("I mean it").empty());
    PieceVocabulary v;
    // A lone digit is a content word span but not a content word of plain text.
    EXPECT_EQ(TM::contentWordSpans(v.tokens({{"\u25815", 0}}), v.table()).size(), 1U);
    EXPECT_TRUE(TM::contentWords("5").empty());
}

TEST(TimestampMergerWords, TokenAndTextEquivalence) {
    PieceVocabulary v;
    const auto one = [&](const std::string& p) { return v.tokens({{p, 0}})[0]; };
    EXPECT_FALSE(TM::tokenEquivalent(one("\u2581US"), one("\u2581us"), v.ptr()));
    EXPECT_TRUE(TM::tokenEquivalent(one("\u2581Don\u2019t"), one("\u2581don't"), v.ptr()));
    EXPECT_FALSE(TM::tokenEquivalent(one("\u2581the"), one("the"), v.ptr()));
    EXPECT_FALSE(TM::tokenEquivalent(one("\u2581the"), one("\u2581The"), nullptr));

    const auto a = v.tokens({{"\u2581well", 0}, {"-", 1}, {"known", 2}});
    const auto b = v.tokens({{"\u2581well", 0}, {"\u2581known", 1}});
    const auto c = v.tokens({{"\u2581wellknown", 0}});
    EXPECT_TRUE(TM::normalizedEquivalent(a, b, v.ptr()));
    EXPECT_FALSE(TM::normalizedEquivalent(a, c, v.ptr()));
    EXPECT_FALSE(TM::normalizedEquivalent({}, {}, v.ptr()));
    EXPECT_FALSE(TM::normalizedEquivalent(b, b, nullptr));
}

TEST(TimestampMergerWords, ContentShards) {
    EXPECT_TRUE(TM::isContentShard("ab", {"anything"}));
    EXPECT_TRUE(TM::isContentShard("point", {"3.5"}));
    EXPECT_TRUE(TM::isContentShard("budge", {"budget"}));
    EXPECT_TRUE(TM::isContentShard("colour", {"colors"}));
    EXPECT_FALSE(TM::isContentShard("launch", {"budget"}));
}

TEST(TimestampMergerWords, ConfidenceAndFrameScores) {
    PieceVocabulary v;
    const auto word = v.tokens({{"\u2581re", 0, 0.9F}, {"po", 1, 0.5F}, {"rt", 2, 0.7F}});
    const auto spans = TM::contentWordSpans(word, v.table());
    ASSERT_EQ(spans.size(), 1U);
    EXPECT_NEAR(*TM::contentSpanScore(word, spans[0], v.table()), 0.81F, 1e-6);
    EXPECT_FALSE(TM::contentSpanScore(word, {"x", 2, 5}, v.table()).has_value());

    // "two thousand dollars" is one unit; "send the report" two.
    const auto units = TM::contentUnitScores(
        v.tokens({{"\u2581two", 0}, {"\u2581thousand", 1}, {"\u2581dollars", 2}, {"\u2581sent", 3}}), v.table());
    EXPECT_EQ(units.scores.size(), 2U);
    EXPECT_TRUE(units.hasQuantity);
    EXPECT_EQ(TM::contentUnitScores(v.tokens({{"\u2581send", 0}, {"\u2581the", 1}, {"\u2581report", 2}}), v.table())
                  .scores.size(),
              2U);

    const auto single = v.tokens({{"\u2581a", 7}, {"\u2581b", 7}});
    EXPECT_EQ(TM::frameSpanIoU(single, single, TM::blankId), 1.0);
    EXPECT_EQ(TM::frameSpanIoU(v.tokens({{"\u2581a", 10}}), v.tokens({{"\u2581a", 11}}), TM::blankId), 0.0);
    EXPECT_EQ(TM::inclusiveFrameSpan({}, TM::blankId), 0);
    EXPECT_EQ(TM::meanConfidence({}, TM::blankId), 0.0F);
    EXPECT_TRUE(TM::isContentlessTokenSpan({}, v.ptr()));
    EXPECT_FALSE(TM::isContentlessTokenSpan(v.tokens({{"\u2581x", 0}}), nullptr));
    EXPECT_EQ(TM::nonSpuriousWordCount(v.tokens({{"\u2581um", 0}, {"\u2581the", 1}, {"\u2581,", 2}}), v.table()), 1);
}

TEST(TimestampMergerWords, LoadBearingWordsAndRuns) {
    EXPECT_TRUE(TM::isFullSurfaceLoadBearingWord("budget", false));
    EXPECT_FALSE(TM::isFullSurfaceLoadBearingWord("budget", true));
    EXPECT_FALSE(TM::isFullSurfaceLoadBearingWord("um", false));
    EXPECT_FALSE(TM::isFullSurfaceLoadBearingWord("the", false));
    PieceVocabulary v;
    EXPECT_TRUE(TM::sharesLoadBearingWordRun(v.tokens({{"\u2581ship", 0}, {"\u2581it", 1}, {"\u2581now", 2}}),
                                             v.tokens({{"\u2581we", 0}, {"\u2581ship", 1}, {"\u2581it", 2}}),
                                             v.table()));
    EXPECT_FALSE(TM::sharesLoadBearingWordRun(v.tokens({{"\u2581of", 0}, {"\u2581the", 1}}),
                                              v.tokens({{"\u2581of", 0}, {"\u2581the", 1}}), v.table()));
    EXPECT_EQ(TM::editDistance("kitten", "sitting"), 3);
    EXPECT_EQ(TM::editDistance("", "abc"), 3);
    EXPECT_TRUE(TM::leadsWithSubwordFragment(v.tokens({{"", 0}, {"ing", 1}}), v.ptr()));
    EXPECT_FALSE(TM::leadsWithSubwordFragment(v.tokens({{",", 0}}), v.ptr()));
}

TEST(TimestampMergerNumeric, ValuesAndDigitRuns) {
    EXPECT_EQ(TM::numericValues("about 1,250.5 thousand and 7"), (std::vector<double>{1250500, 7}));
    EXPECT_EQ(TM::numericValues("2,500"), (std::vector<double>{2500}));
    EXPECT_EQ(TM::numericValues("1.5 million"), (std::vector<double>{1500000}));
    EXPECT_EQ(TM::numericValues("3 Thousand"), (std::vector<double>{3000}));
    EXPECT_EQ(TM::normalizedDigitRuns("1,000,000."), std::vector<std::string>{"1000000"});
    EXPECT_EQ(TM::normalizedDigitRuns(",5"), std::vector<std::string>{"5"});
    EXPECT_TRUE(TM::normalizedDigitRuns("....").empty());
    EXPECT_EQ(TM::normalizedDigitRuns("2,500 and 3.75."), (std::vector<std::string>{"2500", "3.75"}));
    EXPECT_EQ(TM::normalizedDigitRuns("version 1.2.3"), std::vector<std::string>{"1.2.3"});
}

TEST(TimestampMergerNumeric, IntraNumberMarksAndQuantityWords) {
    PieceVocabulary v;
    EXPECT_EQ(TM::intraNumberMarkFlags(v.tokens({{"3", 0}, {".", 1}, {"5", 2}}), v.ptr()),
              (std::vector<bool>{false, true, false}));
    EXPECT_EQ(TM::intraNumberMarkFlags(v.tokens({{"\u2581I", 0}, {".", 1}, {"\u25815", 2}}), v.ptr()),
              (std::vector<bool>{false, false, false}));
    EXPECT_EQ(TM::intraNumberMarkFlags(v.tokens({{"1", 0}, {"", 1}, {",", 2}, {"000", 3}}), v.ptr())[2], true);
    EXPECT_EQ(TM::intraNumberMarkFlags(v.tokens({{"10", 0}, {":", 1}, {"30", 2}}), v.ptr())[1], true);
    EXPECT_EQ(TM::intraNumberMarkFlags(v.tokens({{"3", 0}, {".", 1}, {"5", 2}}), nullptr)[1], false);
    EXPECT_TRUE(TM::isQuantityWord("percent"));
    EXPECT_FALSE(TM::isNumeralWord("percent"));
    EXPECT_TRUE(TM::isQuantityWord("point"));
    EXPECT_FALSE(TM::isNumeralWord("point"));
    EXPECT_FALSE(TM::isQuantityWord("Five"));
    EXPECT_TRUE(TM::isNumeralWord("hundred"));
}

TEST(TimestampMergerNumeric, SharedQuantitiesAndStripping) {
    PieceVocabulary v;
    const auto side = [&](std::initializer_list<std::string> pieces) { return v.words(pieces, 0); };
    // Integer parts cover each other.
    EXPECT_TRUE(TM::sharesNumericQuantity(side({"\u25813", ".", "5"}), side({"\u25813"}), v.table()));
    EXPECT_FALSE(TM::sharesNumericQuantity(side({"\u258135"}), side({"\u25813"}), v.table()));
    // Same length and lead, only one side in digit pieces.
    EXPECT_FALSE(TM::sharesNumericQuantity(side({"\u25811350"}), side({"\u25811450"}), v.table()));
    // A side without a quantity word never shares.
    EXPECT_FALSE(TM::sharesNumericQuantity(side({"\u2581budget"}), side({"\u25813"}), v.table()));

    // The dropped side's run that says the kept number again is removed, nothing else.
    const auto keep = side({"\u2581205", "\u2581dollars"});
    const auto drop = side({"\u2581uh", "\u2581205", "\u2581dollars", "\u2581I", "\u2581think"});
    EXPECT_EQ(v.pieces(TM::stripSharedQuantityWords(keep, drop, v.ptr())), "\u2581uh|\u2581I|\u2581think|");
    const auto other = side({"\u25817", "\u2581dollars"});
    EXPECT_EQ(TM::stripSharedQuantityWords(side({"\u25816", "\u2581dollars"}), other, v.ptr()).size(), other.size());
    EXPECT_EQ(TM::stripSharedQuantityWords(keep, drop, nullptr).size(), drop.size());
}

TEST(TimestampMergerGapPolicy, RawValuesAndPickRules) {
    std::vector<std::string> names;
    for (auto p : TM::allGapPolicies()) names.emplace_back(TM::rawValue(p));
    EXPECT_EQ(names,
              (std::vector<std::string>{"production", "preferNew", "meanConfFirst", "confMargin15", "longerSpan"}));
    EXPECT_EQ(TM::gapPolicyFromRawValue("longerSpan"), TM::GapPolicy::longerSpan);
    EXPECT_FALSE(TM::gapPolicyFromRawValue("PreferNew").has_value());
    EXPECT_EQ(TM::gapPolicy(), TM::GapPolicy::production);
    for (int i = 0; i <= static_cast<int>(PickRule::none); ++i) {
        const auto rule = static_cast<PickRule>(i);
        EXPECT_EQ(pickRuleFromRawValue(rawValue(rule)), rule);
    }
    EXPECT_FALSE(pickRuleFromRawValue("MeanConf").has_value());
    EXPECT_FALSE(pickRuleFromRawValue("").has_value());
}

}  // namespace
}  // namespace quillmere
