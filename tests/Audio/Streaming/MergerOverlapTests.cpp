#include "Audio/ScopedTunables.hpp"
#include "Audio/Streaming/SeamLedger.hpp"
#include "Audio/Streaming/TimestampMerger.hpp"
#include "MergerFixtures.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

using testing::PieceVocabulary;
using TM = TimestampMerger;
const std::string W = "\u2581";

// Merges with a ledger scope in a temporary folder and reads back the merge record.
class OverlapMergeTest : public ::testing::Test {
protected:
    void SetUp() override { SeamLedger::setTestOverrideDirectory(dir.path()); }
    void TearDown() override { SeamLedger::setTestOverrideDirectory(std::nullopt); }

    struct Outcome {
        std::string pieces;
        std::vector<AmbiguityGap> gaps;
        Json record;  // the merge body
        std::vector<std::string> gates;
    };
    Outcome merge(const TokenList& acc, const TokenList& fresh, std::int64_t osf, bool withVocabulary = true) {
        const std::string name = "m" + std::to_string(counter++);
        auto ledger = SeamLedger::scope(name, "mono");
        Outcome o;
        const auto result = TM::merge(acc, fresh, osf, withVocabulary ? v.ptr() : nullptr, ledger.get(), o.gaps);
        ledger->close();
        o.pieces = v.pieces(result);
        for (const auto& e : SeamLedgerReader::readScope(dir / (name + ".mono.jsonl"))) {
            if (e.kind == "merge") o.record = e.d;
            if (e.kind == "gate") o.gates.push_back(e.d["gate"].get<std::string>());
        }
        return o;
    }
    static std::vector<std::string> picks(const Outcome& o) {
        std::vector<std::string> out;
        for (const auto& g : o.record["gaps"]) out.push_back(g["pick"].get<std::string>());
        return out;
    }

    testing::TempDir dir;
    PieceVocabulary v;
    int counter = 0;
};

TEST_F(OverlapMergeTest, TrivialJoinsReturnTheOtherListUnchanged) {
    auto both = merge({}, {}, 0);
    EXPECT_EQ(both.pieces, "");
    EXPECT_EQ(both.record["path"], "accEmpty");
    const auto acc = v.tokens({{W + "a", 1}, {"", 2}});
    auto onlyAcc = merge(acc, {}, 0);
    EXPECT_EQ(onlyAcc.pieces, W + "a|_");
    EXPECT_EQ(onlyAcc.record["path"], "newEmpty");
    EXPECT_EQ(onlyAcc.record["accLen"], 2);
    const auto fresh = v.tokens({{"", 0}, {"ing", 1}, {",", 300}});
    auto onlyNew = merge({}, fresh, 0);
    EXPECT_EQ(onlyNew.pieces, "_ing|,|");
    EXPECT_EQ(onlyNew.record["accHash"], SeamLedger::streamHash({}));
    EXPECT_TRUE(onlyNew.record["gaps"].empty());
}

TEST_F(OverlapMergeTest, ConcatWhenAnOverlapSideIsEmpty) {
    const auto acc = v.tokens({{W + "a", 10}, {W + "b", 20}});
    auto beyond = merge(acc, v.tokens({{W + "c", 40}}), 30);
    EXPECT_EQ(beyond.record["path"], "concat");
    EXPECT_TRUE(beyond.record["accTail"]["ids"].empty());
    EXPECT_EQ(beyond.pieces, W + "a|" + W + "b|" + W + "c|");
    auto late = merge(acc, v.tokens({{W + "c", 33}}), 15);
    EXPECT_EQ(late.record["path"], "concat");
    EXPECT_TRUE(late.record["newHead"]["ids"].empty());
}

TEST_F(OverlapMergeTest, IdenticalOverlapsAreKeptOnce) {
    const auto overlap = v.words({W + "a", W + "b", W + "c", W + "d", W + "e", W + "f", W + "g"}, 50);
    TokenList acc = v.tokens({{W + "start", 10}});
    acc.insert(acc.end(), overlap.begin(), overlap.end());
    TokenList fresh = overlap;
    fresh.push_back(v.tokens({{W + "rest", 70}})[0]);
    const auto o = merge(acc, fresh, 50);
    EXPECT_EQ(o.record["path"], "contiguous");
    EXPECT_TRUE(o.record["gaps"].empty());
    EXPECT_EQ(o.pieces,
              W + "start|" + W + "a|" + W + "b|" + W + "c|" + W + "d|" + W + "e|" + W + "f|" + W + "g|" + W + "rest|");
}

