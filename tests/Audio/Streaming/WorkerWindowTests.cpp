// The window processing loop of the streaming worker: geometry, decode retries, decoder failures,
// the silent- and sparse-window gates and the commit of decoded windows.

#include "Audio/ScopedTunables.hpp"
#include "Audio/Streaming/StreamingAsrError.hpp"
#include "Audio/Streaming/WorkerFakes.hpp"
#include "Core/Cancellation.hpp"
#include "Utilities/CapturedLog.hpp"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

using sonwright::AudioSource;
using testing::CapturedLog;
using testing::DecodeAnswer;
using testing::DecodeCall;
using testing::ramp;
using testing::rampStart;
using testing::ScopedTunables;
using testing::tok;
using testing::WorkerRig;

std::vector<std::int64_t> decodedStarts(testing::DecoderScript& script) {
    std::vector<std::int64_t> starts;
    for (const auto& call : script.recorded()) starts.push_back(rampStart(call.samples));
    return starts;
}

TEST(WorkerWindows, windowsAdvanceByTheStrideUntilLessThanAWindowIsLeft) {
    struct Case {
        const char* fixedWindows;
        std::int64_t fed;
        std::vector<std::int64_t> starts;
        std::int64_t windowLength;
        std::int64_t left;
    };
    const std::vector<Case> cases{
        {"1", 239359, {}, 0, 239359},
        {"1", 239360, {0}, 239360, 88320},
        {"1", 718080, {0, 151040, 302080, 453120}, 239360, 113920},
        {"0", 236160, {0}, 236160, 85120},
        {"0", 239359, {0}, 239359, 88319},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.fed) + " fixed=" + c.fixedWindows);
        ScopedTunables env({{"QUILLMERE_ASR_FIXED_WINDOWS", c.fixedWindows}, {"QUILLMERE_ASR_PRIMARY_ALIGN_S", "0"}});
        WorkerRig rig;
        auto worker = rig.make(AudioSource::microphone, false, false);
        worker->feedAudio(ramp(0, c.fed));
        EXPECT_EQ(decodedStarts(*rig.decoder), c.starts);
        for (const auto& call : rig.decoder->recorded()) {
            EXPECT_EQ(static_cast<std::int64_t>(call.samples.size()), c.windowLength);
            EXPECT_FALSE(call.isLastChunk);
        }
        const auto state = worker->inspect();
        EXPECT_EQ(state.bufferedSamples, c.left);
        EXPECT_EQ(state.windowCount, static_cast<std::int64_t>(c.starts.size()));
        EXPECT_EQ(state.samplesCommitted, 151040 * static_cast<std::int64_t>(c.starts.size()));
        EXPECT_EQ(state.globalFrameOffset, 118 * static_cast<std::int64_t>(c.starts.size()));
        EXPECT_FALSE(state.isProcessingChunks);
    }
}

TEST(WorkerWindows, theFirstWindowBecomesTheStreamAndLaterWindowsAreMergedOnTheGlobalGrid) {
    ScopedTunables env({{"QUILLMERE_ASR_PRIMARY_ALIGN_S", "0"}});
    WorkerRig rig;
    rig.decoder->setAnswer([](const DecodeCall& call) {
        DecodeAnswer a;
        if (rampStart(call.samples) == 0) {
            a.tokens = {tok(1, 10), tok(2, 100)};
        } else {
            a.tokens = {tok(7, 3), tok(8, 60)};  // frame 3 lies before the stable start (6)
        }
        return a;
    });
    auto worker = rig.make(AudioSource::microphone, false, false);
    worker->feedAudio(ramp(0, 239360));
    EXPECT_EQ(worker->inspect().accumulatedTokens, (std::vector<StreamingToken>{tok(1, 10), tok(2, 100)}));
    worker->feedAudio(ramp(239360, 151040));
    const auto tokens = worker->inspect().accumulatedTokens;
    ASSERT_EQ(tokens.size(), 3U);
    EXPECT_EQ(tokens[2], tok(8, 118 + 60));
    EXPECT_EQ(worker->committedTokenHighWater(), 3);
}

TEST(WorkerWindows, aFailedDecodeIsRetriedOnceAndASecondFailureLeavesTheWindowInPlace) {
    ScopedTunables env({{"QUILLMERE_ASR_PRIMARY_ALIGN_S", "0"}});
    CapturedLog log;
    WorkerRig rig;
    int calls = 0;
    rig.decoder->setAnswer([&](const DecodeCall&) {
        DecodeAnswer a;
        a.fails = ++calls <= 1;
        a.tokens = {tok(1, 10)};
        return a;
    });
    auto worker = rig.make(AudioSource::microphone, false, false);
    worker->feedAudio(ramp(0, 239360));
    EXPECT_EQ(worker->inspect().windowCount, 1);
    EXPECT_EQ(log.matching("retrying once").size(), 1U);

    WorkerRig broken;
    broken.decoder->setAnswer([](const DecodeCall&) {
        DecodeAnswer a;
        a.fails = true;
        return a;
    });
    auto failing = broken.make(AudioSource::microphone, false, false);
    EXPECT_THROW(failing->feedAudio(ramp(0, 239360)), AccelerateTdtError);
    const auto state = failing->inspect();
    EXPECT_EQ(broken.decoder->callCount(), 2U);
    EXPECT_EQ(state.windowCount, 0);
    EXPECT_EQ(state.bufferedSamples, 239360);
    EXPECT_FALSE(state.isProcessingChunks);
}

