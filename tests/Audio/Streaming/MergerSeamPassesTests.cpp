#include "Audio/ScopedTunables.hpp"
#include "Audio/Streaming/TimestampMerger.hpp"
#include "MergerFixtures.hpp"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

using testing::PieceVocabulary;
using TM = TimestampMerger;

struct PunctCase {
    const char* name;
    std::vector<std::pair<std::string, std::int64_t>> tokens;  // "" is a blank
    std::vector<std::int64_t> candidates;
    std::string expected;  // the surviving pieces, "|"-separated
    std::optional<std::set<std::int64_t>> removable = std::nullopt;
};

TokenList build(PieceVocabulary& v, const std::vector<std::pair<std::string, std::int64_t>>& spec) {
    TokenList out;
    for (const auto& [p, f] : spec) out.push_back(testing::token(p.empty() ? TM::blankId : v.id(p), f));
    return out;
}

std::string run(const PunctCase& c) {
    PieceVocabulary v;
    const auto tokens = build(v, c.tokens);
    return v.pieces(TM::dropBadSeamPunct(tokens, c.candidates, v.ptr(), c.removable ? &*c.removable : nullptr));
}

const std::string W = "\u2581";

TEST(TimestampMergerSeamPunct, LandingRules) {
    const std::vector<PunctCase> cases{
        {"index past the end is ignored", {{W + "a", 0}, {".", 1}}, {2}, W + "a|.|"},
        {"full stop beats comma across blanks",
         {{W + "a", 0}, {".", 1}, {"", 2}, {",", 3}, {W + "B", 4}},
         {1, 3},
         W + "a|.|_" + W + "B|"},
        {"question beats full stop", {{W + "a", 0}, {"?", 1}, {".", 2}, {W + "B", 3}}, {1, 2}, W + "a|?|" + W + "B|"},
        {"second of two full stops goes",
         {{W + "a", 0}, {".", 1}, {".", 2}, {W + "B", 3}},
         {1, 2},
         W + "a|.|" + W + "B|"},
        {"decimal point stays", {{W + "3", 0}, {".", 1}, {"5", 2}}, {1}, W + "3|.|5|"},
        {"full stop after a filled pause", {{W + "um", 0}, {".", 1}, {W + "So", 2}}, {1}, W + "um|" + W + "So|"},
        {"comma after a filled pause stays", {{W + "um", 0}, {",", 1}, {W + "So", 2}}, {1}, W + "um|,|" + W + "So|"},
        {"mark inside a word", {{W + "walk", 0}, {".", 1}, {"ing", 2}}, {1}, W + "walk|ing|"},
        {"function word before lowercase", {{W + "the", 0}, {".", 1}, {W + "cat", 30}}, {1}, W + "the|" + W + "cat|"},
        {"close lowercase landing", {{W + "went", 0}, {".", 1}, {W + "and", 4}}, {1}, W + "went|" + W + "and|"},
        {"distant lowercase landing stays",
         {{W + "went", 0}, {".", 1}, {W + "and", 7}},
         {1},
         W + "went|.|" + W + "and|"},
        {"question before lowercase", {{W + "went", 0}, {"?", 1}, {W + "and", 4}}, {1}, W + "went|" + W + "and|"},
        {"stronger mark displaces the previous one",
         {{W + "so", 0}, {".", 1}, {"?", 2}, {W + "Why", 3}},
         {2},
         W + "so|?|" + W + "Why|"},
        {"two marks before: the candidate goes",
         {{W + "so", 0}, {",", 1}, {".", 2}, {"?", 3}, {W + "Why", 4}},
         {3},
         W + "so|,|.|" + W + "Why|"},
        {"previous mark not removable",
         {{W + "so", 0}, {".", 1}, {"?", 2}, {W + "Why", 3}},
         {2},
         W + "so|.|" + W + "Why|",
         std::set<std::int64_t>{2}},
        {"weaker mark after a comma",
         {{W + "so", 0}, {",", 1}, {".", 2}, {W + "Then", 3}},
         {2},
         W + "so|,|" + W + "Then|"},
        {"comma candidate too: collapse first",
         {{W + "so", 0}, {",", 1}, {".", 2}, {W + "Then", 3}},
         {1, 2},
         W + "so|.|" + W + "Then|"},
        {"alone", {{".", 0}}, {0}, ".|"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c), c.expected) << c.name;
    PieceVocabulary v;
    const auto tokens = build(v, {{W + "a", 0}, {".", 1}, {"ing", 2}});
    EXPECT_EQ(TM::dropBadSeamPunct(tokens, {1}, nullptr, nullptr), tokens);
}