TEST_F(OverlapMergeTest, ReadingsWithoutACommonTokenFormOneTrailingGap) {
    const auto o = merge(v.tokens({{W + "start", 10}, {W + "alpha", 50}, {W + "bravo", 55}}),
                         v.tokens({{W + "charlie", 51}, {W + "delta", 56}, {W + "echo", 70}}), 50);
    EXPECT_EQ(o.record["path"], "lcs");
    ASSERT_EQ(o.record["gaps"].size(), 1U);
    EXPECT_EQ(o.record["gaps"][0]["trailing"], true);
    EXPECT_FALSE(o.record["gaps"][0].contains("wing"));
    EXPECT_TRUE(pickRuleFromRawValue(o.record["gaps"][0]["rule"].get<std::string>()).has_value());
}

TEST_F(OverlapMergeTest, FramesAlignWithinTwelve) {
    const auto acc = v.tokens({{W + "start", 0}, {W + "x", 50}, {W + "y", 70}});
    EXPECT_TRUE(merge(acc, v.tokens({{W + "x", 62}, {W + "y", 70}}), 50).record["gaps"].empty());
    EXPECT_EQ(merge(acc, v.tokens({{W + "x", 63}, {W + "y", 70}}), 50).record["gaps"].size(), 1U);
    // Blanks of both readings within reach align too, and the accumulated blank stays.
    const auto blanks = merge(v.tokens({{W + "s", 0}, {"", 50}, {"", 52}}), v.tokens({{"", 51}, {"", 53}}), 50);
    EXPECT_EQ(blanks.record["path"], "lcs");
    EXPECT_EQ(blanks.pieces, W + "s|__");
}

TEST_F(OverlapMergeTest, ContiguousPairsTakeTheCapitalAfterASentenceEnd) {
    const auto fresh = v.tokens({{W + "The", 50}, {W + "cat", 52}, {W + "sat", 54}, {W + "down", 70}});
    const auto afterStop =
        merge(v.tokens({{W + "stop", 40}, {".", 41}, {W + "the", 50}, {W + "cat", 52}, {W + "sat", 54}}), fresh, 50);
    EXPECT_EQ(afterStop.record["path"], "contiguous");
    EXPECT_EQ(afterStop.pieces, W + "stop|.|" + W + "The|" + W + "cat|" + W + "sat|" + W + "down|");
    const auto afterComma =
        merge(v.tokens({{W + "stop", 40}, {",", 41}, {W + "the", 50}, {W + "cat", 52}, {W + "sat", 54}}), fresh, 50);
    EXPECT_EQ(afterComma.pieces, W + "stop|,|" + W + "the|" + W + "cat|" + W + "sat|" + W + "down|");

    // Two commas between two pairs, one from each reading, are emitted once.
    const auto commas = merge(v.tokens({{W + "a", 50}, {",", 51}, {W + "b", 53}, {W + "c", 55}, {W + "d", 57}}),
                              v.tokens({{W + "a", 50}, {" ,", 51}, {W + "b", 53}, {W + "c", 55}, {W + "d", 57}}), 50);
    EXPECT_EQ(commas.pieces, W + "a|,|" + W + "b|" + W + "c|" + W + "d|");
}

