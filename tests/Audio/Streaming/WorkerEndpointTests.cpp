// Endpoint commits of the streaming worker: at a pause, the words before it are committed without
// waiting for the next full window, and the covering window replaces them.

#include "Audio/ScopedTunables.hpp"
#include "Audio/Streaming/WorkerFakes.hpp"
#include "Utilities/CapturedLog.hpp"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

using sonwright::AudioSource;
using testing::CapturedLog;
using testing::DecodeAnswer;
using testing::DecodeCall;
using testing::tok;
using testing::WorkerRig;

// Three seconds of speech at -20 dB (voice activity hears chunks 0 to 11), then 2.5 s of digital
// silence: a pause the microphone channel may commit through 56,320 samples (43 frames).
std::vector<float> speechThenPause() {
    auto audio = testing::tone(48000, -20);
    audio.resize(88000, 0.0F);
    return audio;
}

struct EndpointRig : WorkerRig {
    std::shared_ptr<StreamingAsrWorker> worker;

    // `pass` answers the endpoint pass's decode (the whole buffer as the last chunk of a stream).
    explicit EndpointRig(std::function<DecodeAnswer()> pass) {
        vad->setProbability([](std::int64_t chunk) { return chunk <= 11 ? 0.9F : 0.0F; });
        decoder->setAnswer([pass](const DecodeCall& call) { return call.isLastChunk ? pass() : DecodeAnswer{}; });
        worker = make();
    }
};

DecodeAnswer tokens(std::vector<StreamingToken> list) {
    DecodeAnswer a;
    a.tokens = std::move(list);
    return a;
}

TEST(WorkerEndpoint, aPauseCommitsTheWordsBeforeItProvisionallyWithoutMovingTheGrid) {
    CapturedLog log;
    EndpointRig rig([] { return tokens({tok(1, 5), tok(2, 20), tok(7, 43)}); });
    rig.worker->feedAudio(speechThenPause());
    const auto state = rig.worker->inspect();
    const std::vector<StreamingToken> committed{tok(1, 5), tok(2, 20)};  // frame 43 lies at the limit
    EXPECT_EQ(state.accumulatedTokens, committed);
    EXPECT_EQ(state.endpointPassProvisional, committed);
    EXPECT_EQ(state.endpointCommittedThroughSamples, 55040);
    EXPECT_EQ(state.endpointPassAttemptedThroughSamples, 55040);
    EXPECT_EQ(state.endpointPassCommitCount, 1);
    EXPECT_EQ(state.samplesCommitted, 0);
    EXPECT_EQ(state.windowCount, 0);
    EXPECT_EQ(state.bufferedSamples, 88000);
    EXPECT_DOUBLE_EQ(rig.worker->committedFrontier().seconds, 3.44);
    EXPECT_DOUBLE_EQ(rig.worker->committedFrontierSnapshotSeconds(), 3.44);
    EXPECT_DOUBLE_EQ(rig.worker->committedGridSnapshotSeconds(), 0);
    EXPECT_EQ(log.matching("[endpointPass:microphone] pause-committed through 3.4s (decoded 88000 samples, +2 tokens, "
                           "accumulated 0→2)")
                  .size(),
              1U);
    EXPECT_EQ(log.matching("kind=endpoint index=0 pass=1 startFrame=0 endFrame=43 strideFrames=43 startSample=0 "
                           "endSample=55040")
                  .size(),
              1U);
    const auto probe = rig.worker->endpointCommitProbe();
    EXPECT_DOUBLE_EQ(probe.endpointSeconds, 3.44);
    EXPECT_EQ(probe.passCommits, 1);

    // Five more seconds after the frontier: a turn end becomes due.
    rig.decoder->setAnswer([](const DecodeCall&) { return DecodeAnswer{}; });
    rig.worker->feedAudio(std::vector<float>(55040 + 80000 - 88000, 0.0F));
    EXPECT_DOUBLE_EQ(rig.worker->turnEndDueSnapshotSeconds(), 3.44);
}

