#include "Audio/TokenFilters/ChannelLevelMeasures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace quillmere {
namespace {

using M = ChannelLevelMeasures;

TEST(ChannelLevelMeasuresTest, ChunkLevelsCoverWholeChunksOnly) {
    for (const auto& [count, chunks] :
         {std::pair{4095, 0}, std::pair{4096, 1}, std::pair{8191, 1}, std::pair{8192, 2}}) {
        const std::vector<float> samples(static_cast<std::size_t>(count), 0.25f);
        EXPECT_EQ(M::computeChunkRMSDb(samples).size(), static_cast<std::size_t>(chunks)) << count;
        EXPECT_EQ(M::computeChunkPeakDb(samples).size(), static_cast<std::size_t>(chunks)) << count;
    }
}

TEST(ChannelLevelMeasuresTest, SilenceFloorsAndHalfScaleLevels) {
    std::vector<float> samples(4096 * 3, 0.0f);
    std::fill(samples.begin() + 4096, samples.begin() + 8192, 0.5f);
    // The third chunk: one loud sample among quiet ones tells peak from RMS.
    samples[8192 + 100] = -1.0f;
    const auto rms = M::computeChunkRMSDb(samples);
    const auto peak = M::computeChunkPeakDb(samples);
    ASSERT_EQ(rms.size(), 3u);
    EXPECT_NEAR(rms[0], -200.0f, 1e-3);
    EXPECT_NEAR(peak[0], -200.0f, 1e-3);
    EXPECT_NEAR(rms[1], -6.0206f, 1e-3);
    EXPECT_NEAR(peak[1], -6.0206f, 1e-3);
    EXPECT_NEAR(peak[2], 0.0f, 1e-6);
    EXPECT_NEAR(rms[2], 20.0 * std::log10(std::sqrt(1.0 / 4096.0)), 1e-3);
}

TEST(ChannelLevelMeasuresTest, SourceFormsReadTheFirstSamplesInPlace) {
    std::vector<float> samples(8192, 0.5f);
    std::fill(samples.begin() + 4096, samples.end(), 0.0f);
    const InMemoryChannelAudio source(samples);
    EXPECT_EQ(M::computeChunkRMSDb(source, 4096), M::computeChunkRMSDb(std::span<const float>(samples).first(4096)));
    EXPECT_EQ(M::computeChunkPeakDb(source, 100000).size(), 2u);  // capped at what the source holds
    EXPECT_EQ(M::computeEnergyEnvelope(source, 1601).size(), 2u);
}

TEST(ChannelLevelMeasuresTest, EnergyEnvelopeBinsAreMeanSquaresWithAPartialLastBin) {
    EXPECT_TRUE(M::computeEnergyEnvelope(std::vector<float>{}).empty());
    std::vector<float> samples(1601, 0.5f);
    samples.back() = 0.1f;
    const auto envelope = M::computeEnergyEnvelope(samples);
    ASSERT_EQ(envelope.size(), 2u);
    EXPECT_FLOAT_EQ(envelope[0], 0.25f);
    EXPECT_FLOAT_EQ(envelope[1], 0.01f);
}

TEST(ChannelLevelMeasuresTest, SpanLevelsWeightBinsByOverlap) {
    const std::vector<float> envelope{0.01f, 0.04f};  // -20 dBFS, then about -14 dBFS
    const auto db = [](double power) { return static_cast<float>(20.0 * std::log10(std::sqrt(power))); };
    struct Case {
        double start, end;
        std::optional<float> expected;
    };
    const Case cases[] = {
        {0.05, 0.15, db((0.05 * 0.01 + 0.05 * 0.04) / 0.1)},  // half of each bin
        {-0.5, 0.05, db(0.01)},                               // only the first 0.05 s count
        {0.15, 9.0, db(0.04)},                                // the last bin up to its end
        {0.2, 0.3, std::nullopt},                             // starts where the envelope ends
        {0.1, 0.1, std::nullopt},                             // empty span
        {0.1, 0.05, std::nullopt},                            // inverted span
        {std::numeric_limits<double>::quiet_NaN(), 0.1, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto level = M::rmsDbfs(envelope, c.start, c.end);
        ASSERT_EQ(level.has_value(), c.expected.has_value()) << c.start << "–" << c.end;
        if (level) {
            EXPECT_NEAR(*level, *c.expected, 1e-4) << c.start << "–" << c.end;
        }
    }
    EXPECT_EQ(M::rmsDbfs({}, 0.0, 1.0), std::nullopt);
    EXPECT_EQ(M::rmsDbfs({0.0f, 0.0f}, 0.0, 0.2), -80.0f);
}

TEST(ChannelLevelMeasuresTest, WindowPeakLooksWithinTheHangoverAndTheArray) {
    std::vector<float> probs{0.9f, 0.1f, 0.3f, 0.2f, 0.4f, 0.1f, 0.6f};
    EXPECT_FLOAT_EQ(M::vadPeakInWindow(5, 5, probs, 3), 0.6f);  // indices 2...6
    EXPECT_FLOAT_EQ(M::vadPeakInWindow(4, 4, probs, 1), 0.4f);  // indices 3...5
    EXPECT_FLOAT_EQ(M::vadPeakInWindow(1, 1, probs, 1), 0.9f);  // index 0 is reached
    EXPECT_FLOAT_EQ(M::vadPeakInWindow(9, 9, probs, 0), 0.0f);  // past the end
    EXPECT_FLOAT_EQ(M::vadPeakInWindow(0, 0, {}, 3), 0.0f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FLOAT_EQ(M::vadPeakInWindow(0, 1, {nan, nan}, 0), 0.0f);
}

}  // namespace
}  // namespace quillmere