TEST_F(OverlapMergeTest, TailAndHeadDeprecation) {
    const auto tail = [&](std::int64_t alphaFrame) {
        return merge(
            v.tokens(
                {{W + "start", 40}, {W + "we", 60}, {W + "ship", 65}, {W + "alpha", alphaFrame}, {W + "beta", 95}}),
            v.tokens({{W + "we", 60}, {W + "ship", 65}, {W + "gamma", 84}, {W + "delta", 96}, {W + "more", 120}}), 50);
    };
    auto inTail = tail(83);
    EXPECT_EQ(picks(inTail), std::vector<std::string>{"tail_deprecate"});
    EXPECT_EQ(inTail.pieces, W + "start|" + W + "we|" + W + "ship|" + W + "gamma|" + W + "delta|" + W + "more|");
    EXPECT_NE(picks(tail(82)), std::vector<std::string>{"tail_deprecate"});
    {
        testing::ScopedTunables off{{"QUILLMERE_ASR_TAIL_DEPRECATION", "0"}};
        EXPECT_NE(picks(tail(83)), std::vector<std::string>{"tail_deprecate"});
    }
    const auto head = [&](std::int64_t bravoFrame) {
        return merge(
            v.tokens({{W + "start", 40}, {W + "we", 52}, {W + "ship", 56}, {W + "alpha", 60}, {W + "zeta", 100}}),
            v.tokens({{W + "we", 52}, {W + "ship", 56}, {W + "bravo", bravoFrame}}), 50);
    };
    EXPECT_EQ(picks(head(68)), std::vector<std::string>{"head_deprecate"});
    EXPECT_NE(picks(head(69)), std::vector<std::string>{"head_deprecate"});
}

TEST_F(OverlapMergeTest, MarksOfADeprecatedSideComeBackOnlyIfStrong) {
    const auto run = [&](const std::string& mark) {
        return merge(v.tokens({{W + "start", 40}, {W + "we", 60}, {W + "ship", 65}, {W + "alpha", 93}, {mark, 95}}),
                     v.tokens({{W + "we", 60}, {W + "ship", 65}, {W + "bravo", 96}, {W + "more", 120}}), 50);
    };
    const auto question = run("?");
    EXPECT_EQ(picks(question), std::vector<std::string>{"tail_deprecate"});
    EXPECT_EQ(question.pieces, W + "start|" + W + "we|" + W + "ship|" + W + "bravo|?|" + W + "more|");
    EXPECT_EQ(run(",").pieces, W + "start|" + W + "we|" + W + "ship|" + W + "bravo|" + W + "more|");
}

TEST_F(OverlapMergeTest, InsertsRecordNoAmbiguityAndGapsAppendInOrder) {
    // The new reading adds a word the accumulated one lacks.
    const auto acc = v.tokens({{W + "start", 40}, {W + "we", 50}, {W + "ship", 60}, {W + "it", 70}});
    const auto fresh = v.tokens({{W + "we", 50}, {W + "really", 55}, {W + "ship", 60}, {W + "it", 70}});
    const auto o = merge(acc, fresh, 50);
    EXPECT_EQ(picks(o), std::vector<std::string>{"insert_new"});
    EXPECT_TRUE(o.gaps.empty());
    EXPECT_EQ(o.pieces, W + "start|" + W + "we|" + W + "really|" + W + "ship|" + W + "it|");

    std::vector<AmbiguityGap> gaps{{1, 2, {}}};
    const auto disagree = v.tokens({{W + "start", 10}, {W + "alpha", 50}, {W + "bravo", 55}});
    const auto other = v.tokens({{W + "charlie", 51}, {W + "delta", 56}});
    TM::merge(disagree, other, 50, v.ptr(), nullptr, gaps);
    const auto afterOne = gaps.size();
    TM::merge(disagree, other, 50, v.ptr(), nullptr, gaps);
    EXPECT_EQ(gaps.front(), (AmbiguityGap{1, 2, {}}));
    EXPECT_EQ(gaps.size(), 1 + 2 * (afterOne - 1));
}

TEST(TimestampMergerStableRegion, FirstAndLaterWindows) {
    const TokenList tokens{testing::token(1, 0), testing::token(2, 5), testing::token(3, 6), testing::token(4, 186),
                           testing::token(5, 187)};
    EXPECT_EQ(TM::filterToStableRegion(tokens, true).size(), 4U);
    const auto later = TM::filterToStableRegion(tokens, false);
    ASSERT_EQ(later.size(), 2U);
    EXPECT_EQ(later.front().frameIndex, 6);
}

}  // namespace
}  // namespace quillmere
