#include "Audio/Streaming/SeamRepairDebugLines.hpp"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

TEST(SeamRepairDebugLines, FixedTexts) {
    EXPECT_EQ(SeamRepairDebugLines::probePlacement({{0, 3}, {2, 4}, 2.5}),
              "📐 [SeamRepair] SW probe placement: probe[0..<3] aligns neighbours[2..<4] score 2.5");
    EXPECT_EQ(SeamRepairDebugLines::dispute(118, "2,500", "2,050", {2500, 0.5}, "swap"),
              "🩹 DISPUTE f=118 kept='2,500' alt='2,050' probe=[2500.0, 0.5] → swap");
    EXPECT_EQ(SeamRepairDebugLines::disputeRefused(7, "no digits"), "🩹 DISPUTE f=7 refused: no digits");
    EXPECT_EQ(SeamRepairDebugLines::untouchedDiffering(",", "."),
              "🔬 [collapseAdjacentPunct] UNTOUCHED_DIFFERING a=, b=. removing=,");
    EXPECT_EQ(SeamRepairDebugLines::untouchedDiffering(";", ";"),
              "🔬 [collapseAdjacentPunct] UNTOUCHED_DIFFERING a=; b=; removing=;");
    EXPECT_EQ(SeamRepairDebugLines::untouchedDiffering("?", "."),
              "🔬 [collapseAdjacentPunct] UNTOUCHED_DIFFERING a=? b=. removing=.");
}

TEST(SeamRepairDebugLines, HarvestSimilarityAlignsAProbe) {
    const std::vector<std::string> probe{"we", "ship", "tomorrow"}, neighbours{"ship", "tomorrow", "morning"};
    const auto placement = SeamAligners::smithWaterman(3, 3, 0.6, [&](std::int64_t i, std::int64_t j) {
        return SeamRepairDebugLines::harvestSimilarity(probe[static_cast<std::size_t>(i)],
                                                       neighbours[static_cast<std::size_t>(j)]);
    });
    ASSERT_TRUE(placement);
    EXPECT_EQ(placement->aRange, (std::pair<std::int64_t, std::int64_t>{1, 3}));
    EXPECT_EQ(placement->bRange, (std::pair<std::int64_t, std::int64_t>{0, 2}));
    EXPECT_EQ(SeamRepairDebugLines::harvestSimilarity("ship", "shipping"), 0.5);
    EXPECT_EQ(SeamRepairDebugLines::harvestSimilarity("", ""), -1);
}

}  // namespace
}  // namespace quillmere
