// Feeding a streaming worker: voice activity per chunk, the published snapshots, the processing
// trigger and the deferred decode pump.

#include "Audio/ScopedTunables.hpp"
#include "Audio/Streaming/StreamingAsrError.hpp"
#include "Audio/Streaming/WorkerFakes.hpp"
#include "Utilities/CapturedLog.hpp"

#include <gtest/gtest.h>

#include <latch>

namespace quillmere {
namespace {

using sonwright::AudioSource;
using testing::CapturedLog;
using testing::DecodeAnswer;
using testing::DecodeCall;
using testing::ScopedTunables;
using testing::tok;
using testing::WorkerRig;
using W = StreamingAsrWorker;

TEST(WorkerFeeding, voiceActivityRunsOncePerFullChunkWhateverTheFeedSizes) {
    WorkerRig rig;
    auto worker = rig.make();
    worker->feedAudio(std::vector<float>(10000, 0.0F));
    EXPECT_EQ(rig.vad->calls(), 2);
    EXPECT_EQ(worker->inspect().vadAccumulatorSamples, 1808);

    WorkerRig small;
    auto other = small.make();
    for (int i = 0; i < 4; ++i) other->feedAudio(std::vector<float>(1000, 0.0F));
    EXPECT_EQ(small.vad->calls(), 0);
    other->feedAudio(std::vector<float>(1000, 0.0F));
    EXPECT_EQ(small.vad->calls(), 1);
    // Digital silence reads exactly -200 dB.
    EXPECT_EQ(other->getVadChunkRMSDb(), std::vector<float>{-200.0F});
    EXPECT_EQ(other->getVadChunkPeakDb(), std::vector<float>{-200.0F});
    EXPECT_EQ(other->getVadProbabilities(), std::vector<float>{0.0F});
    EXPECT_EQ(other->inspect().totalSamplesReceived, 5000);
}

TEST(WorkerFeeding, theSpeechLatchFollowsTheDetectorAndAWorkerWithoutOneKeepsNoRecord) {
    WorkerRig rig;
    rig.vad->setProbability([](std::int64_t chunk) { return chunk == 1 ? 0.9F : 0.1F; });
    CapturedLog log;
    auto worker = rig.make(AudioSource::system);
    worker->feedAudio(std::vector<float>(4096 * 2, 0.0F));
    EXPECT_TRUE(worker->vadSpeechActive());
    worker->feedAudio(std::vector<float>(4096, 0.0F));
    EXPECT_FALSE(worker->vadSpeechActive());
    EXPECT_EQ(log.matching("[VAD:system] silence→speech prob=0.900 window=1/2").size(), 1U);
    EXPECT_EQ(log.matching("[VAD:system] speech→silence prob=0.100 window=1/3").size(), 1U);
    // The first-speech stamp belongs to the live-label log, which is off here.
    EXPECT_FALSE(worker->firstVadActiveAudioSeconds());

    WorkerRig none;
    auto deaf = none.make(AudioSource::microphone, false, false);
    deaf->feedAudio(std::vector<float>(10000, 0.5F));
    EXPECT_FALSE(deaf->getVadProbabilities());
    EXPECT_TRUE(deaf->getVadChunkRMSDb().empty());
    EXPECT_FALSE(deaf->vadSpeechActive());
}

TEST(WorkerFeeding, detectorFailuresKeepTheListsAlignedAsSpeechAndAreWarnedAboutSparingly) {
    WorkerRig rig;
    for (std::int64_t i = 0; i < 50; ++i) rig.vad->failing.insert(i);
    CapturedLog log;
    auto worker = rig.make();
    worker->feedAudio(std::vector<float>(4096 * 50, 0.0F));
    const auto probabilities = worker->getVadProbabilities();
    ASSERT_TRUE(probabilities);
    EXPECT_EQ(*probabilities, std::vector<float>(50, 1.0F));
    const auto state = worker->inspect();
    EXPECT_EQ(state.vadChunkFailureCount, 50);
    EXPECT_EQ(state.vadSpeechChunkCount, 50);
    const auto warnings = log.matching("chunk processing failed");
    ASSERT_EQ(warnings.size(), 4U);  // the 1st, 2nd, 3rd and 50th
    EXPECT_NE(warnings[3].find("(session failures: 50)"), std::string::npos);
    EXPECT_EQ(warnings[0],
              "WARNING|asr|⚠️ [VAD:microphone] chunk processing failed (runtime_error) — kept alignment with a "
              "speech-biased placeholder (session failures: 1): scripted VAD failure");
}

TEST(WorkerFeeding, aDetectorResultThatComesBackAfterAResetIsDropped) {
    WorkerRig rig;
    std::latch entered(1);
    std::latch resume(1);
    rig.vad->beforeAnswer = [&](std::int64_t chunk) {
        if (chunk == 0) {
            entered.count_down();
            resume.wait();
        }
    };
    rig.vad->setProbability([](std::int64_t) { return 0.9F; });
    CapturedLog log;
    auto worker = rig.make();
    auto feed = Task<void>::run([&] { worker->feedAudio(std::vector<float>(4096, 0.1F)); });
    entered.wait();
    worker->reset();
    resume.count_down();
    feed.get();
    EXPECT_FALSE(worker->getVadProbabilities());
    EXPECT_EQ(log.matching("discarding stale chunk result (generation 0 → 1)").size(), 1U);
    EXPECT_EQ(worker->inspect().vadSessionGeneration, 1);
}

TEST(WorkerFeeding, theSpeechThresholdIsAProbabilityFromTheEnvironment) {
    const std::vector<std::pair<std::optional<std::string>, float>> cases{
        {"0.7", 0.7F}, {"1.5", 0.5F}, {" 0.7", 0.5F}, {"0.7x", 0.5F}, {"", 0.5F}, {std::nullopt, 0.5F}, {"0", 0.0F}};
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value.value_or("<unset>"));
        ScopedTunables env({{"QUILLMERE_STREAMING_VAD_THRESHOLD", value}});
        EXPECT_FLOAT_EQ(W::vadSpeechProbabilityThreshold(), expected);
    }
}