TEST(WorkerEndpoint, theCoveringWindowReplacesTheProvisionalTokens) {
    CapturedLog log;
    EndpointRig rig([] { return tokens({tok(1, 5), tok(2, 20)}); });
    rig.worker->feedAudio(speechThenPause());
    rig.decoder->setAnswer([](const DecodeCall& call) {
        return call.isLastChunk ? DecodeAnswer{} : tokens({tok(1, 6), tok(2, 21), tok(7, 100)});
    });
    rig.worker->feedAudio(std::vector<float>(239360 - 88000, 0.0F));
    const auto state = rig.worker->inspect();
    EXPECT_EQ(state.accumulatedTokens, (std::vector<StreamingToken>{tok(1, 6), tok(2, 21), tok(7, 100)}));
    EXPECT_FALSE(state.endpointPassProvisional);
    EXPECT_EQ(state.endpointCommittedThroughSamples, 55040);  // never lowered
    EXPECT_EQ(log.matching("dropping 2 of 2 provisional token(s) by identity — covering window decode replaces the "
                           "provisional pass")
                  .size(),
              1U);
}

TEST(WorkerEndpoint, theWordsAtThePassEdgesAreAlignedToWholeWords) {
    struct Case {
        const char* name;
        std::vector<StreamingToken> decoded;
        std::vector<StreamingToken> committed;
        std::int64_t frontier;  // endpointCommittedThroughSamples afterwards
        std::int64_t peeled;
        const char* line;
    };
    const std::vector<Case> cases{
        {"a leading fragment is peeled", {tok(5, 3), tok(1, 5)}, {tok(1, 5)}, 55040, 1, "WORD-ALIGN peeled 1 leading"},
        {"only fragments, the gap's speech not decoded",
         {tok(5, 3), tok(18, 6)},
         {},
         0,
         2,
         "no-op advance REFUSED (wordAlign)"},
        {"only fragments up to the gap's last speech",
         {tok(5, 3), tok(18, 40)},
         {},
         55040,
         2,
         "frontier advanced on a proven no-op (wordAlign) through 3.4s"},
        {"a word cut by the limit is finished",
         {tok(1, 40), tok(5, 46), tok(18, 52)},
         {tok(1, 40), tok(5, 46), tok(18, 52)},
         55040,
         0,
         "snapped forward 2 trailing"},
        {"too late to finish it", {tok(1, 40), tok(5, 47)}, {tok(1, 40)}, 55040, 0, "pause-committed"},
        {"nothing new", {tok(1, 44), tok(2, 50)}, {}, 0, 0, "decode adds nothing past the committed frontier"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLog log;
        EndpointRig rig([&] { return tokens(c.decoded); });
        rig.worker->feedAudio(speechThenPause());
        const auto state = rig.worker->inspect();
        EXPECT_EQ(state.accumulatedTokens, c.committed);
        EXPECT_EQ(state.endpointCommittedThroughSamples, c.frontier);
        EXPECT_EQ(state.endpointFragmentPeelCount, c.peeled);
        EXPECT_EQ(state.endpointPassAttemptedThroughSamples, 55040);
        EXPECT_TRUE(log.anyContains(c.line));
    }
}

TEST(WorkerEndpoint, aFailedPassDecodeIsNotRetriedOnTheSameSpan) {
    CapturedLog log;
    EndpointRig rig([] {
        DecodeAnswer a;
        a.fails = true;
        return a;
    });
    rig.worker->feedAudio(speechThenPause());
    rig.worker->feedAudio(std::vector<float>(100, 0.0F));
    const auto state = rig.worker->inspect();
    EXPECT_EQ(state.endpointPassAttemptedThroughSamples, 55040);
    EXPECT_EQ(state.endpointCommittedThroughSamples, 0);
    EXPECT_TRUE(state.accumulatedTokens.empty());
    EXPECT_EQ(rig.decoder->callCount(), 1U);
    EXPECT_EQ(log.matching("decode failed (Accelerate TDT decoder failed: scripted failure) — skipped; the regular "
                           "window covers this audio anyway")
                  .size(),
              1U);
}

TEST(WorkerEndpoint, theEndpointCommitSwitchTurnsPassesOff) {
    testing::ScopedTunables env({{"QUILLMERE_ASR_ENDPOINT_COMMIT", "0"}});
    EndpointRig rig([] { return tokens({tok(1, 5)}); });
    rig.worker->feedAudio(speechThenPause());
    EXPECT_EQ(rig.decoder->callCount(), 0U);
    EXPECT_EQ(rig.worker->inspect().endpointPassAttemptedThroughSamples, 0);
}

}  // namespace
}  // namespace quillmere