TEST(WorkerWindows, aCancelledDecodeLeavesTheBufferAndCountersAsTheyWere) {
    WorkerRig rig;
    rig.decoder->setAnswer([](const DecodeCall&) {
        DecodeAnswer a;
        a.hold = true;
        return a;
    });
    auto worker = rig.make(AudioSource::microphone, false, false);
    worker->feedAudio(ramp(0, 1000));
    // A preview holds the decoder, so the window's decode waits for the gate.
    auto preview =
        Task<void>::run([&] { worker->previewMergedTokens(std::nullopt, StreamingAsrWorker::PreviewCaller::harness); });
    rig.decoder->waitHeld(1);
    std::stop_source stop;
    auto feed = Task<void>::run([&] { worker->feedAudio(ramp(1000, 238360), stop.get_token()); });
    testing::eventually([&] { return worker->inspect().isProcessingChunks; });
    stop.request_stop();
    EXPECT_THROW(feed.get(), CancellationError);
    const auto state = worker->inspect();
    EXPECT_FALSE(state.isProcessingChunks);
    EXPECT_EQ(state.bufferedSamples, 239360);
    EXPECT_EQ(state.windowCount, 0);
    rig.decoder->release();
    preview.get();
}

// Audio built chunk by chunk (4,096 samples each) at the given levels in dBFS.
std::vector<float> chunksAt(const std::vector<double>& levels) {
    std::vector<float> audio;
    for (const double level : levels) {
        const auto chunk = testing::tone(4096, level);
        audio.insert(audio.end(), chunk.begin(), chunk.end());
    }
    return audio;
}

TEST(WorkerWindows, aDecoderFailureShortensTheStrideAndTheNextWindowIsDecodedAndAppended) {
    ScopedTunables env({{"QUILLMERE_ASR_PRIMARY_ALIGN_S", "0"}});
    CapturedLog log;
    WorkerRig rig;
    // Speech is heard over the first window only; the audio is digital silence throughout.
    rig.vad->setProbability([](std::int64_t chunk) { return chunk < 58 ? 0.9F : 0.0F; });
    rig.decoder->setAnswer([calls = std::make_shared<int>(0)](const DecodeCall&) {
        DecodeAnswer a;
        if (++*calls > 1) a.tokens = {tok(1, 10)};
        a.blankRatio = 0.99F;
        return a;
    });
    auto worker = rig.make();
    worker->feedAudio(std::vector<float>(239360, 0.0F));
    auto state = worker->inspect();
    EXPECT_EQ(state.samplesCommitted, 88320);
    EXPECT_TRUE(state.previousWindowUsedReducedStride);
    EXPECT_EQ(log.matching("kind=reduced").size(), 1U);
    EXPECT_EQ(
        log.matching("Decoder failure detected (blankRatio=0.99), reducing stride to 88320 samples (5.5s)").size(), 1U);

    worker->feedAudio(std::vector<float>(88320, 0.0F));
    state = worker->inspect();
    EXPECT_EQ(rig.decoder->callCount(), 2U);  // decoded although voice activity calls it silent
    EXPECT_EQ(log.matching("VAD gate bypassed").size(), 1U);
    EXPECT_EQ(log.matching("Post-recovery concat").size(), 1U);
    EXPECT_EQ(state.accumulatedTokens, (std::vector<StreamingToken>{tok(1, 69 + 10)}));
    EXPECT_FALSE(state.previousWindowUsedReducedStride);
}

TEST(WorkerWindows, silentWindowsAreSkippedWithoutADecode) {
    ScopedTunables env({{"QUILLMERE_ASR_PRIMARY_ALIGN_S", "0"}});
    CapturedLog log;
    WorkerRig rig;
    auto worker = rig.make();
    worker->feedAudio(std::vector<float>(239360 + 2 * 151040, 0.0F));
    const auto state = worker->inspect();
    EXPECT_EQ(rig.decoder->callCount(), 0U);
    EXPECT_EQ(state.windowCount, 3);
    EXPECT_EQ(state.samplesCommitted, 3 * 151040);
    EXPECT_TRUE(state.accumulatedTokens.empty());
    EXPECT_EQ(log.matching("kind=skipped").size(), 3U);
    EXPECT_EQ(log.matching("[Window 1:microphone] VAD: silent (0% speech, 0/59 chunks, span-aligned), skipping "
                           "inference (🧮CALIB rms=-200.0dB "
                           "S=nil N=nil rms-S=nil rms-N=nil)")
                  .size(),
              1U);
}