TEST(WorkerFeeding, aFinalizingWorkerTakesLateAudioOnlyUpToOneDecode) {
    // 230,000 loud samples: finalize waits for the speech to end, and meanwhile a late feed arrives.
    WorkerRig rig;
    auto worker = rig.make(AudioSource::microphone, false, false);
    worker->feedAudio(testing::tone(230000, -10));
    auto finalizing = Task<StreamingAsrResult>::run([&] { return worker->finalize(false); });
    testing::eventually([&] { return worker->inspect().isFinalizing; });
    worker->feedAudio(std::vector<float>(16000, 0.1F));
    EXPECT_EQ(worker->inspect().totalSamplesReceived, 240000);
    worker->feedAudio(std::vector<float>(16000, 0.1F));  // no room left
    EXPECT_EQ(worker->inspect().totalSamplesReceived, 240000);
    while (!finalizing.isReady()) rig.clock->advance(0.05);
    const auto result = finalizing.get();
    EXPECT_TRUE(result.isFinal);
    EXPECT_EQ(rig.decoder->recorded().back().samples.size(), 240000U);
    // A finished worker ignores feeds until it is reset.
    worker->feedAudio(std::vector<float>(1000, 0.0F));
    EXPECT_EQ(worker->inspect().totalSamplesReceived, 240000);
    worker->reset();
    worker->feedAudio(std::vector<float>(1000, 0.0F));
    EXPECT_EQ(worker->inspect().totalSamplesReceived, 1000);
}

TEST(WorkerFeeding, aRunawayBufferIsTrimmedByWholeFramesSoTokenTimesKeepTheirSamples) {
    ScopedTunables env({{"QUILLMERE_ASR_PRIMARY_ALIGN_S", "0"}});
    CapturedLog log;
    WorkerRig rig;
    rig.decoder->setAnswer([](const DecodeCall&) {
        DecodeAnswer a;
        a.tokens = {tok(1, 10)};
        return a;
    });
    auto worker = rig.make(AudioSource::microphone, false, false);
    // 80,000 samples over the 720,000 cap are 62.5 frames: 63 whole frames go.
    worker->feedAudio(testing::ramp(0, 800000));
    EXPECT_EQ(log.matching("audio buffer runaway (>720000 samples) — trimming 80640").size(), 1U);
    const auto calls = rig.decoder->recorded();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(testing::rampStart(calls[0].samples), 80640);
    // The first window's token at its frame 10 lies at stream frame 63 + 10, the frame of sample
    // 80,640 + 12,800 that the decoder heard it at.
    const auto state = worker->inspect();
    ASSERT_FALSE(state.accumulatedTokens.empty());
    EXPECT_EQ(state.accumulatedTokens[0].frameIndex, 73);
    EXPECT_EQ(state.samplesCommitted % 1280, 0);
    EXPECT_EQ(state.globalFrameOffset * 1280, state.samplesCommitted);
}

TEST(WorkerSnapshots, aFreshWorkerStartsOnTheNominalStrideWithZeroSnapshots) {
    ScopedTunables env({{"QUILLMERE_ASR_STRIDE_FRAMES", "100"}});
    WorkerRig rig;
    auto worker = rig.make();
    EXPECT_EQ(worker->inspect().previousActualStrideFrames, 100);
    EXPECT_EQ(worker->committedFrontierSnapshotSeconds(), 0);
    EXPECT_EQ(worker->committedGridSnapshotSeconds(), 0);
    EXPECT_EQ(worker->turnEndDueSnapshotSeconds(), 0);
    EXPECT_FALSE(worker->firstVadActiveAudioSeconds());
    EXPECT_EQ(worker->audioPositionSeconds(), 0);
    EXPECT_EQ(worker->committedFrontier().seconds, 0);
    EXPECT_EQ(worker->committedFrontier().tokenCount, 0);
}

