#include "Audio/StreamingAsrConstants.hpp"
#include "SeamRepairFixtures.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace quillmere {
namespace {

using SRC = SeamRepairCoordinator;
using Target = SRC::Target;
using testing::level;
const std::string W = "\u2581";

class SeamTargets : public ::testing::Test {
protected:
    std::vector<Target> find(const TokenList& merged, const std::vector<AmbiguityGap>& gaps,
                             SRC::Loudness loudness = level(-40), bool disputes = true,
                             SRC::FrameRange seam = {100, 140}) {
        return SRC::findTargets(merged, gaps, seam, v.table(), TimestampMerger::blankId, 16, 91, disputes, loudness);
    }
    AmbiguityGap gap(std::int64_t from, std::int64_t to, TokenList alt) { return {from, to, std::move(alt)}; }

    testing::PieceVocabulary v;
    testing::SpokenNumbers numbers;
};

TEST_F(SeamTargets, EnergyGapsBetweenLoudKeptTokens) {
    EXPECT_TRUE(find({}, {}).empty());
    EXPECT_TRUE(find(v.tokens({{W + "we", 110}}), {}).empty());

    // 16 frames apart at -40 dB: one gap over the interior; exactly -45 dB is not louder than the floor.
    const auto pair = v.tokens({{W + "we", 110}, {"", 115}, {W + "the", 126}});
    auto targets = find(pair, {});
    ASSERT_EQ(targets.size(), 1U);
    EXPECT_EQ(targets[0], (Target{{111, 125}, Target::EnergyGap{}}));
    EXPECT_TRUE(find(pair, {}, level(-45)).empty());
    EXPECT_TRUE(find(pair, {}, level(std::nullopt)).empty());                      // the audio already left the buffer
    EXPECT_TRUE(find(v.tokens({{W + "we", 110}, {W + "the", 125}}), {}).empty());  // 15 frames

    // The later token must not continue a word; a mark may end the gap, a token without a piece too.
    EXPECT_TRUE(find(v.tokens({{W + "we", 110}, {"ing", 126}}), {}).empty());
    EXPECT_TRUE(find(v.tokens({{W + "we", 110}, {" ", 126}}), {}).size() == 1U);
    EXPECT_EQ(find(v.tokens({{W + "we", 110}, {",", 126}}), {}).size(), 1U);
    TokenList unknown = v.tokens({{W + "we", 110}});
    unknown.push_back(testing::token(7777, 126));
    EXPECT_EQ(find(unknown, {}).size(), 1U);

    // A token out of stream order inside the interior covers it.
    EXPECT_TRUE(find(v.tokens({{W + "we", 110}, {W + "the", 126}, {W + "late", 118}}), {}).empty());
    // An interior wholly outside the seam is no target, though its tokens are candidates.
    EXPECT_TRUE(find(v.tokens({{W + "we", 20}, {W + "the", 40}}), {}).empty());
}

TEST_F(SeamTargets, StumpsInsideTheSeam) {
    struct Case {
        std::vector<std::string> kept;
        std::vector<std::string> alt;
        bool stump;
    };
    for (const auto& c : std::vector<Case>{{{W + "i"}, {W + "it's"}, true},
                                           {{W + "in"}, {W + "into"}, true},
                                           {{W + "its"}, {W + "itself"}, false},
                                           {{"ly"}, {W + "quick"}, true},
                                           {{"ly"}, {}, true},
                                           {{","}, {W + "so"}, false},
                                           {{W + "i", W + "t"}, {W + "it's"}, false},
                                           {{W + "a"}, {W + "b"}, false}}) {
        TokenList merged = v.tokens({{W + "so", 100}});
        std::int64_t frame = 120;
        for (const auto& p : c.kept) merged.push_back(v.tokens({{p, frame++}})[0]);
        merged.push_back(v.tokens({{W + "go", 130}})[0]);
        TokenList alt;
        for (const auto& p : c.alt) alt.push_back(v.tokens({{p, 121}})[0]);
        const auto targets = find(merged, {gap(120, 121, alt)}, level(-90));
        ASSERT_EQ(targets.size(), c.stump ? 1U : 0U) << c.kept[0] << " " << (c.alt.empty() ? "" : c.alt[0]);
        if (!c.stump) continue;
        const auto* stump = std::get_if<Target::Stump>(&targets[0].kind);
        ASSERT_TRUE(stump);
        EXPECT_EQ(targets[0].frameRange, (SRC::FrameRange{120, 121}));
        EXPECT_EQ(stump->keptTokens.size(), c.kept.size());
    }

    // The same gap outside the seam is no stump.
    const auto merged = v.tokens({{W + "so", 10}, {W + "i", 20}, {W + "go", 30}});
    EXPECT_TRUE(find(merged, {gap(20, 20, v.tokens({{W + "it's", 20}}))}, level(-90)).empty());
    // A kept token without a piece makes no stump.
    TokenList odd = v.tokens({{W + "so", 100}});
    odd.push_back(testing::token(7777, 120));
    EXPECT_TRUE(find(odd, {gap(120, 120, v.tokens({{W + "it's", 120}}))}, level(-90)).empty());
}

TEST_F(SeamTargets, ValueDisputesNeedOneWholeFigurePerSide) {
    const auto dispute = [&](std::vector<std::string> kept, std::vector<std::string> alt, std::string after,
                             std::int64_t at = 120, bool disputes = true) -> std::optional<Target::ValueDispute> {
        TokenList merged = v.tokens({{W + "about", at - 10}});
        std::int64_t frame = at;
        for (const auto& p : kept) merged.push_back(v.tokens({{p, frame++}})[0]);
        merged.push_back(v.tokens({{after, at + 10}})[0]);
        TokenList altTokens;
        for (const auto& p : alt) altTokens.push_back(v.tokens({{p, at}})[0]);
        const auto targets = find(merged, {gap(at, at + 3, altTokens)}, level(-90), disputes);
        if (targets.empty()) return std::nullopt;
        EXPECT_EQ(targets.size(), 1U);
        const auto* d = std::get_if<Target::ValueDispute>(&targets[0].kind);
        return d ? std::optional(*d) : std::nullopt;
    };
    auto d = dispute({W + "twenty", W + "five"}, {W + "twenty", W + "nine"}, W + "people");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->keptValue, "25");
    EXPECT_EQ(d->altValue, "29");
    EXPECT_EQ(d->kept.size(), 2U);
    EXPECT_EQ(d->alt.size(), 2U);

