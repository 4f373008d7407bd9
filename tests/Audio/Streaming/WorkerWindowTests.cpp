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

}  // namespace
}  // namespace quillmere
