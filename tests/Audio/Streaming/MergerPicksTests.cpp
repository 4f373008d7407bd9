#include "Audio/Streaming/TimestampMerger.hpp"
#include "MergerFixtures.hpp"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

using testing::PieceVocabulary;
using TM = TimestampMerger;

struct SideSpec {
    std::vector<std::pair<std::string, float>> pieces;  // one token per piece, one frame apart
};

TokenList side(PieceVocabulary& v, const SideSpec& spec, std::int64_t firstFrame) {
    TokenList out;
    std::int64_t frame = firstFrame;
    for (const auto& [p, c] : spec.pieces) {
        StreamingToken t;
        t.tokenId = v.id(p);
        t.frameIndex = frame++;
        t.confidence = c;
        out.push_back(t);
    }
    return out;
}

struct PickCase {
    const char* name;
    SideSpec acc;
    SideSpec fresh;
    bool keepsNew;
    PickRule rule;
    TM::GapPolicy policy = TM::GapPolicy::production;
};

TEST(TimestampMergerPicks, CentralPickRules) {
    const std::vector<PickCase> cases{
        {"filler side loses",
         {{{"\u2581um", 0.99F}, {"\u2581the", 0.99F}}},
         {{{"\u2581budget", 0.3F}}},
         true,
         PickRule::contentEmptySide},
        {"score margin",
         {{{"\u2581alpha", 0.65F}, {"\u2581bravo", 0.65F}}},
         {{{"\u2581charlie", 0.45F}, {"\u2581delta", 0.45F}}},
         false,
         PickRule::confWeightedScore},
        {"0.2 apart is not enough in production",
         {{{"\u2581alpha", 0.55F}, {"\u2581bravo", 0.55F}}},
         {{{"\u2581charlie", 0.45F}, {"\u2581delta", 0.45F}}},
         false,
         PickRule::meanConf},
        {"0.2 apart decides under confMargin15",
         {{{"\u2581alpha", 0.55F}, {"\u2581bravo", 0.55F}}},
         {{{"\u2581charlie", 0.45F}, {"\u2581delta", 0.45F}}},
         false,
         PickRule::confWeightedScore,
         TM::GapPolicy::confMargin15},
        {"quality guard over more units",
         {{{"\u2581alpha", 0.85F}}},
         {{{"\u2581charlie", 0.45F}, {"\u2581delta", 0.45F}}},
         false,
         PickRule::confQualityGuard},
        {"weak larger sum with more units is not kept",
         {{{"\u2581alpha", 0.45F}, {"\u2581bravo", 0.45F}, {"\u2581echo", 0.45F}}},
         {{{"\u2581charlie", 0.9F}}},
         true,
         PickRule::confQualityGuard},
        {"stump", {{{"\u2581gon", 0.9F}}}, {{{"\u2581gonna", 0.9F}}}, true, PickRule::stumpOrZeroContent},
        {"longer letters without units",
         {{{"\u2581the", 0.9F}}},
         {{{"\u2581so", 0.99F}}},
         false,
         PickRule::stumpOrZeroContent},
        {"sound-alike with clearer confidence",
         {{{"\u2581phone", 0.62F}}},
         {{{"\u2581fone", 0.70F}}},
         true,
         PickRule::phonetic},
        {"sound-alike too close: committed frontier",
         {{{"\u2581phone", 0.66F}}},
         {{{"\u2581fone", 0.70F}}},
         false,
         PickRule::committedFrontier},
        {"slurred committed reading", {{{"\u2581alpha", 0.38F}}}, {{{"\u2581bravo", 0.70F}}}, true, PickRule::meanConf},
        {"preferNew on ties",
         {{{"\u2581alpha", 0.7F}}},
         {{{"\u2581bravo", 0.7F}}},
         true,
         PickRule::meanConf,
         TM::GapPolicy::preferNew},
        {"orphan lead", {{{"ing", 0.9F}, {"\u2581now", 0.9F}}}, {{{"\u2581going", 0.9F}}}, true, PickRule::orphanLead},
        {"quantities by mean confidence",
         {{{"\u25815", 0.86F}, {"\u2581dollars", 0.86F}}},
         {{{"\u25816", 0.88F}, {"\u2581dollars", 0.88F}}},
         true,
         PickRule::quantityMeanConf},
        {"contentless keep swaps", {{{"\u2581.", 0.9F}}}, {{{"\u2581&", 0.5F}}}, true, PickRule::contentlessSwap},
    };
    for (const auto& c : cases) {
        PieceVocabulary v;
        const auto acc = side(v, c.acc, 100), fresh = side(v, c.fresh, 100);
        TM::setGapPolicy(c.policy);
        const auto pick = TM::pickByContentWordCountExplained(acc, fresh, v.ptr());
        TM::setGapPolicy(TM::GapPolicy::production);
        EXPECT_EQ(pick.rule, c.rule) << c.name << ": " << rawValue(pick.rule);
        EXPECT_EQ(v.pieces(pick.keep), v.pieces(c.keepsNew ? fresh : acc)) << c.name;
    }
}