    EXPECT_FALSE(dispute({W + "two"}, {W + "twenty", W + "five"}, W + "people"));  // a prefix pair
    d = dispute({W + "2.5"}, {W + "twenty", W + "five"}, W + "people");            // not whole: a dispute
    ASSERT_TRUE(d);
    EXPECT_EQ(d->keptValue, "2.5");
    EXPECT_FALSE(dispute({W + "twenty", W + "five"}, {W + "twenty", W + "nine"}, "teen"));   // runs on past the gap
    EXPECT_TRUE(dispute({W + "twenty", W + "five"}, {W + "twenty", W + "nine"}, "."));       // a mark ends it
    EXPECT_FALSE(dispute({W + "twenty", W + "five"}, {W + "twenty", W + "five"}, W + "x"));  // same value
    EXPECT_FALSE(dispute({W + "twenty", W + "five"}, {"ty", W + "nine"}, W + "x"));          // not whole words
    EXPECT_FALSE(dispute({W + "five", W + "and", W + "six"}, {W + "nine"}, W + "x"));        // two figures
    EXPECT_FALSE(dispute({W + "twenty", W + "five"}, {W + "twenty", W + "nine"}, W + "x", 120, false));
    // Outside the seam a gap is never a stump, but may be a value dispute.
    EXPECT_TRUE(dispute({W + "twenty", W + "five"}, {W + "twenty", W + "nine"}, W + "x", 20));
}

TEST_F(SeamTargets, GroupsComeOutEnergyThenStumpsThenDisputes) {
    const auto merged = v.tokens({{W + "and", 60},
                                  {W + "twenty", 70},
                                  {W + "five", 71},
                                  {W + "then", 80},
                                  {W + "i", 100},
                                  {W + "go", 102},
                                  {W + "home", 130}});
    const auto targets = find(merged, {gap(70, 71, v.tokens({{W + "twenty", 70}, {W + "nine", 71}})),
                                       gap(100, 100, v.tokens({{W + "it's", 100}}))});
    ASSERT_EQ(targets.size(), 3U);
    EXPECT_TRUE(std::holds_alternative<Target::EnergyGap>(targets[0].kind));
    EXPECT_EQ(targets[0].frameRange, (SRC::FrameRange{103, 129}));
    EXPECT_TRUE(std::holds_alternative<Target::Stump>(targets[1].kind));
    EXPECT_TRUE(std::holds_alternative<Target::ValueDispute>(targets[2].kind));
}

TEST_F(SeamTargets, SharedTokenHelpers) {
    EXPECT_EQ(SRC::probeRightEdge(v.tokens({{"", 50}, {"", 90}}), TimestampMerger::blankId),
              std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(SRC::probeRightEdge(v.tokens({{W + "a", 50}, {"", 90}, {"b", 70}}), TimestampMerger::blankId), 70);
    EXPECT_TRUE(SRC::restamped({}, 5).empty());
    TokenList moved = v.tokens({{W + "a", 50, 0.5F, 52}, {"b", 51}});
    const auto restamped = SRC::restamped(moved, 40);
    ASSERT_EQ(restamped.size(), 2U);
    EXPECT_EQ(restamped[0].frameIndex, 40);
    EXPECT_FALSE(restamped[0].decoderFrame);
    EXPECT_EQ(restamped[0].confidence, 0.5F);
    EXPECT_EQ(restamped[1].tokenId, moved[1].tokenId);

    // Words without letters or numbers, or without non-blank tokens, are left out.
    const auto spans =
        SRC::alnumWordSpans(v.tokens({{W + "Twenty-", 10}, {"", 11}, {"5,", 12}, {W + "...", 14}, {W + "go", 16}}),
                            v.table(), TimestampMerger::blankId);
    ASSERT_EQ(spans.size(), 2U);
    EXPECT_EQ(spans[0], (SRC::AlnumWordSpan{"twenty5", {10, 12}}));
    EXPECT_EQ(spans[1], (SRC::AlnumWordSpan{"go", {16, 16}}));
}

}  // namespace
}  // namespace quillmere