TEST(WorkerSnapshots, aTurnEndIsDueOnceEnoughAudioFollowsAnEndpointFrontierAheadOfTheGrid) {
    EXPECT_EQ(W::turnEndDueCandidate(3.0, 2.0, 10.0, 5.0), 3.0);
    EXPECT_EQ(W::turnEndDueCandidate(3.0, 2.0, 8.0, 5.0), 3.0);
    EXPECT_EQ(W::turnEndDueCandidate(3.0, 2.0, 6.25, 5.0), 0.0);
    EXPECT_EQ(W::turnEndDueCandidate(2.0, 2.0, 10.0, 5.0), 0.0);
    EXPECT_EQ(W::turnEndDueCandidate(3.0, 2.0, 10.0, 0.0), 0.0);
}

TEST(WorkerPump, aDeferredFeedSchedulesOnePumpAndNeverWaitsForTheDecode) {
    WorkerRig rig;
    rig.decoder->setAnswer([](const DecodeCall&) {
        DecodeAnswer a;
        a.hold = true;
        a.tokens = {tok(1, 10)};
        return a;
    });
    auto worker = rig.make(AudioSource::system, true, false);
    worker->feedAudio(std::vector<float>(239360, 0.1F));  // returns although the decode is held
    rig.decoder->waitHeld(1);
    EXPECT_TRUE(worker->inspect().pumpScheduled);
    worker->feedAudio(std::vector<float>(1000, 0.1F));  // during the pass: nothing more is scheduled
    EXPECT_EQ(rig.decoder->callCount(), 1U);
    rig.decoder->release();
    testing::eventually([&] { return !worker->inspect().pumpScheduled; });
    const auto state = worker->inspect();
    EXPECT_EQ(state.pumpRunCount, 1);
    EXPECT_EQ(state.pumpPeakBacklogSamples, 239360);
    EXPECT_EQ(state.accumulatedTokens.size(), 1U);
}

TEST(WorkerPump, anInlineFeedReturnsOnlyAfterTheWindowPass) {
    WorkerRig rig;
    rig.decoder->setAnswer([](const DecodeCall&) {
        DecodeAnswer a;
        a.hold = true;
        return a;
    });
    auto worker = rig.make(AudioSource::microphone, false, false);
    auto feed = Task<void>::run([&] { worker->feedAudio(std::vector<float>(239360, 0.1F)); });
    rig.decoder->waitHeld(1);
    EXPECT_FALSE(feed.isReady());
    rig.decoder->release();
    feed.get();
    EXPECT_EQ(worker->inspect().windowCount, 1);
}

TEST(WorkerPump, aFailedPassIsThrownByTheNextFeedOnlyAndReschedulesWorkThatIsDue) {
    WorkerRig rig;
    std::atomic<bool> failing = true;
    rig.decoder->setAnswer([&](const DecodeCall&) {
        DecodeAnswer a;
        a.fails = failing.load();
        return a;
    });
    auto worker = rig.make(AudioSource::system, true, false);
    worker->feedAudio(std::vector<float>(239360, 0.1F));
    testing::eventually([&] { return worker->inspect().hasLatchedPumpError; });
    testing::eventually([&] { return !worker->inspect().pumpScheduled; });
    failing = false;
    // The buffer still holds the window, so this feed makes work due: a new pump before the throw.
    EXPECT_THROW(worker->feedAudio(std::vector<float>(10, 0.1F)), AccelerateTdtError);
    testing::eventually([&] { return worker->inspect().pumpRunCount == 2; });
    EXPECT_EQ(worker->inspect().windowCount, 1);
    EXPECT_NO_THROW(worker->feedAudio(std::vector<float>(10, 0.1F)));
}

TEST(WorkerPump, backlogEpisodesOpenAndCloseAtTheirThresholds) {
    struct Step {
        bool open;
        std::int64_t backlog;
        std::optional<bool> change;
    };
    const std::vector<Step> steps{
        {false, 400000, true},        {true, 300000, std::nullopt}, {true, 150000, false},
        {false, 370000, true},        {false, 360000, true},        {true, 180000, false},
        {true, 180001, std::nullopt}, {false, 100, std::nullopt},   {true, 500000, std::nullopt}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.backlog);
        EXPECT_EQ(W::backlogEpisodeChange(step.open, step.backlog), step.change);
    }
    // A pass that fails with the whole buffer left opens the first episode with a warning.
    CapturedLog log;
    WorkerRig rig;
    rig.decoder->setAnswer([](const DecodeCall&) {
        DecodeAnswer a;
        a.fails = true;
        return a;
    });
    auto worker = rig.make(AudioSource::system, true, false);
    worker->feedAudio(std::vector<float>(400000, 0.1F));
    testing::eventually([&] { return worker->inspect().pumpRunCount == 1; });
    const auto warning = log.matching("decode is falling behind");
    ASSERT_EQ(warning.size(), 1U);
    EXPECT_EQ(
        warning[0].rfind("WARNING|asr|⚠️ [deferredPump:system] decode is falling behind — backlog 25.0s after a "
                         "0ms pass (trim floor 45.0s). Audio is still intact; past the floor it is not.",
                         0),
        0U);
    EXPECT_EQ(worker->inspect().pumpBacklogEpisodes, 1);
}

}  // namespace
}  // namespace quillmere
