#include "SeamRepairFixtures.hpp"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

using SRC = SeamRepairCoordinator;
using Harvest = SRC::Harvest;
const std::string W = "\u2581";
constexpr std::int64_t kBlank = TimestampMerger::blankId;

class SeamApply : public ::testing::Test {
protected:
    std::string apply(const std::vector<Harvest>& harvests, const TokenList& stream) {
        return v.pieces(SRC::apply(harvests, stream, v.table(), kBlank));
    }
    testing::PieceVocabulary v;
};

TEST_F(SeamApply, AdjacentMarksCollapse) {
    struct Case {
        std::vector<std::string> pieces;
        std::vector<std::size_t> landed;
        std::string expected;
    };
    const std::vector<Case> cases{
        {{W + "yes", ".", "."}, {}, W + "yes|.|.|"},  // old marks stay as they are
        {{W + "yes", ".", "."}, {2}, W + "yes|.|"},   // the landed duplicate goes
        {{W + "yes", ".", "."}, {1}, W + "yes|.|"},   // the landed one goes, the old one stays
        {{W + "yes", ",", "."}, {}, W + "yes|.|"},    // differing old marks: the weaker goes
        {{W + "yes", "?", "."}, {1}, W + "yes|?|"},
        {{W + "yes", ".", ".", "."}, {1, 2, 3}, W + "yes|.|"},  // re-examined after each removal
        {{W + "done.", "?"}, {1}, W + "done.|?|"},              // a stronger landed mark stays
        {{W + "done?", "."}, {1}, W + "done?|"},
        {{W + "done.", "."}, {}, W + "done.|.|"},
        {{W + "done.", "."}, {1}, W + "done.|"},
        {{W + "done", "."}, {1}, W + "done|.|"},     // a word without a mark
        {{W + "yes", "", ","}, {2}, W + "yes|_,|"},  // blanks between are passed over
        {{",", "", ","}, {2}, ",|_"},
    };
    for (const auto& c : cases) {
        TokenList stream;
        std::int64_t frame = 10;
        for (const auto& p : c.pieces) stream.push_back(v.tokens({{p, frame++}})[0]);
        std::unordered_set<TokenIdentity> harvested;
        for (auto i : c.landed) harvested.insert(TokenIdentity(stream[i]));
        EXPECT_EQ(v.pieces(SRC::collapseAdjacentPunct(stream, v.table(), kBlank, harvested)), c.expected)
            << v.pieces(stream);
    }
}

TEST_F(SeamApply, InsertsLandBeforeTheFirstLaterToken) {
    EXPECT_EQ(apply({}, v.tokens({{W + "yes", 10}, {",", 11}, {".", 12}})), W + "yes|.|");
    const auto stream = v.tokens({{W + "a", 200}, {W + "b", 210}, {W + "c", 220}});
    EXPECT_EQ(apply({Harvest::insert(v.tokens({{W + "new", 210}, {W + "words", 214}}))}, stream),
              W + "a|" + W + "b|" + W + "new|" + W + "words|" + W + "c|");
    EXPECT_EQ(apply({Harvest::insert({})}, stream), v.pieces(stream));
    // A landed mark doubling an old one is collapsed in the same call.
    const auto sentence = v.tokens({{W + "yes", 10}, {".", 12}, {W + "so", 20}});
    EXPECT_EQ(apply({Harvest::insert(v.tokens({{".", 11}}))}, sentence), W + "yes|.|" + W + "so|");
}

TEST_F(SeamApply, ReplacementsTakeVictimsOutAndLandInTheirPlace) {
    const auto stream = v.tokens({{W + "so", 100}, {W + "i", 120}, {W + "go", 130}});
    const auto itS = v.tokens({{W + "it", 120}, {"'s", 120}});
    EXPECT_EQ(apply({Harvest::replace(v.tokens({{W + "i", 120}}), itS)}, stream), W + "so|" + W + "it|'s|" + W + "go|");
    // No new tokens: nothing happens, whatever it names.
    EXPECT_EQ(apply({Harvest::replace(v.tokens({{W + "i", 120}}), {})}, stream), v.pieces(stream));
    // Victims an earlier harvest already took: the new tokens land where they would be inserted.
    EXPECT_EQ(apply({Harvest::replace(v.tokens({{W + "i", 120}}), itS),
                     Harvest::replace(v.tokens({{W + "i", 120}}), v.tokens({{W + "too", 125}}))},
                    stream),
              W + "so|" + W + "it|'s|" + W + "too|" + W + "go|");
    // A landing refused (an orphan continuation after a word) keeps the victims.
    EXPECT_EQ(apply({Harvest::replace(v.tokens({{W + "i", 120}}), v.tokens({{"ing", 120}}))}, stream),
              v.pieces(stream));
    // Markers change nothing.
    EXPECT_EQ(apply({Harvest::marker(100, 130, itS)}, stream), v.pieces(stream));
}

