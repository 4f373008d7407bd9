#include "Audio/PostStop/DualExtractStage.hpp"
#include "Audio/PostStop/ReflectionPad.hpp"
#include "Core/Cancellation.hpp"
#include "PostStopTestSupport.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace quillmere {
namespace {

using testing::joined;
using testing::silence;
using testing::tone;

class DualExtractStageTests : public ::testing::Test {
protected:
    DualExtractStage run(const std::vector<float>& mic, const std::vector<float>& system, bool singleSpeaker = false) {
        DualExtractStage::Input input;
        input.workerName = "W";
        input.micWavURL = testing::writeWav(dir / "mic.wav", mic);
        input.systemWavURL = testing::writeWav(dir / "system.wav", system);
        input.micSingleSpeakerMode = singleSpeaker;
        return DualExtractStage::run(input, services, {});
    }

    testing::ScopedEnv pad{"QUILLMERE_DISABLE_WAV_PAD", std::nullopt};
    testing::TempDir dir;
    testing::PostStopLog log;
    testing::FakeServices fakes;
    PostStopServices services = fakes.make();
};

TEST_F(DualExtractStageTests, BothChannelsAreLoadedPaddedMeasuredAndExtracted) {
    const auto stage = run(joined({tone(1.0), silence(0.5)}), tone(2.0));
    EXPECT_DOUBLE_EQ(stage.micDuration, 1.5);
    EXPECT_DOUBLE_EQ(stage.systemDuration, 2.0);
    EXPECT_EQ(stage.systemDiarSource->count(), 32000 + 160000);
    EXPECT_EQ(stage.micDiarSource->count(), 24000 + 160000);
    EXPECT_EQ(stage.micEnergyEnvelope.size(), 15U);
    EXPECT_EQ(stage.systemEnergyEnvelope.size(), 20U);  // the pad is not measured
    EXPECT_TRUE(stage.micChunkResult && stage.systemChunkResult);
    EXPECT_EQ(fakes.transcriptions, 2);
    EXPECT_EQ(stage.micAsrResult.text, "batch");
    EXPECT_EQ(fakes.vad->calls, 2);
    EXPECT_EQ(stage.micVadProbabilities.size(), 6U);  // 24000 samples in 4096-sample chunks
    EXPECT_FALSE(stage.micChunkRMSDb.empty());
    EXPECT_FALSE(stage.micChunkPeakDb.empty());
    EXPECT_FALSE(stage.systemChunkRMSDb.empty());
    // The padded end mirrors the recording.
    const auto tail = stage.systemDiarSource->window(32000, 32003);
    const auto before = stage.systemDiarSource->window(31996, 31999);
    EXPECT_EQ(tail, (std::vector<float>{before[2], before[1], before[0]}));
    EXPECT_EQ(log.count("[W] Audio loaded: mic=24000 (1.5s), sys=32000 (2.0s)"), 1U);
    EXPECT_EQ(log.count("[W] Energy envelopes: 15+20 bins in "), 1U);
    EXPECT_EQ(log.count("[W] Parallel processing done: "), 1U);
}

TEST_F(DualExtractStageTests, AnEmptyPadSwitchTurnsThePadOff) {
    testing::ScopedEnv off("QUILLMERE_DISABLE_WAV_PAD", "");
    const auto stage = run(tone(1.0), tone(2.0));
    EXPECT_EQ(stage.systemDiarSource->count(), 32000);
    EXPECT_EQ(stage.micDiarSource->count(), 16000);
}

TEST_F(DualExtractStageTests, ASilentMicrophoneSkipsItsWorkAndTheSystemLevels) {
    // An RMS of exactly 0.001 is silent: the test is strictly above.
    const auto stage = run(std::vector<float>(16000, 0.001F), tone(2.0));
    EXPECT_FALSE(stage.micChunkResult.has_value());
    EXPECT_TRUE(stage.systemChunkResult.has_value());
    EXPECT_TRUE(stage.micChunkRMSDb.empty());
    EXPECT_TRUE(stage.micChunkPeakDb.empty());
    EXPECT_TRUE(stage.systemChunkRMSDb.empty());
    EXPECT_TRUE(stage.micVadProbabilities.empty());
    EXPECT_EQ(stage.micAsrResult.text, "");
    EXPECT_EQ(log.count("  - Mic track silent (RMS \u2264 0.001), skipping diarization"), 1U);
    EXPECT_EQ(log.count("System track silent"), 0U);
}

TEST_F(DualExtractStageTests, SingleSpeakerModeSkipsOnlyTheMicrophoneChunks) {
    const auto stage = run(tone(1.0), tone(1.0), true);
    EXPECT_FALSE(stage.micChunkResult.has_value());
    EXPECT_EQ(stage.micAsrResult.text, "batch");
    EXPECT_FALSE(stage.micVadProbabilities.empty());
    EXPECT_FALSE(stage.micChunkRMSDb.empty());
}

TEST_F(DualExtractStageTests, AFailureCancelsAndWaitsForTheTasksStillRunning) {
    std::atomic<bool> systemSawStop{false};
    std::atomic<bool> systemEnded{false};
    services.transcribeFile = [&](const sonwright::AsrModels&, const sonwright::ASRConfig&, std::int64_t,
                                  const std::filesystem::path& url,
                                  const std::stop_token& stop) -> sonwright::ASRResult {
        if (url.filename() == "mic.wav") throw std::runtime_error("mic recognizer broke");
        while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        systemSawStop = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        systemEnded = true;
        throw CancellationError();
    };
    try {
        run(tone(1.0), tone(1.0));
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "mic recognizer broke");
    }
    EXPECT_TRUE(systemSawStop);
    EXPECT_TRUE(systemEnded);
}

TEST_F(DualExtractStageTests, AnUnreadableFileFailsTheStage) {
    DualExtractStage::Input input;
    input.micWavURL = testing::writeWav(dir / "mic.wav", tone(1.0));
    input.systemWavURL = dir / "missing.wav";
    EXPECT_ANY_THROW(DualExtractStage::run(input, services, {}));
}

TEST(ReflectionPadTests, MirrorsBackAndForthFromOneBeforeTheLast) {
    EXPECT_EQ(reflectionPad({1, 2, 3}, 7), (std::vector<float>{1, 2, 3, 2, 1, 2, 3, 2, 1, 2}));
    EXPECT_EQ(reflectionPad({1, 2, 3}, 0), (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(reflectionPad({5}, 4), (std::vector<float>{5}));
}

}  // namespace
}  // namespace quillmere