TEST(TimestampMergerPicks, WithoutVocabularyTokenCountsDecide) {
    PieceVocabulary v;
    const auto three = v.words({"a", "b", "c"}, 0), otherThree = v.words({"d", "e", "f"}, 0),
               two = v.words({"g", "h"}, 0);
    EXPECT_EQ(TM::pickByContentWordCountExplained(three, otherThree, nullptr).keep, three);
    EXPECT_EQ(TM::pickByContentWordCountExplained(two, three, nullptr).keep, three);
    EXPECT_EQ(TM::pickByContentWordCountExplained(two, three, nullptr).rule, PickRule::noVocabCount);
}

TEST(TimestampMergerPicks, SeamDisagreementKindsAndStitch) {
    PieceVocabulary v;
    const auto acc = v.words({"\u2581team", "\u2581should", "\u2581ship"}, 0);
    const auto fresh = v.words({"\u2581should", "\u2581ship", "\u2581tomorrow"}, 1);
    const auto pick = TM::pickSeamDisagreement(acc, fresh, v.ptr());
    EXPECT_EQ(pick.kind, "stitch");
    EXPECT_TRUE(pick.drop.empty());
    EXPECT_EQ(v.pieces(pick.keep), "\u2581team|\u2581should|\u2581ship|\u2581tomorrow|");

    // The anchor covering all content words of one side gives no stitch.
    EXPECT_FALSE(TM::tryAnchoredPrefixSuffix(v.words({"\u2581should", "\u2581ship"}, 0), fresh, v.table()));

    const auto weak = side(v, {{{"\u2581gon", 0.9F}}}, 0), strong = side(v, {{{"\u2581gonna", 0.9F}}}, 0);
    EXPECT_EQ(TM::pickSeamDisagreement(weak, strong, v.ptr()).kind, "denser_new");
    EXPECT_EQ(TM::pickSeamDisagreement(strong, weak, v.ptr()).kind, "denser_acc");
}

TEST(TimestampMergerPicks, DualKeepNeedsOverlapAndDistinctContent) {
    PieceVocabulary v;
    const auto acc = v.tokens({{"\u2581alpha", 0}, {"\u2581bravo", 11}});
    const auto far = v.tokens({{"\u2581charlie", 8}, {"\u2581delta", 19}});   // IoU 3/19
    const auto near = v.tokens({{"\u2581charlie", 6}, {"\u2581delta", 17}});  // IoU 5/17
    EXPECT_FALSE(TM::tryDualContentKeepBoth(acc, far, v.table(), 0.25, TM::blankId));
    auto both = TM::tryDualContentKeepBoth(acc, near, v.table(), 0.25, TM::blankId);
    ASSERT_TRUE(both);
    EXPECT_EQ(v.pieces(*both), "\u2581alpha|\u2581bravo|\u2581charlie|\u2581delta|");

    // A later side opening on a continuation piece, or content that is only a shard of the other's.
    EXPECT_FALSE(
        TM::tryDualContentKeepBoth(acc, v.tokens({{"lie", 6}, {"\u2581delta", 17}}), v.table(), 0.25, TM::blankId));
    EXPECT_FALSE(TM::tryDualContentKeepBoth(v.tokens({{"\u2581launch", 0}, {"\u2581ship", 11}}),
                                            v.tokens({{"\u2581launch", 6}, {"\u2581shipping", 17}}), v.table(), 0.25,
                                            TM::blankId));
}

TEST(TimestampMergerPicks, WingPickPrefersItsSideOnTies) {
    PieceVocabulary v;
    const auto p = v.words({"\u2581alpha"}, 0), o = v.words({"\u2581bravo"}, 0);
    EXPECT_EQ(TM::wingPick({}, o, v.ptr()).keep, o);
    EXPECT_EQ(TM::wingPick(p, {}, v.ptr()).keep, p);
    EXPECT_EQ(TM::wingPick(p, o, v.ptr()).keep, p);
    EXPECT_EQ(TM::wingPick(o, p, v.ptr()).keep, o);
    EXPECT_EQ(TM::wingPick(p, v.words({"\u2581bravo", "\u2581charlie"}, 0), v.ptr()).keep.size(), 2U);
    const auto low = v.words({"x"}, 0, 0.3F), high = v.words({"y"}, 0, 0.8F);
    EXPECT_EQ(TM::wingPick(low, high, nullptr).keep, high);
}

}  // namespace
}  // namespace quillmere
