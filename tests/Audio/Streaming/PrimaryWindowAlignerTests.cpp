#include "Audio/Streaming/PrimaryWindowAligner.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quillmere {
namespace {

constexpr std::int64_t kFrame = 1280;
constexpr std::int64_t kWindow = 239360;
constexpr std::int64_t kNominal = 151040;

// A loud window with a quiet frame at `quietFrame` (a stride in frames), or none.
std::vector<float> windowWithQuietFrameAt(std::optional<std::int64_t> quietFrame) {
    std::vector<float> samples(kWindow, 0.5F);
    if (quietFrame) std::fill_n(samples.begin() + *quietFrame * kFrame, kFrame, 0.01F);
    return samples;
}

std::int64_t align(const std::vector<float>& buffer, const std::vector<float>* probabilities,
                   std::int64_t search = 32000, std::int64_t minOverlap = 43520, std::int64_t nominal = kNominal) {
    return PrimaryWindowAligner::alignedStride(buffer, nominal, search, minOverlap, kFrame, probabilities, 4096, 0,
                                               0.15F);
}

TEST(PrimaryWindowAligner, degenerateArgumentsKeepTheNominalStride) {
    const auto buffer = windowWithQuietFrameAt(100);
    EXPECT_EQ(align(std::vector<float>(kFrame, 0.0F), nullptr), kNominal);  // no more than one frame
    EXPECT_EQ(align(buffer, nullptr, 0), kNominal);
    EXPECT_EQ(align(buffer, nullptr, 32000, 43520, 0), 0);
    EXPECT_EQ(align(buffer, nullptr, 32000, kWindow), kNominal);  // the overlap leaves no candidate
}

TEST(PrimaryWindowAligner, withoutVoiceActivityTheQuietestFrameWins) {
    const std::vector<float> empty;
    EXPECT_EQ(align(windowWithQuietFrameAt(100), nullptr), 100 * kFrame);
    EXPECT_EQ(align(windowWithQuietFrameAt(140), &empty), 140 * kFrame);
    // Digital silence everywhere: the earliest candidate (93 frames).
    EXPECT_EQ(align(std::vector<float>(kWindow, 0.0F), nullptr), 93 * kFrame);
}

TEST(PrimaryWindowAligner, theLongestValleyThenTheLowestMeanDecidesAndTheQuietestFrameInsideIt) {
    // Chunk probabilities by candidate boundary: chunk k = stride / 4096.
    auto probabilitiesWith = [](std::vector<std::pair<std::int64_t, float>> lows) {
        std::vector<float> p(60, 0.9F);
        for (auto [chunk, value] : lows) p[static_cast<std::size_t>(chunk)] = value;
        return p;
    };
    const auto buffer = windowWithQuietFrameAt(std::nullopt);
    // Chunks 31 and 33 each hold three candidate boundaries (a chunk is 3.2 frames): the lower mean
    // wins, the earlier one on a tie; chunks 31 and 32 together (six) beat chunk 40 (four) whatever
    // its mean.
    {
        const auto p = probabilitiesWith({{31, 0.05F}, {33, 0.02F}});
        EXPECT_EQ(align(buffer, &p) / 4096, 33);
    }
    {
        const auto p = probabilitiesWith({{31, 0.02F}, {33, 0.05F}});
        EXPECT_EQ(align(buffer, &p) / 4096, 31);
    }
    {
        const auto p = probabilitiesWith({{31, 0.05F}, {33, 0.05F}});
        EXPECT_EQ(align(buffer, &p) / 4096, 31);
    }
    {
        const auto p = probabilitiesWith({{31, 0.05F}, {32, 0.05F}, {40, 0.01F}});
        EXPECT_EQ(align(buffer, &p) / 4096, 31);
    }
    // Inside the valley the quietest frame, not the first.
    {
        auto quiet = windowWithQuietFrameAt(126);  // chunks 39 and 40 hold frames 125 to 131
        const auto p = probabilitiesWith({{39, 0.05F}, {40, 0.05F}});
        EXPECT_EQ(align(quiet, &p), 126 * kFrame);
    }
}

TEST(PrimaryWindowAligner, theThresholdAdaptsToTheLowestProbabilityOfTheCall) {
    EXPECT_FLOAT_EQ(PrimaryWindowAligner::adaptedThreshold(0.15F, {0.30F, 0.9F}), 0.38F);
    EXPECT_FLOAT_EQ(PrimaryWindowAligner::adaptedThreshold(0.15F, {0.34F}), 0.40F);
    EXPECT_FLOAT_EQ(PrimaryWindowAligner::adaptedThreshold(0.15F, {0.35F}), 0.15F);
    EXPECT_FLOAT_EQ(PrimaryWindowAligner::adaptedThreshold(0.15F, {0.10F}), 0.15F);
    // A boundary beyond the recorded chunks counts as speech: with all-speech chunks the quietest
    // frame decides.
    const std::vector<float> few{0.0F};
    EXPECT_EQ(align(windowWithQuietFrameAt(120), &few), 120 * kFrame);
}

TEST(PrimaryWindowAligner, valleysAreMaximalRunsBelowTheThreshold) {
    const auto found = PrimaryWindowAligner::valleys({0.1F, 0.1F, 0.2F, 0.15F, 0.0F, NAN, 0.05F}, 0.15F);
    ASSERT_EQ(found.size(), 3U);
    EXPECT_EQ(found[0], (PrimaryWindowAligner::Valley{0, 1, 0.1F, 0.1F}));
    EXPECT_EQ(found[1].startIndex, 4);
    EXPECT_EQ(found[2].startIndex, 6);
    EXPECT_EQ(found[2].endIndex, 6);
}

}  // namespace
}  // namespace quillmere