TEST(TimestampMergerSeamPunct, TunablesAreReadOnEveryCall) {
    const PunctCase distant{"", {{W + "went", 0}, {".", 1}, {W + "and", 7}}, {1}, ""};
    const PunctCase question{"", {{W + "went", 0}, {"?", 1}, {W + "and", 4}}, {1}, ""};
    {
        testing::ScopedTunables env{{"QUILLMERE_MERGE_LOWERCASE_GAP_FRAMES", "10"}};
        EXPECT_EQ(run(distant), W + "went|" + W + "and|");
    }
    {
        testing::ScopedTunables env{{"QUILLMERE_MERGE_LANDING_QBANG", "0"}};
        EXPECT_EQ(run(question), W + "went|?|" + W + "and|");
    }
    {
        testing::ScopedTunables env{{"QUILLMERE_MERGE_LOWERCASE_PUNCT_DROP", "0"}};
        EXPECT_EQ(run(question), W + "went|?|" + W + "and|");
    }
}

struct JoinFixture {
    PieceVocabulary v;
    TokenList accumulated, merged, fresh;
    JoinFixture(const std::string& prevPiece, std::vector<std::string> runPieces) {
        accumulated = v.tokens({{prevPiece, 10}, {W + "next", 14}});
        merged = v.tokens({{prevPiece, 10}});
        std::int64_t f = 11;
        for (const auto& p : runPieces) merged.push_back(testing::token(v.id(p), f++));
        merged.push_back(testing::token(v.id(W + "next"), 14));
        fresh = TokenList(merged.begin() + 1, merged.end());
    }
    std::size_t removedCount(std::int64_t protectedPrefix = 0) {
        return TM::dropInventedContinuationJoins(merged, protectedPrefix, accumulated, fresh, v.ptr()).removed.size();
    }
};

TEST(TimestampMergerContinuation, InventedJoinsAreDroppedOnlyWithoutEvidence) {
    EXPECT_EQ(JoinFixture(W + "budget", {"s"}).removedCount(), 1U);
    EXPECT_EQ(JoinFixture(W + "budget", {"ing", "ly"}).removedCount(), 0U);  // five letters
    EXPECT_EQ(JoinFixture(W + "budget", {"'s"}).removedCount(), 0U);
    EXPECT_EQ(JoinFixture(W + "well-", {"s"}).removedCount(), 0U);
    EXPECT_EQ(JoinFixture(W + "20", {"s"}).removedCount(), 0U);
    EXPECT_EQ(JoinFixture(W + "budget", {"s"}).removedCount(10), 0U);

    JoinFixture pairSeen(W + "budget", {"s"});
    pairSeen.fresh.insert(pairSeen.fresh.begin(), pairSeen.merged[0]);  // the new window says budget+s
    EXPECT_EQ(pairSeen.removedCount(), 0U);

    JoinFixture accumulatedRun(W + "budget", {"s"});
    accumulatedRun.accumulated.push_back(accumulatedRun.merged[1]);
    EXPECT_EQ(accumulatedRun.removedCount(), 0U);

    JoinFixture continued(W + "budget", {"s"});
    continued.accumulated[1] = testing::token(continued.v.id("ary"), 14);  // the old window went on inside the word
    EXPECT_EQ(continued.removedCount(), 0U);

    EXPECT_EQ(TM::dropInventedContinuationJoins(continued.merged, 0, {}, {}, nullptr).tokens, continued.merged);
}

TEST(TimestampMergerContinuation, OrphanHeads) {
    PieceVocabulary v;
    const auto walk = v.tokens({{W + "walk", 0}});
    const auto comma = v.tokens({{",", 0}});
    const auto land = v.tokens({{"ing", 1}, {"", 2}, {W + "the", 3}});
    EXPECT_EQ(v.pieces(TM::dropOrphanContinuationHead(land, walk, v.ptr())), W + "the|");
    EXPECT_EQ(TM::dropOrphanContinuationHead(land, comma, v.ptr()), land);
    const auto longHead = v.tokens({{"ingly", 1}, {W + "the", 3}});
    EXPECT_EQ(TM::dropOrphanContinuationHead(longHead, walk, v.ptr()), longHead);
    const auto digit = v.tokens({{"s2", 1}, {W + "the", 3}});
    EXPECT_EQ(TM::dropOrphanContinuationHead(digit, walk, v.ptr()), digit);
    EXPECT_TRUE(TM::dropOrphanContinuationHead(v.tokens({{"ing", 1}}), walk, v.ptr()).empty());
    EXPECT_EQ(TM::dropOrphanContinuationHead(land, walk, nullptr), land);
}

