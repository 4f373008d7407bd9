// The end of a channel: finalize with its salvage path, the final chunk and its rescue probes, the
// speech-end wait, reset, and stopping a worker whose decode never returns.

#include "Audio/ScopedTunables.hpp"
#include "Audio/Streaming/StreamingAsrError.hpp"
#include "Audio/Streaming/WorkerFakes.hpp"
#include "Core/Cancellation.hpp"
#include "Utilities/CapturedLog.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace quillmere {
namespace {

using sonwright::AudioSource;
using testing::CapturedLog;
using testing::DecodeAnswer;
using testing::DecodeCall;
using testing::ScopedTunables;
using testing::tok;
using testing::WorkerRig;

DecodeAnswer answer(std::vector<StreamingToken> tokens, bool hold = false) {
    DecodeAnswer a;
    a.tokens = std::move(tokens);
    a.hold = hold;
    return a;
}

DecodeAnswer failure() {
    DecodeAnswer a;
    a.fails = true;
    return a;
}

// Runs `work` on a task and moves the manual clock until it is done.
template <class T>
T driving(ManualClock& clock, std::function<T()> work) {
    auto task = Task<T>::run(std::move(work));
    while (!task.isReady()) clock.advance(0.005);
    return task.get();
}

std::string kindOf(const StreamingAsrWorker& worker) { return worker.finalizeFailureKind().value_or("<none>"); }

TEST(WorkerFinalize, aWorkerThatNeverHeardAudioFinalizesEmptyAndOnlyOnce) {
    WorkerRig rig;
    auto worker = rig.make();
    const auto result = worker->finalize(false);
    EXPECT_EQ(result.text, "");
    EXPECT_TRUE(result.tokens.empty());
    EXPECT_EQ(result.durationSeconds, 0);
    EXPECT_TRUE(result.isFinal);
    EXPECT_TRUE(worker->inspect().hasFinalized);
    try {
        worker->finalize(false);
        ADD_FAILURE() << "a second finalize must be refused";
    } catch (const StreamingAsrError& error) {
        EXPECT_EQ(error.message(), "Worker already finalized");
    }
    EXPECT_FALSE(worker->finalizeFailureKind());
}

TEST(WorkerFinalize, theFinalChunkIsDecodedWithContextAndMergedIntoTheStream) {
    ScopedTunables env({{"QUILLMERE_ASR_PRIMARY_ALIGN_S", "0"}});
    CapturedLog log;
    WorkerRig rig;
    rig.decoder->setAnswer([](const DecodeCall& call) {
        if (!call.isLastChunk) return answer({tok(1, 10), tok(2, 100)});
        return answer({tok(7, call.decodeStartFrame + 5), tok(8, call.decodeStartFrame + 30)});
    });
    auto worker = rig.make(AudioSource::microphone, false, false);
    worker->feedAudio(std::vector<float>(239360 + 40000, 0.0F));  // one window, 128,320 samples left
    const auto result = worker->finalize(false);
    // History 151,040 + chunk 128,320 exceed 240,000: 111,680 samples (87 frames) of context; the warm-up
    // floor lets the decoder emit from 13 frames after the last committed token (frame 100), that is
    // from target frame -5, window frame 82.
    const auto call = rig.decoder->recorded().back();
    EXPECT_EQ(call.decodeStartFrame, 87);
    EXPECT_EQ(call.warmupEmitFromFrame, 82);
    EXPECT_EQ(call.samples.size(), 240000U);
    EXPECT_EQ(result.tokens, (std::vector<StreamingToken>{tok(1, 10), tok(2, 100), tok(7, 123), tok(8, 148)}));
    EXPECT_EQ(result.text, "hello world we went");
    EXPECT_DOUBLE_EQ(result.durationSeconds, (151040.0 + 128320.0) / 16000);
    const auto state = worker->inspect();
    EXPECT_EQ(state.windowCount, 2);
    EXPECT_EQ(state.bufferedSamples, 0);
    EXPECT_FALSE(worker->finalizeFailureKind());
    EXPECT_EQ(log.matching("kind=final index=2 startFrame=118 endFrame=218 strideFrames=100 startSample=151040 "
                           "endSample=279360")
                  .size(),
              1U);
}

TEST(WorkerFinalize, withoutAWindowTheFinalChunkBecomesTheStream) {
    WorkerRig rig;
    rig.decoder->setAnswer([](const DecodeCall&) { return answer({tok(1, 3), tok(2, 9)}); });
    auto worker = rig.make(AudioSource::microphone, false, false);
    worker->feedAudio(std::vector<float>(16000, 0.0F));
    const auto result = worker->finalize(false);
    EXPECT_EQ(result.tokens, (std::vector<StreamingToken>{tok(1, 3), tok(2, 9)}));
    EXPECT_EQ(rig.decoder->recorded().back().decodeStartFrame, 0);  // no history: the chunk alone
    EXPECT_EQ(worker->inspect().windowCount, 1);
}

TEST(WorkerFinalize, aFinalChunkThatFailsOnceIsRetriedAndTwiceIsSalvaged) {
    for (const int failures : {1, 2}) {
        SCOPED_TRACE(failures);
        CapturedLog log;
        WorkerRig rig;
        int calls = 0;
        rig.decoder->setAnswer(
            [&](const DecodeCall&) { return ++calls <= failures ? failure() : answer({tok(1, 3)}); });
        auto worker = rig.make(AudioSource::microphone, false, false);
        worker->feedAudio(std::vector<float>(16000, 0.0F));
        const auto result = worker->finalize(false);
        EXPECT_TRUE(result.isFinal);
        EXPECT_EQ(log.matching("final-chunk decode failed (Accelerate TDT decoder failed: scripted failure) — "
                               "retrying once")
                      .size(),
                  1U);
        const auto state = worker->inspect();
        EXPECT_TRUE(state.hasFinalized);
        EXPECT_FALSE(state.buffersFrozen);
        if (failures == 1) {
            EXPECT_EQ(result.tokens.size(), 1U);
            EXPECT_FALSE(worker->finalizeFailureKind());
            EXPECT_EQ(state.bufferedSamples, 0);
        } else {
            EXPECT_TRUE(result.tokens.empty());
            EXPECT_EQ(result.durationSeconds, 0);
            EXPECT_EQ(kindOf(*worker), "finalChunkRetry:AccelerateTdtError");
            EXPECT_EQ(state.bufferedSamples, 16000);
            EXPECT_EQ(
                log.matching("❌ [finalize:microphone] tail finalize failed at finalChunkRetry (AccelerateTdtError: "
                             "Accelerate TDT decoder failed: scripted failure) — salvaging 0 committed tokens")
                    .size(),
                1U);
        }
    }
}

TEST(WorkerFinalize, twoOverlappingFinalizesRefuseTheSecond) {
    WorkerRig rig;
    auto worker = rig.make(AudioSource::microphone, false, false);
    worker->feedAudio(testing::tone(16000, -10));  // a loud tail: the first finalize waits for speech to end
    auto first = Task<StreamingAsrResult>::run([&] { return worker->finalize(false); });
    testing::eventually([&] { return worker->inspect().isFinalizing; });
    try {
        worker->finalize(false);
        ADD_FAILURE() << "the second finalize must be refused";
    } catch (const StreamingAsrError& error) {
        EXPECT_EQ(error.message(), "Finalize already in progress");
    }
    while (!first.isReady()) rig.clock->advance(0.05);
    EXPECT_TRUE(first.get().isFinal);
    EXPECT_FALSE(worker->finalizeFailureKind());
}

TEST(WorkerFinalize, aCancelledFinalizeLeavesTheWorkerOpenForAnotherOne) {
    WorkerRig rig;
    auto worker = rig.make(AudioSource::microphone, false, false);
    worker->feedAudio(testing::tone(16000, -10));
    std::stop_source stop;
    auto cancelled = Task<StreamingAsrResult>::run([&] { return worker->finalize(false, stop.get_token()); });
    testing::eventually([&] { return worker->inspect().isFinalizing; });
    stop.request_stop();
    EXPECT_THROW(cancelled.get(), CancellationError);
    const auto state = worker->inspect();
    EXPECT_FALSE(state.isFinalizing);
    EXPECT_FALSE(state.buffersFrozen);
    EXPECT_FALSE(state.hasFinalized);
    EXPECT_TRUE(driving<StreamingAsrResult>(*rig.clock, [&] { return worker->finalize(false); }).isFinal);
}

TEST(WorkerFinalize, theSpeechEndWaitLetsALoudTailFinishAndSkipsAQuietOne) {
    {
        CapturedLog log;
        WorkerRig rig;
        auto worker = rig.make(AudioSource::microphone, false, false);
        worker->feedAudio(std::vector<float>(16000, 0.001F));
        worker->finalize(false);  // no sleep: returns without the clock moving
        EXPECT_FALSE(log.anyContains("(VAD:"));
    }
    CapturedLog log;
    WorkerRig rig;
    auto worker = rig.make(AudioSource::microphone, false, false);
    worker->feedAudio(testing::tone(16000, -10));
    driving<StreamingAsrResult>(*rig.clock, [&] { return worker->finalize(false); });
    EXPECT_EQ(log.matching("[VAD:microphone] waited 250ms (1 iter) +100ms initial, growth=0 samples").size(), 1U);
    EXPECT_TRUE(log.anyContains("ms (VAD: 250ms), totalTokens=0"));
}

TEST(WorkerFinalize, theLastPartialVoiceActivityChunkIsPaddedAndScored) {
    for (const std::int64_t remainder : {1000, 0}) {
        SCOPED_TRACE(remainder);
        WorkerRig rig;
        auto worker = rig.make();
        worker->feedAudio(std::vector<float>(static_cast<std::size_t>(4096 + remainder), 0.0F));
        worker->finalize(false);
        EXPECT_EQ(worker->getVadProbabilities()->size(), remainder ? 2U : 1U);
    }
}

TEST(WorkerFinalize, trailingSilenceTrimDropsWordsDecodedInTheFinalSilence) {
    // Speech in the first second, then four seconds of silence in which the decoder hears a word.
    for (const auto& [trim, env, kept] :
         std::vector<std::tuple<bool, const char*, std::size_t>>{{true, "1", 1}, {false, "1", 2}, {true, "0", 2}}) {
        SCOPED_TRACE(std::string(trim ? "trim " : "no trim ") + env);
        ScopedTunables vars({{"QUILLMERE_DICTATION_EOF_TRIM", env}});
        CapturedLog log;
        WorkerRig rig;
        rig.vad->setProbability([](std::int64_t chunk) { return chunk < 4 ? 0.9F : 0.0F; });
        rig.decoder->setAnswer([](const DecodeCall&) { return answer({tok(1, 5), tok(2, 50)}); });
        auto worker = rig.make();
        worker->feedAudio(std::vector<float>(80000, 0.0F));
        const auto result = worker->finalize(trim);
        EXPECT_EQ(result.tokens.size(), kept);
        EXPECT_EQ(
            log.matching("trailing-silence trim dropped 1 token(s) [conf min=0.90 mean=0.90 max=0.90]: 'world'").size(),
            kept == 1 ? 1U : 0U);
    }
}

TEST(WorkerFinalize, anEmptyFailedFinalDecodeTriesTwoRescueProbes) {
    // One second of loud audio, then two seconds of silence: probe 1 decodes it trimmed to half a
    // second after the last loud block, probe 2 without left context.
    auto audio = testing::tone(16000, -10);
    audio.resize(48000, 0.0F);
    struct Case {
        int rescuedBy;  // 0: neither probe
        std::size_t calls;
        std::string kind;
    };
    for (const auto& c : {Case{1, 2, "<none>"}, Case{2, 3, "<none>"}, Case{0, 3, "finalTail:decoderFailure"}}) {
        SCOPED_TRACE(c.rescuedBy);
        CapturedLog log;
        WorkerRig rig;
        int calls = 0;
        rig.decoder->setAnswer([&](const DecodeCall&) {
            DecodeAnswer a;
            a.blankRatio = 0.99F;
            if (++calls == c.rescuedBy + 1 && c.rescuedBy > 0) a.tokens = {tok(1, 3)};
            return a;
        });
        auto worker = rig.make(AudioSource::microphone, false, false);
        worker->feedAudio(audio);
        const auto result = driving<StreamingAsrResult>(*rig.clock, [&] { return worker->finalize(false); });
        const auto recorded = rig.decoder->recorded();
        EXPECT_EQ(recorded.size(), c.calls);
        EXPECT_EQ(recorded[1].samples.size(), 24640U);  // the last loud block ends at 16,640; then 0.5 s
        EXPECT_EQ(kindOf(*worker), c.kind);
        EXPECT_EQ(result.tokens.size(), c.rescuedBy > 0 ? 1U : 0U);
        EXPECT_DOUBLE_EQ(result.durationSeconds, 3.0);
        if (c.rescuedBy == 0) {
            EXPECT_EQ(recorded[2].decodeStartFrame, 0);
            EXPECT_EQ(log.matching("both probes empty — tail unrecoverable this pass (3.0s, rms=").size(), 1U);
        }
    }
}

// ---- reset

TEST(WorkerReset, aResetReturnsTheWorkerToAFreshStreamAndKeepsItsLifelongCounters) {
    WorkerRig rig;
    CapturedLog log;
    auto worker = rig.make();
    worker->reset();
    EXPECT_EQ(log.matching("[StreamingAsrWorker.reset:microphone] Already clean, skipping").size(), 1U);
    EXPECT_EQ(worker->inspect().vadSessionGeneration, 0);

    rig.decoder->setAnswer([](const DecodeCall&) { return answer({tok(1, 3)}); });
    worker->feedAudio(std::vector<float>(16000, 0.0F));
    worker->previewMergedTokens(std::nullopt, StreamingAsrWorker::PreviewCaller::harness);
    worker->finalize(false);
    worker->reset();
    const auto state = worker->inspect();
    EXPECT_EQ(state.totalSamplesReceived, 0);
    EXPECT_TRUE(state.accumulatedTokens.empty());
    EXPECT_FALSE(state.hasFinalized);
    EXPECT_EQ(state.vadSessionGeneration, 1);
    EXPECT_EQ(state.previewCallCount, 1);
    EXPECT_DOUBLE_EQ(worker->committedFrontierSnapshotSeconds(), 0);
    worker->feedAudio(std::vector<float>(1000, 0.0F));
    EXPECT_EQ(worker->inspect().totalSamplesReceived, 1000);
}

TEST(WorkerReset, aResetWaitsForARunningPassAndGivesUpAfterFiveSeconds) {
    for (const bool released : {true, false}) {
        SCOPED_TRACE(released);
        WorkerRig rig;
        rig.decoder->setAnswer([](const DecodeCall&) { return answer({tok(1, 3)}, true); });
        auto worker = rig.make(AudioSource::microphone, false, false);
        auto feed = Task<void>::run([&] { worker->feedAudio(std::vector<float>(239360, 0.0F)); });
        rig.decoder->waitHeld(1);
        auto reset = Task<void>::run([&] { worker->reset(); });
        if (released) {
            rig.clock->advance(1.0);
            rig.decoder->release();
            testing::eventually([&] { return !worker->inspect().isProcessingChunks; });
            while (!reset.isReady()) rig.clock->advance(0.005);
            reset.get();
            EXPECT_EQ(worker->inspect().bufferedSamples, 0);
            feed.get();
        } else {
            while (!reset.isReady()) rig.clock->advance(0.005);
            try {
                reset.get();
                ADD_FAILURE() << "the reset must time out";
            } catch (const StreamingAsrError& error) {
                EXPECT_EQ(error.message(), "Timeout waiting for chunk processing to complete");
            }
            EXPECT_EQ(worker->inspect().bufferedSamples, 239360);
            EXPECT_TRUE(worker->inspect().isProcessingChunks);
            rig.decoder->release();
            feed.get();
        }
    }
}

TEST(WorkerReset, aResetCancelsAndJoinsTheScheduledPump) {
    WorkerRig rig;
    rig.decoder->setAnswer([](const DecodeCall&) { return answer({tok(1, 3)}, true); });
    auto worker = rig.make(AudioSource::system, true, false);
    worker->feedAudio(std::vector<float>(239360, 0.0F));
    rig.decoder->waitHeld(1);
    auto reset = Task<void>::run([&] { worker->reset(); });
    rig.decoder->release();
    testing::eventually([&] { return !worker->inspect().isProcessingChunks; });
    // The clock moves only while no pass runs: a pass the pump starts meanwhile runs on real time,
    // and racing the clock past reset's limit during it would time reset out on a busy machine.
    while (!reset.isReady()) {
        if (worker->inspect().isProcessingChunks) {
            std::this_thread::yield();
        } else {
            rig.clock->advance(0.005);
        }
    }
    reset.get();
    const auto state = worker->inspect();
    EXPECT_FALSE(state.pumpScheduled);
    EXPECT_EQ(state.pumpRunCount, 1);  // the pump's statistics outlive the stream
    EXPECT_TRUE(state.accumulatedTokens.empty());
}

// ---- failures the worker must not hide or wait out

TEST(WorkerFaults, aPassStillInItsDecodeWhenFinalizeGivesUpChangesNothingAfterwards) {
    CapturedLog log;
    WorkerRig rig;
    rig.decoder->setAnswer([](const DecodeCall& call) { return answer({tok(1, 3)}, !call.isLastChunk); });
    auto worker = rig.make(AudioSource::microphone, false, false);
    auto feed = Task<void>::run([&] { worker->feedAudio(std::vector<float>(239360, 0.0F)); });
    rig.decoder->waitHeld(1);
    const auto result = driving<StreamingAsrResult>(*rig.clock, [&] { return worker->finalize(false); });
    EXPECT_TRUE(result.isFinal);
    EXPECT_TRUE(result.tokens.empty());
    EXPECT_EQ(kindOf(*worker), "drainDeferredWindows:StreamingAsrError");
    EXPECT_EQ(worker->inspect().bufferedSamples, 239360);  // the salvage path does not consume audio
    // The window comes back from its decode after the transcript was handed out.
    rig.decoder->release();
    feed.get();
    const auto state = worker->inspect();
    EXPECT_TRUE(state.accumulatedTokens.empty());
    EXPECT_EQ(state.windowCount, 0);
    EXPECT_FALSE(state.isProcessingChunks);
}

TEST(WorkerFaults, aPumpFailureNobodySurfacedMarksTheTranscriptIncomplete) {
    CapturedLog log;
    WorkerRig rig;
    std::atomic<bool> failing = true;
    rig.decoder->setAnswer([&](const DecodeCall&) { return failing ? failure() : answer({tok(1, 3)}); });
    auto worker = rig.make(AudioSource::system, true, false);
    worker->feedAudio(std::vector<float>(239360, 0.0F));
    testing::eventually([&] { return worker->inspect().pumpRunCount == 1; });
    failing = false;
    const auto result = driving<StreamingAsrResult>(*rig.clock, [&] { return worker->finalize(false); });
    EXPECT_TRUE(result.isFinal);
    EXPECT_EQ(kindOf(*worker), "deferredPump:AccelerateTdtError");
    EXPECT_EQ(log.matching("a deferred-decode pump failure was never surfaced to a feedAudio caller before stop "
                           "(AccelerateTdtError: Accelerate TDT decoder failed: scripted failure)")
                  .size(),
              1U);
}

TEST(WorkerFaults, stoppingAWorkerWhoseDecodeNeverReturnsLetsFinalizeSalvageAtOnce) {
    WorkerRig rig;
    rig.decoder->setAnswer([](const DecodeCall&) { return answer({tok(1, 3)}, true); });
    auto worker = rig.make(AudioSource::system, true, false);
    worker->feedAudio(std::vector<float>(239360, 0.0F));
    rig.decoder->waitHeld(1);  // the pump's decode never returns
    auto finalizing = Task<StreamingAsrResult>::run([&] { return worker->finalize(false); });
    testing::eventually([&] { return worker->inspect().isFinalizing; });
    worker->stop();  // no clock move: the 60 s wait ends at once
    const auto result = finalizing.get();
    EXPECT_TRUE(result.isFinal);
    EXPECT_EQ(kindOf(*worker), "drainDeferredWindows:StreamingAsrError");
    rig.decoder->release();
    testing::eventually([&] { return !worker->inspect().isProcessingChunks; });
    EXPECT_TRUE(worker->inspect().accumulatedTokens.empty());
}

}  // namespace
}  // namespace quillmere
