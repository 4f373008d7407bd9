#include "Audio/Streaming/SeamRepairCoordinator.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace quillmere {
namespace {

using SRC = SeamRepairCoordinator;
using Words = std::vector<TranscriptionWord>;

TranscriptionWord word(double start, double end, float confidence = 0.9F, std::string text = "w") {
    return {std::move(text), start, end, confidence};
}

std::vector<std::pair<double, double>> spans(const Words& words) {
    std::vector<std::pair<double, double>> out;
    for (const auto& w : words) out.emplace_back(w.start, w.end);
    return out;
}

Words admitted(const Words& primary, const Words& secondary, std::optional<SRC::Bounds> bounds = std::nullopt) {
    return SRC::dualGridAdditions(primary, secondary, 0.3, 0.08, 0.25F, bounds);
}

TEST(VoicedHoleAdmission, HolesBetweenPrimaryWords) {
    EXPECT_TRUE(admitted({word(0, 1), word(2, 3)}, {}).empty());
    EXPECT_TRUE(admitted({word(0, 1)}, {word(2, 2.5)}).empty());  // one word and no bounds: no hole

    // A gap of exactly 0.3 s is a hole; 0.25 s is not.
    EXPECT_EQ(spans(admitted({word(0, 1.0), word(1.3, 2)}, {word(1.1, 1.2)})),
              (std::vector<std::pair<double, double>>{{1.1, 1.2}}));
    EXPECT_TRUE(admitted({word(0, 1.0), word(1.25, 2)}, {word(1.1, 1.2)}).empty());

    // The admissible span keeps 0.08 s from both words, inclusive at its edges.
    const Words primary{word(0, 1.0), word(2.0, 3)};
    EXPECT_EQ(admitted(primary, {word(1.08, 1.92)}).size(), 1U);
    EXPECT_TRUE(admitted(primary, {word(1.07, 1.5)}).empty());
    EXPECT_TRUE(admitted(primary, {word(1.5, 1.95)}).empty());
    EXPECT_EQ(admitted(primary, {word(1.2, 1.4, 0.25F)}).size(), 1U);  // exactly the minimum confidence
    EXPECT_TRUE(admitted(primary, {word(1.2, 1.4, 0.24F)}).empty());

    // The reach of a long word hides the gaps under it.
    EXPECT_EQ(spans(admitted({word(1, 5), word(2, 2.5), word(5.5, 6)}, {word(3, 4), word(5.1, 5.4)})),
              (std::vector<std::pair<double, double>>{{5.1, 5.4}}));
}

TEST(VoicedHoleAdmission, BoundsOpenTheEdges) {
    // No primary words: everything inside bounds of at least one hole, sorted, unchecked.
    const Words loose{word(5, 6, 0.1F), word(1, 3), word(2, 4)};
    EXPECT_EQ(spans(admitted({}, loose, SRC::Bounds{0, 10})),
              (std::vector<std::pair<double, double>>{{1, 3}, {2, 4}, {5, 6}}));
    EXPECT_TRUE(admitted({}, loose, SRC::Bounds{0, 0.2}).empty());
    EXPECT_TRUE(admitted({}, loose).empty());

    // A head hole with no margin at the bounds' start, a tail hole with none at their end.
    const Words primary{word(2.0, 3.0), word(4.0, 5.0)};
    EXPECT_EQ(admitted(primary, {word(0.0, 1.9)}, SRC::Bounds{0, 10}).size(), 1U);
    EXPECT_TRUE(admitted(primary, {word(0.0, 1.95)}, SRC::Bounds{0, 10}).empty());
    EXPECT_EQ(admitted(primary, {word(9.0, 10.0)}, SRC::Bounds{0, 10}).size(), 1U);
    EXPECT_TRUE(admitted(primary, {word(5.05, 6.0)}, SRC::Bounds{0, 10}).empty());
}

TEST(VoicedHoleAdmission, OneWordReadTwiceInAHoleKeepsTheMoreConfident) {
    const Words primary{word(0, 1.0), word(4.0, 5)};
    auto kept = admitted(primary, {word(2.00, 2.40, 0.6F, "a"), word(2.10, 2.50, 0.9F, "b")});
    ASSERT_EQ(kept.size(), 1U);
    EXPECT_EQ(kept[0].word, "b");
    kept = admitted(primary, {word(2.00, 2.40, 0.9F, "a"), word(2.10, 2.50, 0.6F, "b")});
    ASSERT_EQ(kept.size(), 1U);
    EXPECT_EQ(kept[0].word, "a");
    kept = admitted(primary, {word(2.00, 2.40, 0.9F, "a"), word(2.10, 2.50, 0.9F, "b")});
    ASSERT_EQ(kept.size(), 1U);
    EXPECT_EQ(kept[0].word, "a");  // a tie keeps the earlier
    EXPECT_EQ(admitted(primary, {word(2.00, 2.40), word(2.25, 2.65)}).size(), 2U);
}

TEST(VoicedHoleAdmission, CountsAndUnderYieldingTargets) {
    const SRC::RepairTarget target{1.0, 4.0, 2.0, 0, 15};
    EXPECT_EQ(SRC::admittedCount(target, {word(1.0, 2.0), word(3.5, 4.0), word(3.9, 4.1), word(0.5, 1.5)}), 2);

    const Words primary{word(0, 1.0), word(4.0, 5)};
    EXPECT_TRUE(SRC::underYieldingTargets({target}, primary, {word(1.5, 2)}, 0).empty());
    EXPECT_EQ(SRC::underYieldingTargets({target}, primary, {word(1.5, 2)}, 1).size(), 1U);
    EXPECT_TRUE(SRC::underYieldingTargets({target}, primary, {word(1.5, 2), word(2.5, 3)}, 1).empty());
    EXPECT_TRUE(SRC::underYieldingTargets({{1.0, 4.0, 0, 0, 15}}, primary, {}, 1).empty());  // nothing voiced
}

TEST(VoicedHoleAdmission, ClampedSampleRanges) {
    using Range = std::pair<std::int64_t, std::int64_t>;
    EXPECT_EQ(SRC::clampedSampleRange(0.5, 1.0, 100000), (Range{8000, 16000}));
    EXPECT_EQ(SRC::clampedSampleRange(-1, 0.5, 100000), (Range{0, 8000}));
    EXPECT_EQ(SRC::clampedSampleRange(0, 20, 400000), (Range{40000, 280000}));
    EXPECT_EQ(SRC::clampedSampleRange(-1, 20, 160000), (Range{0, 160000}));
    EXPECT_FALSE(SRC::clampedSampleRange(1, 1, 100000));
    EXPECT_FALSE(SRC::clampedSampleRange(std::nan(""), 1, 100000));
    EXPECT_FALSE(SRC::clampedSampleRange(0, HUGE_VAL, 100000));
    EXPECT_FALSE(SRC::clampedSampleRange(7, 9, 100000));  // past the source's end
}

TEST(VoicedHoleAdmission, ResidencyRefusalRawValues) {
    for (auto r : {SRC::ResidencyRefusal::volatileTail, SRC::ResidencyRefusal::windowBeforeSlice,
                   SRC::ResidencyRefusal::windowAfterSlice, SRC::ResidencyRefusal::alreadyAttempted})
        EXPECT_EQ(SRC::residencyRefusal(SRC::rawValue(r)), r);
    EXPECT_FALSE(SRC::residencyRefusal("volatiletail"));
    EXPECT_FALSE(SRC::residencyRefusal(""));
}

TEST(QuietestContextLength, PicksTheQuietestFrameNearTheNominalCut) {
    // 48,000 samples of loud noise-like signal with one silent frame starting 20,480 samples before the end.
    std::vector<float> history(48000);
    for (std::size_t i = 0; i < history.size(); ++i)
        history[i] = 0.3F * static_cast<float>(std::sin(0.37 * static_cast<double>(i)));
    for (std::size_t i = 48000 - 20480; i < 48000 - 20480 + 1280; ++i) history[i] = 0;
    EXPECT_EQ(SRC::quietestContextLength(history, 32000, 32000, 1280), 20480);
    // The quietest is the nominal length itself: keep it.
    EXPECT_FALSE(SRC::quietestContextLength(history, 20480, 2560, 1280));
    // Equally loud everywhere: the shortest candidate.
    const std::vector<float> flat(48000, 0.2F);
    EXPECT_EQ(SRC::quietestContextLength(flat, 32000, 32000, 1280), 1280);
    EXPECT_EQ(SRC::quietestContextLength(flat, 10000, 2000, 1280), 8000);
    // Unusable arguments.
    EXPECT_FALSE(SRC::quietestContextLength(std::vector<float>(1280, 0.1F), 640, 640, 1280));
    EXPECT_FALSE(SRC::quietestContextLength(flat, 0, 32000, 1280));
    EXPECT_FALSE(SRC::quietestContextLength(flat, 32000, 0, 1280));
    EXPECT_FALSE(SRC::quietestContextLength(flat, 32000, 32000, 0));
    EXPECT_FALSE(SRC::quietestContextLength(flat, 60000, 2000, 1280));  // every candidate beyond the history
}

}  // namespace
}  // namespace quillmere