struct CaseFixture {
    PieceVocabulary v;
    TokenList tokens;
    TM::Origins origins;
    // Pieces with their side ("acc", "new" or "" for neither).
    CaseFixture(std::vector<std::tuple<std::string, std::int64_t, std::string>> spec) {
        for (const auto& [p, f, side] : spec) {
            const auto t = testing::token(p.empty() ? TM::blankId : v.id(p), f);
            tokens.push_back(t);
            if (side == "acc" || side == "both") origins.acc.insert(TokenIdentity(t));
            if (side == "new" || side == "both") origins.fresh.insert(TokenIdentity(t));
        }
    }
    std::string collapse(bool withOrigins = true) {
        return v.pieces(
            TM::collapseCaseVariantSeamDuplicates(tokens, v.table(), withOrigins ? &origins : nullptr).tokens);
    }
};

TEST(TimestampMergerCaseVariants, CollapseRules) {
    EXPECT_EQ(CaseFixture({{W + "the", 1, "acc"}, {W + "the", 2, "new"}}).collapse(), W + "the|" + W + "the|");
    EXPECT_EQ(
        CaseFixture({{W + "a", 0, "acc"}, {W + "Budget", 1, "acc"}, {"", 2, ""}, {W + "budget", 3, "new"}}).collapse(),
        W + "a|_" + W + "budget|");
    EXPECT_EQ(CaseFixture({{".", 0, "acc"}, {W + "Budget", 1, "acc"}, {W + "budget", 3, "new"}}).collapse(),
              ".|" + W + "Budget|");
    EXPECT_EQ(CaseFixture({{W + "budget", 1, "acc"}, {W + "Budget", 3, "new"}, {",", 4, "new"}}).collapse(),
              W + "budget|");
    EXPECT_EQ(CaseFixture({{W + "Budget", 1, "acc"}, {",", 2, "acc"}, {W + "budget", 3, "new"}}).collapse(),
              W + "Budget|,|" + W + "budget|");
    EXPECT_EQ(CaseFixture({{W + "Budget", 1, "acc"}, {W + "budget", 3, "acc"}}).collapse(),
              W + "Budget|" + W + "budget|");
    EXPECT_EQ(CaseFixture({{W + "Budget", 1, "both"}, {W + "budget", 3, "new"}}).collapse(),
              W + "Budget|" + W + "budget|");
    EXPECT_EQ(CaseFixture({{W + "Budget", 1, ""}, {W + "budget", 3, ""}}).collapse(false), W + "budget|");
    EXPECT_EQ(CaseFixture({{W + "Bud", 5, "acc"}, {W + "budget", 6, "new"}}).collapse(false),
              W + "Bud|" + W + "budget|");
    EXPECT_EQ(CaseFixture({{W + "Bud", 5, "acc"}, {W + "budget", 6, "new"}}).collapse(), W + "budget|");
    EXPECT_EQ(CaseFixture({{".", 4, "acc"}, {W + "Bud", 5, "acc"}, {W + "budget", 6, "new"}}).collapse(),
              ".|" + W + "Bud|" + W + "budget|");
    EXPECT_EQ(CaseFixture({{W + "bud", 5, "acc"}, {W + "budget", 6, "new"}}).collapse(), W + "bud|" + W + "budget|");
    EXPECT_EQ(CaseFixture({{W + "Bu", 5, "acc"}, {"d", 6, "acc"}, {W + "budget", 7, "new"}}).collapse(),
              W + "Bu|d|" + W + "budget|");
    EXPECT_EQ(CaseFixture({{W + "Budget", 1, "acc"}, {W + "x", 2, ""}, {W + "budget", 3, "new"}}).collapse(),
              W + "Budget|" + W + "x|" + W + "budget|");
    // After words 1 and 2 collapse, 2 and 3 are not compared.
    EXPECT_EQ(CaseFixture({{W + "Budget", 1, "acc"}, {W + "budget", 2, "new"}, {W + "Budget", 3, "acc"}}).collapse(),
              W + "budget|" + W + "Budget|");
}

}  // namespace
}  // namespace quillmere
