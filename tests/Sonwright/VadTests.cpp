#include "Sonwright/VAD/VadManager.hpp"

#include "Sonwright/Shared/Download/HFClient.hpp"
#include "Sonwright/Shared/Download/ModelHub.hpp"
#include "Sonwright/Shared/ModelNames.hpp"

#include "Sonwright/support/LogCapture.hpp"
#include "Sonwright/support/ScriptedVadModel.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

using namespace sonwright;
using Range = VadManager::SampleRange;

namespace {

const VadSegmentationConfig kDefaults = VadSegmentationConfig::defaultConfig();

VadSegmentationConfig with(double minSpeech, double minSilence, double maxSpeech, double padding,
                           std::optional<float> negative = std::nullopt) {
    return VadSegmentationConfig(minSpeech, minSilence, maxSpeech, padding, 0.3f, negative, 0.15f, 0.098, true);
}

TEST(VadTypes, DefaultsAndThresholdPair) {
    const auto& d = kDefaults;
    EXPECT_EQ(d.minSpeechDuration, 0.15);
    EXPECT_EQ(d.minSilenceDuration, 0.75);
    EXPECT_EQ(d.maxSpeechDuration, 14.0);
    EXPECT_EQ(d.speechPadding, 0.1);
    EXPECT_EQ(d.silenceThresholdForSplit, 0.3f);
    EXPECT_EQ(d.negativeThreshold, std::nullopt);
    EXPECT_EQ(d.negativeThresholdOffset, 0.15f);
    EXPECT_EQ(d.minSilenceAtMaxSpeech, 0.098);
    EXPECT_TRUE(d.useMaxPossibleSilenceAtMaxSpeech);
    EXPECT_EQ(VadConfig::defaultConfig().defaultThreshold, 0.85f);
    EXPECT_EQ(VadConfig::defaultConfig().computeUnits, quillmere::runtime::ComputeUnits::cpuAndNeuralEngine);

    EXPECT_FLOAT_EQ(d.effectiveNegativeThreshold(0.85f), 0.70f);
    EXPECT_FLOAT_EQ(d.effectiveNegativeThreshold(0.1f), 0.01f);
    EXPECT_FLOAT_EQ(d.effectiveNegativeThreshold(std::nanf("")), 0.01f);
    EXPECT_FLOAT_EQ(d.effectivePositiveThreshold(0.85f), 0.85f);
    const auto explicitHigh = with(0.15, 0.75, 14, 0.1, 0.9f);
    EXPECT_FLOAT_EQ(explicitHigh.effectivePositiveThreshold(0.85f), 1.0f);
    EXPECT_FLOAT_EQ(explicitHigh.effectiveNegativeThreshold(0.85f), 0.9f);

    const VadState state = VadState::initial();
    EXPECT_EQ(state.hiddenState, std::vector<float>(128, 0.0f));
    EXPECT_EQ(state.cellState, std::vector<float>(128, 0.0f));
    EXPECT_EQ(state.context, std::vector<float>(64, 0.0f));
    EXPECT_EQ(VadStreamState::initial().modelState, state);
    EXPECT_FALSE(VadStreamState::initial().triggered);
}

TEST(VadTypes, SegmentationRangesAreEnforced) {
    const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
    EXPECT_THROW(with(0.15, 0.75, 0, 0.1), std::invalid_argument);
    EXPECT_THROW(with(0.15, 0.75, nan, 0.1), std::invalid_argument);
    EXPECT_THROW(with(-0.01, 0.75, 14, 0.1), std::invalid_argument);
    EXPECT_THROW(with(0.15, nan, 14, 0.1), std::invalid_argument);
    EXPECT_THROW(with(0.15, 0.75, 14, -1), std::invalid_argument);
    EXPECT_THROW(with(0.15, 0.75, 14, 0.1, 1.5f), std::invalid_argument);
    EXPECT_THROW(with(0.15, 0.75, 14, 0.1, std::nanf("")), std::invalid_argument);
    EXPECT_THROW(VadSegmentationConfig(0.15, 0.75, 14, 0.1, 1.1f, std::nullopt, 0.15f, 0.098, true),
                 std::invalid_argument);
    EXPECT_NO_THROW(with(0.15, 0.75, inf, 0.1));
}

TEST(VadTypes, SegmentSampleConversionsTruncateEachEnd) {
    VadSegment segment{0.00003, 0.00009};
    EXPECT_EQ(segment.startSample(16000), 0);
    EXPECT_EQ(segment.endSample(16000), 1);
    EXPECT_EQ(segment.sampleCount(16000), 1);
    EXPECT_DOUBLE_EQ(VadSegment({0.5, 1.25}).duration(), 0.75);
    EXPECT_THROW(VadSegment({std::nan(""), 1}).startSample(16000), std::domain_error);
    EXPECT_THROW(VadSegment({0, 1e300}).endSample(16000), std::domain_error);
}

TEST(VadTypes, ErrorDescriptions) {
    EXPECT_STREQ(VadError::notInitialized().what(), "VAD system not initialized");
    EXPECT_STREQ(VadError::modelLoadingFailed().what(), "Failed to load VAD model");
    EXPECT_STREQ(VadError::modelProcessingFailed("x").what(), "Model processing failed: x");
}

TEST(VadSegmentation, RegionRules) {
    struct Case {
        const char* what;
        std::vector<float> probabilities;
        std::int64_t length;
        VadSegmentationConfig config;
        std::vector<Range> expected;
    };
    const std::vector<float> oneWord{0.1f, 0.9f, 0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f};
    std::vector<float> twoRegions(11, 0.1f);
    for (int i : {1, 2, 3, 5, 6, 7, 8, 9}) twoRegions[i] = 0.9f;
    std::vector<float> withQuietGap(9, 0.9f);
    withQuietGap[3] = 0.2f;
    const Case cases[] = {
        {"closed after 12288 silent samples", oneWord, 36864, kDefaults, {{2496, 17984}}},
        {"still open at the end",
         std::vector<float>(oneWord.begin(), oneWord.begin() + 7),
         28672,
         kDefaults,
         {{2496, 28672}}},
        {"one voiced chunk is long enough", {0.9f, 0.1f, 0.1f, 0.1f, 0.1f}, 20480, kDefaults, {{0, 5696}}},
        {"one voiced chunk is too short for 0.3 s",
         {0.9f, 0.1f, 0.1f, 0.1f, 0.1f},
         20480,
         with(0.3, 0.75, 14, 0.1),
         {}},
        {"close regions share the padding", twoRegions, 45056, with(0.15, 0, 14, 0.3), {{0, 18432}, {18432, 45056}}},
        {"hard cuts at the maximum",
         std::vector<float>(8, 0.9f),
         32768,
         with(0.15, 0.75, 1.0, 0.1),
         {{0, 13888}, {14784, 30272}}},
        {"cut at a quiet silence, then the region goes on",
         withQuietGap,
         36864,
         with(0.15, 0.75, 2.0, 0.1),
         {{0, 13888}, {14784, 36864}}},
        {"nothing voiced", {0.1f, 0.5f, 0.84f}, 12288, kDefaults, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VadManager::detectSpeechSampleRanges(c.probabilities, c.length, 0.85f, c.config), c.expected)
            << c.what;
    }
    EXPECT_TRUE(VadManager::detectSpeechSampleRanges({}, 100, 0.85f, kDefaults).empty());
}

TEST(VadSegmentation, SegmentsFromResults) {
    VadManager manager(VadConfig{}, std::shared_ptr<const quillmere::runtime::Model>());
    auto results = [](std::vector<float> ps) {
        std::vector<VadResult> r;
        for (float p : ps) r.push_back(VadResult{p, false, 0, VadState::initial()});
        return r;
    };
    EXPECT_TRUE(manager.segmentSpeech(std::vector<VadResult>{}, 100, kDefaults).empty());
    EXPECT_TRUE(manager.segmentSpeech(results({0.9f}), 0, kDefaults).empty());
    auto segments =
        manager.segmentSpeech(results({0.1f, 0.9f, 0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f}), 36864, kDefaults);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_DOUBLE_EQ(segments[0].startTime, 0.156);
    EXPECT_DOUBLE_EQ(segments[0].endTime, 1.124);
    // An explicit silence threshold of 0.5 makes 0.65 the speech threshold.
    auto lowered =
        manager.segmentSpeech(results({0.7f, 0.7f, 0.1f, 0.1f, 0.1f, 0.1f}), 24576, with(0.15, 0.75, 14, 0.1, 0.5f));
    EXPECT_EQ(lowered.size(), 1u);
}

class VadManagerTest : public ::testing::Test {
protected:
    quillmere::testing::TempDir dir;
    std::shared_ptr<const quillmere::runtime::Model> model =
        sonwright::testing::scriptedVadModel(dir / "scripted.mlmodelc");
    VadManager manager{VadConfig{}, model};

