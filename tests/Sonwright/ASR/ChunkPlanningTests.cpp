#include "Sonwright/ASR/ChunkProcessor.hpp"

#include "Sonwright/support/TransducerTestModels.hpp"

#include <gtest/gtest.h>

using namespace sonwright;
using namespace sonwright::testing;

namespace {

using Plan = std::vector<ChunkStartDecision>;

ChunkProcessor processorOver(std::vector<float> samples) {
    const auto n = static_cast<std::int64_t>(samples.size());
    return ChunkProcessor(std::make_shared<ArrayAudioSampleSource>(std::move(samples)), n, 2.0, 1280, 0);
}

// `frames` frames of speech (distinct tokens), with the listed frames silent.
std::vector<float> speechWithSilence(std::int64_t frames, std::int64_t silentFrom = -1, std::int64_t silentTo = -1) {
    std::vector<std::int64_t> tokens(static_cast<std::size_t>(frames));
    for (std::int64_t f = 0; f < frames; ++f) {
        tokens[static_cast<std::size_t>(f)] = (f >= silentFrom && f < silentTo) ? 0 : 1 + f % 50;
    }
    return speechAudio(tokens);
}

TEST(ChunkPlanning, LayoutAndStride) {
    auto p = processorOver(std::vector<float>(1000, 0.0f));
    EXPECT_EQ(p.chunkLayout(true, AsrModelVersion::v3), (ChunkLayout{238080, 206080, 1280, 0}));
    EXPECT_EQ(p.chunkLayout(false, AsrModelVersion::v2), (ChunkLayout{239360, 207360, 0, 0}));
    ChunkProcessor warm(p.sampleSource(), 1000, 2.0, 1280, 7);
    EXPECT_EQ(warm.chunkLayout(false, AsrModelVersion::v3).warmupPrefixSamples, 8960);
    EXPECT_EQ(warm.chunkLayout(true, AsrModelVersion::v3).warmupPrefixSamples, 0);
    EXPECT_EQ(p.strideSamples(2000), 1280);  // never below one frame
}

TEST(ChunkPlanning, RegularPlan) {
    ChunkProcessor p(std::make_shared<ArrayAudioSampleSource>(std::vector<float>{}), 9600000, 2.0, 1280, 0);
    const auto plan = p.regularChunkStarts(206080);
    ASSERT_EQ(plan.size(), 47u);
    EXPECT_EQ(plan[1], (ChunkStartDecision{206080, false}));
    EXPECT_EQ(plan.back().start, 46 * 206080);
    EXPECT_LT(plan.back().start, 9600000);

    auto shortOne = processorOver(std::vector<float>(207360, 0.0f));
    EXPECT_EQ(shortOne.regularChunkStarts(207360), (Plan{{0, false}}));
    EXPECT_EQ(shortOne.silenceAlignedChunkStarts(239360, 207360, true), (Plan{{0, false}}));
    EXPECT_EQ(shortOne.regularChunkStarts(0), (Plan{{0, false}}));
}

TEST(ChunkPlanning, SilenceAlignedStarts) {
    // Pure digital silence: every candidate is silent, so the first one after the previous start wins.
    auto silent = processorOver(std::vector<float>(400000, 0.0f));
    EXPECT_EQ(silent.silenceAlignedChunkStarts(239360, 207360, false)[1], (ChunkStartDecision{112 * 1280, false}));

    // Speech everywhere: no quiet boundary, so the grid point stands.
    auto speech = processorOver(speechWithSilence(320));
    EXPECT_EQ(speech.silenceAlignedChunkStarts(239360, 207360, false)[1], (ChunkStartDecision{207360, false}));

    // A pause of three frames before the grid point takes the start.
    auto paused = processorOver(speechWithSilence(400, 149, 152));
    EXPECT_EQ(paused.silenceAlignedChunkStarts(239360, 207360, false)[1], (ChunkStartDecision{150 * 1280, false}));
    // Speech follows within 200 ms so a warm-up is wanted, but with speech at both the grid
    // point and the chunk's far end the grid point is kept instead, without a warm-up.
    EXPECT_EQ(paused.silenceAlignedChunkStarts(239360, 207360, true)[1], (ChunkStartDecision{207360, false}));
    // Near the end of the recording that test cannot be made, and the warm-up stands.
    auto pausedNearEnd = processorOver(speechWithSilence(320, 149, 152));
    EXPECT_EQ(pausedNearEnd.silenceAlignedChunkStarts(239360, 207360, true)[1], (ChunkStartDecision{150 * 1280, true}));
    // A long pause gives a start without warm-up: the next 200 ms are quiet.
    auto longPause = processorOver(speechWithSilence(320, 140, 170));
    EXPECT_EQ(longPause.silenceAlignedChunkStarts(239360, 207360, true)[1], (ChunkStartDecision{141 * 1280, false}));
}

TEST(ChunkPlanning, WarmupTestAndSpeechEnd) {
    auto p = processorOver(speechWithSilence(100, 20, 60));
    EXPECT_TRUE(p.shouldUseWarmupPrefix(10 * 1280));
    EXPECT_FALSE(p.shouldUseWarmupPrefix(20 * 1280));
    EXPECT_TRUE(p.shouldUseWarmupPrefix(60 * 1280 - 3000));  // speech within 200 ms
    EXPECT_TRUE(p.shouldUseWarmupPrefix(100 * 1280 - 100));  // the recording ends first

    auto trailing = processorOver(speechWithSilence(100, 60, 100));
    EXPECT_EQ(trailing.speechEndSamples(), 60 * 1280);
    auto silent = processorOver(std::vector<float>(5000, 0.0f));
    EXPECT_EQ(silent.speechEndSamples(), 5000);
    EXPECT_NEAR(p.boundaryEnergyScore(0, 1280), amplitudeForToken(1) * amplitudeForToken(1), 1e-8);
    EXPECT_EQ(p.boundaryEnergyScore(30 * 1280, 1280), 0.0f);
}

class FailingSource final : public AudioSampleSource {
public:
    std::ptrdiff_t sampleCount() const override { return 1000000; }
    void copySamples(float*, std::ptrdiff_t, std::ptrdiff_t) const override { throw std::runtime_error("disk gone"); }
};

TEST(ChunkPlanning, ReadFailuresEndThePlan) {
    ChunkProcessor p(std::make_shared<FailingSource>(), 1000000, 2.0, 1280, 0);
    EXPECT_THROW(p.silenceAlignedChunkStarts(239360, 207360, true), std::runtime_error);
    EXPECT_THROW(p.speechEndSamples(), std::runtime_error);
    EXPECT_EQ(p.regularChunkStarts(207360).size(), 5u);  // reads nothing
}

}  // namespace