class SeamArbitrate : public ::testing::Test {
protected:
    std::vector<SRC::ArbitratedSwap> arbitrate(const TokenList& probe, const AmbiguityGap& gap, bool guard = true,
                                               SRC::FrameRange seam = {280, 320}) {
        return SRC::arbitrate(probe, {gap}, merged, seam, v.table(), kBlank, 12, guard);
    }
    TokenList probeReading(const std::string& word, std::int64_t at = 299) {
        return v.tokens({{W + "we", 290}, {W + word, at}, {W + "then", 340}});
    }

    testing::PieceVocabulary v;
    TokenList merged;
};

TEST_F(SeamArbitrate, TheProbeOverturnsAGapWhenItReadsTheAlternative) {
    merged = v.tokens({{W + "we", 290}, {W + "accept", 300}, {W + "it", 310}});
    const AmbiguityGap gap{300, 302, v.tokens({{W + "except", 300}})};
    auto swaps = arbitrate(probeReading("except"), gap);
    ASSERT_EQ(swaps.size(), 1U);
    EXPECT_EQ(swaps[0].originalGap, gap);
    EXPECT_EQ(swaps[0].harvest, Harvest::replace(v.tokens({{W + "accept", 300}}), v.tokens({{W + "except", 300}})));
    EXPECT_EQ(swaps[0].newGap, (AmbiguityGap{300, 300, v.tokens({{W + "accept", 300}})}));

    EXPECT_TRUE(arbitrate(probeReading("accept"), gap).empty());                      // the probe reads the kept word
    EXPECT_TRUE(arbitrate(probeReading("except", 330), gap).empty());                 // beyond the gap and its margin
    EXPECT_TRUE(arbitrate(v.tokens({{W + "except", 299}, {"", 340}}), gap).empty());  // at the probe's edge
    EXPECT_TRUE(arbitrate(probeReading("except"), gap, true, {280, 301}).empty());    // past the seam by one frame
    EXPECT_TRUE(SRC::arbitrate(probeReading("except"), {}, merged, {280, 320}, v.table(), kBlank, 12, true).empty());
}

TEST_F(SeamArbitrate, GapsThatAreNeverSwapped) {
    // Near-homophones stay while the guard is on.
    merged = v.tokens({{W + "we", 290}, {W + "then", 300}, {W + "it", 310}});
    const AmbiguityGap than{300, 302, v.tokens({{W + "than", 300}})};
    EXPECT_TRUE(arbitrate(probeReading("than"), than).empty());
    EXPECT_EQ(arbitrate(probeReading("than"), than, false).size(), 1U);
    // Two kept words in the gap.
    merged = v.tokens({{W + "we", 290}, {W + "a", 300}, {W + "cap", 301}, {W + "it", 310}});
    EXPECT_TRUE(arbitrate(probeReading("except"), {300, 302, v.tokens({{W + "except", 300}})}).empty());

    // A swap over three kept tokens spans the anchor frame and holds them all as the alternative.
    merged = v.tokens({{W + "we", 290}, {W + "ac", 300}, {"ce", 301}, {"pt", 302}, {W + "it", 310}});
    const auto swaps = arbitrate(probeReading("except"), {300, 302, v.tokens({{W + "except", 300}})});
    ASSERT_EQ(swaps.size(), 1U);
    EXPECT_EQ(swaps[0].newGap.frameStart, 300);
    EXPECT_EQ(swaps[0].newGap.frameEnd, 300);
    EXPECT_EQ(swaps[0].newGap.altTokens.size(), 3U);
}

}  // namespace
}  // namespace quillmere