    static std::vector<float> chunkOf(float p, std::size_t n = 4096) { return std::vector<float>(n, p); }
};

TEST_F(VadManagerTest, ChunksAreNormalisedAndCarryContext) {
    std::vector<float> ramp(5000);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = 0.001f * static_cast<float>(i);

    auto shortChunk = manager.processChunk(std::span(ramp).first(100));
    EXPECT_EQ(shortChunk.outputState.context, std::vector<float>(64, ramp[99]));
    auto empty = manager.processChunk({});
    EXPECT_EQ(empty.probability, 0.0f);
    EXPECT_EQ(empty.outputState.context, std::vector<float>(64, 0.0f));
    auto longChunk = manager.processChunk(ramp);
    EXPECT_EQ(longChunk.outputState.context, std::vector<float>(ramp.begin() + 4032, ramp.begin() + 4096));

    // Three chunks of 4096, 4096 and 1808 samples, each given the state before it.
    std::vector<float> samples(10000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i);
    auto results = manager.processAudioSamples(samples);
    ASSERT_EQ(results.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(results[k].probability, samples[k * 4096]);
        EXPECT_EQ(results[k].outputState.hiddenState, std::vector<float>(128, static_cast<float>(k + 1)));
        const std::vector<float> contextGiven(results[k].outputState.cellState.begin(),
                                              results[k].outputState.cellState.begin() + 64);
        EXPECT_EQ(contextGiven, k == 0 ? std::vector<float>(64, 0.0f) : results[k - 1].outputState.context);
    }
    EXPECT_EQ(results[2].outputState.context, std::vector<float>(64, 9999.0f));
    EXPECT_TRUE(manager.processAudioSamples({}).empty());

    EXPECT_TRUE(manager.processChunk(chunkOf(0.85f)).isVoiceActive);
    EXPECT_FALSE(manager.processChunk(chunkOf(0.849f)).isVoiceActive);
}

TEST_F(VadManagerTest, OutputsAreFoundByNameInAnyLetterCase) {
    auto loose = sonwright::testing::scriptedVadModel(
        dir / "loose.mlmodelc", {"Result_VAD_Output", "Model_New_Hidden_State_0", "NEW_CELL_STATE"});
    EXPECT_EQ(VadManager(VadConfig{}, loose).processChunk(chunkOf(0.6f)).probability, 0.25f);
    auto both = sonwright::testing::scriptedVadModel(
        dir / "both.mlmodelc", {"Result_VAD_Output", "vad_output", "new_hidden_state", "new_cell_state"});
    EXPECT_EQ(VadManager(VadConfig{}, both).processChunk(chunkOf(0.6f)).probability, 0.6f);

    sonwright::testing::LogCapture logs;
    auto noCell = sonwright::testing::scriptedVadModel(dir / "nocell.mlmodelc", {"vad_output", "new_hidden_state"});
    try {
        VadManager(VadConfig{}, noCell).processChunk(chunkOf(0.6f));
        FAIL();
    } catch (const VadError& e) {
        EXPECT_EQ(e.kind(), VadError::Kind::modelProcessingFailed);
        EXPECT_EQ(e.message(), "Model processing failed: No new cell state output");
    }
    EXPECT_EQ(logs.countContaining("No new cell state output found"), 1u);

    VadManager empty(VadConfig{}, std::shared_ptr<const quillmere::runtime::Model>());
    EXPECT_FALSE(empty.isAvailable());
    try {
        empty.processChunk(chunkOf(0.5f));
        FAIL();
    } catch (const VadError& e) {
        EXPECT_STREQ(e.what(), "VAD system not initialized");
    }
}

// Runs chunks of the given probabilities through the stream and collects the events.
struct StreamRun {
    std::vector<std::optional<VadStreamEvent>> events;
    VadStreamState state = VadStreamState::initial();
};

StreamRun stream(VadManager& manager, const std::vector<float>& probabilities,
                 const VadSegmentationConfig& config = kDefaults) {
    StreamRun run;
    for (float p : probabilities) {
        auto result = manager.processStreamingChunk(std::vector<float>(4096, p), run.state, config);
        run.events.push_back(result.event);
        run.state = result.state;
    }
    return run;
}

TEST_F(VadManagerTest, StreamingEventsWithHysteresisAndHangover) {
    using Kind = VadStreamEvent::Kind;
    auto start = stream(manager, {0.1f, 0.1f, 0.1f, 0.9f});
    ASSERT_TRUE(start.events[3]);
    EXPECT_EQ(*start.events[3], (VadStreamEvent{Kind::speechStart, 10688, std::nullopt}));
    EXPECT_FALSE(start.events[0] || start.events[1] || start.events[2]);
    EXPECT_EQ(stream(manager, {0.9f}).events[0]->sampleIndex, 0);  // not -1600

    std::vector<float> speech(10, 0.9f);
    speech.insert(speech.end(), 4, 0.1f);  // chunks 10 to 13
    auto end = stream(manager, speech);
    EXPECT_EQ(*end.events[13], (VadStreamEvent{Kind::speechEnd, 42560, std::nullopt}));
    EXPECT_FALSE(end.events[10] || end.events[11] || end.events[12]);
    EXPECT_FALSE(end.state.triggered);

    auto between = speech;
    between[12] = 0.8f;  // neither speech nor silence: the silent run goes on
    auto kept = stream(manager, std::vector<float>(between.begin(), between.begin() + 13));
    EXPECT_EQ(kept.state.tempEndSample, 45056);
    EXPECT_EQ(stream(manager, between).events[13]->sampleIndex, 42560);

    auto resumed = speech;
    resumed[12] = 0.9f;
    resumed.insert(resumed.end(), {0.1f, 0.1f, 0.1f});  // chunks 14 to 16
    auto again = stream(manager, resumed);
    for (int i = 10; i < 16; ++i) EXPECT_FALSE(again.events[static_cast<std::size_t>(i)]) << i;
    EXPECT_EQ(again.events[16]->kind, Kind::speechEnd);
    EXPECT_EQ(again.events[16]->sampleIndex, 57344 + 1600 - 4096);

    // At the speech threshold is speech; at the silence threshold is not yet silence.
    const float negative = kDefaults.effectiveNegativeThreshold(0.85f);
    auto edges = stream(manager, {0.85f, negative, negative, negative, negative});
    EXPECT_TRUE(edges.events[0]);
    EXPECT_FALSE(edges.state.tempEndSample);
    EXPECT_TRUE(edges.state.triggered);

    // An explicit silence threshold of 0.5 makes 0.65 the speech threshold.
    EXPECT_TRUE(stream(manager, {0.66f}, with(0.15, 0.75, 14, 0.1, 0.5f)).events[0]);
}

TEST_F(VadManagerTest, StreamingTimesShortChunksAndFailures) {
    VadStreamState state = VadStreamState::initial();
    for (int i = 0; i < 3; ++i) state = manager.processStreamingChunk(chunkOf(0.1f), state, kDefaults).state;
    auto seconds = manager.processStreamingChunk(chunkOf(0.9f), state, kDefaults, true, 1);
    EXPECT_EQ(seconds.event->time, 0.7);
    EXPECT_EQ(manager.processStreamingChunk(chunkOf(0.9f), state, kDefaults, true, 3).event->time, 0.668);

    auto shortChunk = manager.processStreamingChunk(chunkOf(0.1f, 1000), seconds.state, kDefaults);
    EXPECT_EQ(shortChunk.state.processedSamples, 4 * 4096 + 1000);
    EXPECT_EQ(manager.makeStreamState(), VadStreamState::initial());

    VadManager empty(VadConfig{}, std::shared_ptr<const quillmere::runtime::Model>());
    EXPECT_THROW(empty.processStreamingChunk(chunkOf(0.9f), state, kDefaults), VadError);
}

TEST(VadManagerLoading, LoadsFromTheModelsFolderAndKeepsItOffline) {
    quillmere::testing::TempDir dir;
    sonwright::testing::LogCapture logs;
    struct Offline {
        Offline() { ModelHub::setOfflineMode(true); }
        ~Offline() { ModelHub::setOfflineMode(false); }
    } offline;
    const auto folder = dir / "Models" / "silero-vad" / ModelNames::VAD::sileroVadFile;
    try {
        VadManager manager(VadConfig{}, dir.path());
        FAIL();
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.kind(), DownloadError::Kind::modelMissing);
    }

    sonwright::testing::scriptedVadModel(folder);
    VadManager loaded(VadConfig{}, dir.path());
    EXPECT_TRUE(loaded.isAvailable());
    EXPECT_EQ(logs.countContaining("Found silero-vad locally, no download needed"), 1u);
    EXPECT_EQ(logs.countContaining("VAD model loaded successfully"), 1u);
    EXPECT_EQ(logs.countContaining("VAD system initialized in "), 1u);

    // A damaged model is not purged while offline.
    std::ofstream(folder / "model.gguf", std::ios::trunc) << "not a model";
    EXPECT_ANY_THROW(VadManager(VadConfig{}, dir.path()));
    EXPECT_EQ(logs.countContaining("Offline mode: load failed and re-download blocked. Model at"), 1u);
    EXPECT_TRUE(std::filesystem::exists(folder / "model.gguf"));
}

}  // namespace