TEST(WorkerWindows, theRmsOverrideDecodesASilentWindowThatIsLoudForItsChannel) {
    // Window 2 is silent by voice activity; its level against the channel's speech (S = -12 dB) and
    // noise (N = -40 dB) decides.
    struct Case {
        double level;
        std::size_t decodes;
    };
    for (const auto& c : {Case{-20.0, 1}, Case{-18.0, 2}, Case{-30.0, 1}}) {
        SCOPED_TRACE(c.level);
        ScopedTunables env({{"QUILLMERE_ASR_PRIMARY_ALIGN_S", "0"}});
        WorkerRig rig;
        rig.vad->setProbability([](std::int64_t chunk) { return chunk < 20 ? 0.9F : 0.1F; });
        rig.decoder->setAnswer([](const DecodeCall&) {
            DecodeAnswer a;
            a.tokens = {tok(1, 50)};
            return a;
        });
        std::vector<double> levels(96, c.level);
        for (std::size_t i = 0; i < 20; ++i) levels[i] = -12.0;
        for (std::size_t i = 20; i < 37; ++i) levels[i] = -40.0;
        auto worker = rig.make();
        worker->feedAudio(chunksAt(levels));
        EXPECT_EQ(worker->inspect().windowCount, 2);
        EXPECT_EQ(rig.decoder->callCount(), c.decodes);
    }
    // The first window has no history: any level from -28 dB up fires the override.
    for (const auto& [level, decodes] : std::vector<std::pair<double, std::size_t>>{{-20.0, 1}, {-30.0, 0}}) {
        SCOPED_TRACE(level);
        ScopedTunables env({{"QUILLMERE_ASR_PRIMARY_ALIGN_S", "0"}});
        WorkerRig rig;
        auto worker = rig.make();
        worker->feedAudio(chunksAt(std::vector<double>(59, level)));
        EXPECT_EQ(rig.decoder->callCount(), decodes);
    }
}

TEST(WorkerWindows, aSparseWindowKeepsOnlyWordsNearItsSpeechUnlessItIsLoud) {
    for (const double level : {-50.0, -20.0}) {
        SCOPED_TRACE(level);
        ScopedTunables env({{"QUILLMERE_ASR_PRIMARY_ALIGN_S", "0"}});
        CapturedLog log;
        WorkerRig rig;
        rig.vad->setProbability([](std::int64_t chunk) { return chunk == 30 ? 0.9F : 0.0F; });
        rig.decoder->setAnswer([](const DecodeCall&) {
            DecodeAnswer a;
            a.tokens = {tok(1, 10), tok(2, 95)};  // frame 95 lies within two chunks of chunk 30
            return a;
        });
        auto worker = rig.make();
        worker->feedAudio(chunksAt(std::vector<double>(59, level)));
        const auto tokens = worker->inspect().accumulatedTokens;
        if (level < -28) {
            EXPECT_EQ(tokens, (std::vector<StreamingToken>{tok(2, 95)}));
            EXPECT_EQ(log.matching("SPARSE-WINDOW gate: kept 1/2 token(s) within ±2 chunk(s)").size(), 1U);
        } else {
            EXPECT_EQ(tokens.size(), 2U);
            EXPECT_EQ(log.matching("but RMS override fired").size(), 1U);
        }
    }
}

TEST(WorkerWindows, coldRecoveredFragmentsAndUnstableFramesLeaveTheWindowsTokens) {
    ScopedTunables env({{"QUILLMERE_ASR_PRIMARY_ALIGN_S", "0"}});
    CapturedLog log;
    WorkerRig rig;
    rig.decoder->setAnswer([](const DecodeCall&) {
        DecodeAnswer a;
        a.tokens = {tok(1, 10), tok(5, 20), tok(2, 30)};
        a.coldRecovered = {tok(5, 20)};  // a recovered continuation piece that would glue onto "hello"
        return a;
    });
    auto worker = rig.make(AudioSource::microphone, false, false);
    worker->feedAudio(std::vector<float>(239360, 0.1F));
    EXPECT_EQ(worker->inspect().accumulatedTokens, (std::vector<StreamingToken>{tok(1, 10), tok(2, 30)}));
    EXPECT_EQ(
        log.matching("cold-recover POST-GATE: 0/1 spliced token(s) survived (stable filter + 1 word-fragment)").size(),
        1U);
}

}  // namespace
}  // namespace quillmere
