// Previews of the streaming worker: the committed tokens followed by a provisional decode of the
// uncommitted tail, the reuse of a recent decode and the history of earlier previews.

#include "Audio/ScopedTunables.hpp"
#include "Audio/Streaming/WorkerFakes.hpp"
#include "Utilities/AsyncSerialGate.hpp"
#include "Utilities/CapturedLog.hpp"

#include <gtest/gtest.h>

#include <limits>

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
using Caller = W::PreviewCaller;

DecodeAnswer answer(std::vector<StreamingToken> tokens, bool hold = false) {
    DecodeAnswer a;
    a.tokens = std::move(tokens);
    a.hold = hold;
    return a;
}

// A worker without voice activity (never silent) whose previews (the last-chunk decodes) answer
// `preview` and whose windows answer `window`.
struct PreviewRig : WorkerRig {
    std::shared_ptr<StreamingAsrWorker> worker;
    std::function<DecodeAnswer(const DecodeCall&)> preview = [](const DecodeCall&) { return DecodeAnswer{}; };
    std::function<DecodeAnswer(const DecodeCall&)> window = [](const DecodeCall&) { return DecodeAnswer{}; };

    explicit PreviewRig(bool withVad = false) {
        decoder->setAnswer([this](const DecodeCall& call) { return call.isLastChunk ? preview(call) : window(call); });
        worker = make(AudioSource::microphone, false, withVad);
    }
    std::size_t previewDecodes() {
        std::size_t n = 0;
        for (const auto& call : decoder->recorded()) n += call.isLastChunk ? 1 : 0;
        return n;
    }
};

TEST(WorkerPreview, aFreshWorkerPreviewsNothing) {
    PreviewRig rig;
    EXPECT_EQ(rig.worker->audioPositionSeconds(), 0);
    const auto merged = rig.worker->previewMergedTokens(std::nullopt, Caller::refresh);
    EXPECT_TRUE(merged.tokens.empty());
    EXPECT_FALSE(merged.previewDecodeEdgeSeconds);
    EXPECT_EQ(rig.previewDecodes(), 0U);
    EXPECT_EQ(rig.worker->inspect().previewCallCount, 1);
}

TEST(WorkerPreview, theTailIsDecodedOnTheStreamsGridBehindTheCommittedTokens) {
    ScopedTunables env({{"QUILLMERE_ASR_PRIMARY_ALIGN_S", "0"}});
    PreviewRig rig;
    rig.window = [](const DecodeCall&) { return answer({tok(1, 10), tok(2, 100)}); };
    // Preview decodes answer in frames of the whole decode, context included.
    rig.preview = [](const DecodeCall& call) {
        return answer({tok(7, call.decodeStartFrame + 20), tok(8, call.decodeStartFrame + 40)});
    };
    rig.worker->feedAudio(std::vector<float>(239360 + 16000, 0.1F));  // one window, 104,320 samples left
    const auto merged = rig.worker->previewMergedTokens(std::nullopt, Caller::refresh);
    // The preview decode starts at the grid (frame 118), so its frames are lifted by 118.
    EXPECT_EQ(merged.tokens,
              (std::vector<StreamingToken>{tok(1, 10), tok(2, 100), tok(7, 118 + 20), tok(8, 118 + 40)}));
    EXPECT_DOUBLE_EQ(merged.committedGridSeconds, 151040.0 / 16000);
    EXPECT_DOUBLE_EQ(merged.committedFrontierSeconds, 151040.0 / 16000);
    EXPECT_DOUBLE_EQ(merged.durationSeconds, 255360.0 / 16000);
    ASSERT_TRUE(merged.previewDecodeEdgeSeconds);
    EXPECT_DOUBLE_EQ(*merged.previewDecodeEdgeSeconds, 118 * 0.08 + 104320.0 / 16000);
    // The decode took the consumed audio as left context: history 151,040 samples + target 104,320
    // exceed 240,000, so the context is the last 135,680 samples (106 frames).
    const auto call = rig.decoder->recorded().back();
    EXPECT_EQ(call.decodeStartFrame, 106);
    EXPECT_EQ(call.samples.size(), 240000U);
    // Teacher tokens: committed tokens before the target start, chained within 25 frames: "world" ends
    // 18 frames before it, "hello" 90 frames before "world".
    EXPECT_EQ(call.teacherTokens, std::vector<std::int64_t>{2});
    const auto text = rig.worker->preview(Caller::harness);
    EXPECT_EQ(text.text, "hello world we went");
    EXPECT_FALSE(text.isFinal);
}

TEST(WorkerPreview, aSilentBufferIsNotDecodedAndAWorkerWithoutVoiceActivityIsNeverSilent) {
    for (const auto& [speechChunks, decodes] : std::vector<std::pair<int, std::size_t>>{{0, 0}, {1, 1}}) {
        SCOPED_TRACE(speechChunks);
        CapturedLog log;
        PreviewRig rig(true);
        rig.vad->setProbability([&](std::int64_t chunk) { return chunk < speechChunks ? 0.9F : 0.0F; });
        rig.preview = [](const DecodeCall&) { return answer({tok(1, 5)}); };
        rig.worker->feedAudio(std::vector<float>(20 * 4096, 0.1F));
        const auto merged = rig.worker->previewMergedTokens(std::nullopt, Caller::refresh);
        EXPECT_EQ(rig.previewDecodes(), decodes);
        EXPECT_EQ(merged.tokens.size(), decodes);
        EXPECT_EQ(log.matching("VAD: silent (0/20 chunks, span-aligned), skipping inference").size(),
                  speechChunks == 0 ? 1U : 0U);
    }
    PreviewRig deaf;
    deaf.worker->feedAudio(std::vector<float>(20 * 4096, 0.0F));
    deaf.worker->previewMergedTokens(std::nullopt, Caller::refresh);
    EXPECT_EQ(deaf.previewDecodes(), 1U);
}

TEST(WorkerPreview, theDecodeIsClippedAfterTheLastVoiceAndCappedToOneWindow) {
    {
        // 60,000 samples, voice only in the first three chunks: decode up to half a second after it.
        PreviewRig rig(true);
        rig.vad->setProbability([](std::int64_t chunk) { return chunk < 3 ? 0.9F : 0.0F; });
        rig.worker->feedAudio(std::vector<float>(60000, 0.1F));
        rig.worker->previewMergedTokens(std::nullopt, Caller::refresh);
        ASSERT_EQ(rig.previewDecodes(), 1U);
        EXPECT_EQ(rig.decoder->recorded().back().samples.size(), 20480U);
    }
    {
        // A window whose decode failed twice stays buffered: 300,000 samples, the oldest window decoded.
        CapturedLog log;
        PreviewRig rig;
        rig.window = [](const DecodeCall&) {
            DecodeAnswer a;
            a.fails = true;
            return a;
        };
        EXPECT_ANY_THROW(rig.worker->feedAudio(std::vector<float>(300000, 0.1F)));
        rig.worker->previewMergedTokens(std::nullopt, Caller::assistantPoll);
        EXPECT_EQ(rig.decoder->recorded().back().samples.size(), 239360U);
        EXPECT_EQ(rig.worker->inspect().previewWindowCapCount, 1);
        EXPECT_EQ(log.matching("WINDOW CAP: buffer 300000 samples (18.75s) is past the window trigger with the commit "
                               "still in flight — decoding the oldest 239360 samples, caller=assistantPoll (#1)")
                      .size(),
                  1U);
    }
}

TEST(WorkerPreview, aBlankDecodeHoldsTheLastPreviewForEightSeconds) {
    PreviewRig rig;
    std::atomic<bool> blank = false;
    rig.preview = [&](const DecodeCall&) { return blank ? DecodeAnswer{} : answer({tok(1, 5), tok(2, 30)}); };
    rig.worker->feedAudio(std::vector<float>(16000, 0.1F));
    EXPECT_EQ(rig.worker->previewMergedTokens(std::nullopt, Caller::refresh).tokens.size(), 2U);
    blank = true;
    rig.worker->feedAudio(std::vector<float>(48000, 0.1F));
    auto held = rig.worker->previewMergedTokens(std::nullopt, Caller::refresh);
    EXPECT_EQ(held.tokens, (std::vector<StreamingToken>{tok(1, 5), tok(2, 30)}));
    rig.worker->feedAudio(std::vector<float>(96000, 0.1F));  // 144,000 since the last non-empty one
    EXPECT_TRUE(rig.worker->previewMergedTokens(std::nullopt, Caller::refresh).tokens.empty());
}

TEST(WorkerPreview, aCommitThatLandsWhileThePreviewWaitsClipsTheStaleTail) {
    ScopedTunables env({{"QUILLMERE_ASR_PRIMARY_ALIGN_S", "0"}});
    CapturedLog log;
    PreviewRig rig;
    rig.window = [](const DecodeCall&) { return answer({tok(1, 10), tok(2, 100)}, true); };
    rig.preview = [](const DecodeCall&) { return answer({tok(1, 10), tok(2, 100), tok(7, 150)}, true); };
    rig.worker->feedAudio(std::vector<float>(239359, 0.1F));
    auto feed = Task<void>::run([&] { rig.worker->feedAudio(std::vector<float>(1, 0.1F)); });
    rig.decoder->waitHeld(1);
    auto preview =
        Task<W::MergedPreview>::run([&] { return rig.worker->previewMergedTokens(std::nullopt, Caller::harness); });
    testing::eventually([&] { return rig.worker->inspect().decodesWaiting == 1; });
    rig.decoder->release();
    feed.get();  // the window is committed while the preview decodes
    rig.decoder->waitHeld(1);
    rig.decoder->release();
    const auto merged = preview.get();
    // The preview was decoded from the grid at entry (frame 0); the commit moved it to 118: its tokens
    // below max(100, 118) - 12 are dropped before the merge.
    EXPECT_EQ(merged.tokens, (std::vector<StreamingToken>{tok(1, 10), tok(2, 100), tok(7, 150)}));
    EXPECT_EQ(log.matching("stale preview clipped to the committed frontier: kept 1/3 tok from f106").size(), 1U);
    EXPECT_EQ(log.matching("commit landed mid-decode: preview grid 0 → live grid 118").size(), 1U);
}

TEST(WorkerPreview, aRecentDecodeIsReusedWithinTheCallersBar) {
    struct Case {
        const char* name;
        Caller first;
        double wait;
        std::int64_t fed;
        Caller second;
        bool reused;
        const char* line;
    };
    const std::vector<Case> cases{
        {"nothing new, however old", Caller::refresh, 60.0, 0, Caller::harness, true,
         "REUSE: last decode is 0 samples behind"},
        {"the assistant within its bar", Caller::refresh, 1.5, 20000, Caller::assistantPoll, true,
         "REUSE: last decode is 20000 samples behind the buffer (1 tok, 1500ms old, by refresh), skipping "
         "inference, caller=assistantPoll bar=32000 samples"},
        {"a harness past the default bar", Caller::refresh, 1.5, 20000, Caller::harness, false,
         "DECODE: last decode (by refresh, 1500ms old) is 20000 samples behind, past the 12800-sample bar, "
         "caller=harness"},
        {"the assistant after the assistant", Caller::assistantPoll, 0.5, 20000, Caller::refresh, false,
         "past the 12800-sample bar"},
        {"the scheduler within its bar", Caller::refresh, 4.9, 79000, Caller::embedScheduler, true, "bar=80000"},
        {"a stall", Caller::refresh, 1.2, 10000, Caller::harness, false,
         "STALL: last decode is 10000 samples behind a buffer that stopped growing 1200ms ago"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLog log;
        PreviewRig rig;
        rig.preview = [](const DecodeCall&) { return answer({tok(1, 5)}); };
        rig.worker->feedAudio(std::vector<float>(32000, 0.1F));
        rig.worker->previewMergedTokens(std::nullopt, c.first);
        rig.clock->advance(c.wait);
        if (c.fed > 0) rig.worker->feedAudio(std::vector<float>(static_cast<std::size_t>(c.fed), 0.1F));
        rig.worker->previewMergedTokens(std::nullopt, c.second);
        EXPECT_EQ(rig.previewDecodes(), c.reused ? 1U : 2U);
        EXPECT_EQ(rig.worker->inspect().previewReuseCount, c.reused ? 1 : 0);
        EXPECT_TRUE(log.anyContains(c.line));
    }
}

TEST(WorkerPreview, reuseCountsPairsOnlyWhileDebugLinesAreWrittenAndAResetForgetsTheDecode) {
    PreviewRig rig;
    rig.preview = [](const DecodeCall&) { return answer({tok(1, 5)}); };
    rig.worker->feedAudio(std::vector<float>(32000, 0.1F));
    {
        CapturedLog log;
        rig.worker->previewMergedTokens(std::nullopt, Caller::refresh);
        rig.worker->previewMergedTokens(std::nullopt, Caller::assistantPoll);
        rig.worker->previewMergedTokens(std::nullopt, Caller::assistantPoll);
    }
    auto state = rig.worker->inspect();
    EXPECT_EQ(state.previewReuseCount, 2);
    EXPECT_EQ(state.previewReuseByPair, (std::map<std::string, std::int64_t>{{"refresh→assistantPoll", 2}}));
    rig.worker->reset();
    state = rig.worker->inspect();
    EXPECT_EQ(state.previewReuseCount, 0);
    EXPECT_TRUE(state.previewReuseByPair.empty());
    EXPECT_FALSE(state.hasEphemeralDecode);
    EXPECT_EQ(state.previewCallCount, 3);
}

TEST(WorkerPreview, aDisplayRefreshThatGivesUpWaitingServesTheLastDecodeWhenItIsClose) {
    for (const auto& [newSamples, served] : std::vector<std::pair<std::int64_t, bool>>{{20000, true}, {40000, false}}) {
        SCOPED_TRACE(newSamples);
        CapturedLog log;
        PreviewRig rig;
        std::atomic<bool> hold = false;
        rig.preview = [&](const DecodeCall&) { return answer({tok(1, 5)}, hold.load()); };
        rig.worker->feedAudio(std::vector<float>(32000, 0.1F));
        rig.worker->previewMergedTokens(std::nullopt, Caller::refresh);
        rig.worker->feedAudio(std::vector<float>(static_cast<std::size_t>(newSamples), 0.1F));
        // A harness preview holds the decoder; the refresh waits within its 4 s budget.
        hold = true;
        auto holding =
            Task<W::MergedPreview>::run([&] { return rig.worker->previewMergedTokens(std::nullopt, Caller::harness); });
        rig.decoder->waitHeld(1);
        hold = false;
        auto refresh =
            Task<W::MergedPreview>::run([&] { return rig.worker->previewMergedTokens(std::nullopt, Caller::refresh); });
        testing::eventually([&] { return rig.worker->inspect().decodesWaiting == 1; });
        rig.clock->advance(4.0);
        const auto merged = refresh.get();
        EXPECT_EQ(merged.tokens, (std::vector<StreamingToken>{tok(1, 5)}));  // served, or the held preview
        EXPECT_EQ(rig.worker->inspect().previewGateBudgetFallbackCount, served ? 1 : 0);
        EXPECT_EQ(log.matching(served ? "GATE BUDGET: display refresh gave up behind another decode; holding the last "
                                        "decode (1 tok, " +
                                            std::to_string(newSamples) + " samples behind), caller=refresh"
                                      : "GATE BUDGET: display refresh gave up behind another decode with no usable "
                                        "decode (nothing cached); render holds, caller=refresh")
                      .size(),
                  1U);
        rig.decoder->release();
        holding.get();
    }
}

TEST(WorkerPreview, aDecoderErrorReachesTheCallerAndLeavesNoDecodeInFlight) {
    CapturedLog log;
    PreviewRig rig;
    rig.preview = [](const DecodeCall&) {
        DecodeAnswer a;
        a.fails = true;
        return a;
    };
    rig.worker->feedAudio(std::vector<float>(16000, 0.1F));
    EXPECT_THROW(rig.worker->previewMergedTokens(std::nullopt, Caller::refresh), AccelerateTdtError);
    rig.preview = [](const DecodeCall&) { return answer({tok(1, 5)}); };
    rig.worker->feedAudio(std::vector<float>(16000, 0.1F));
    rig.worker->previewMergedTokens(std::nullopt, Caller::refresh);
    EXPECT_FALSE(log.anyContains("CONCURRENT"));
}

TEST(WorkerPreview, aFreshNonEmptyPreviewPushesThePreviousOneIntoTheHistory) {
    PreviewRig rig;
    int n = 0;
    rig.preview = [&](const DecodeCall&) { return ++n == 2 ? DecodeAnswer{} : answer({tok(1, 5 + 10 * n)}); };
    for (int i = 0; i < 4; ++i) {
        rig.worker->feedAudio(std::vector<float>(16000, 0.1F));
        rig.worker->previewMergedTokens(std::nullopt, Caller::refresh);
    }
    const auto state = rig.worker->inspect();
    // Decodes 1, 3 and 4 had tokens; the blank second one changed nothing.
    EXPECT_EQ(state.lastNonEmptyPreviewTokens, (std::vector<StreamingToken>{tok(1, 45)}));
    EXPECT_EQ(state.previewHistory, (std::vector<std::vector<StreamingToken>>{{tok(1, 15)}, {tok(1, 35)}}));
}

// ---- the static parts

TEST(PreviewRules, theGateBudgetFallbackServesOnlyTheSameContextAtMostTwoSecondsBehind) {
    const W::EphemeralDecodeKey cached{100, 50, 7, 3, 1000};
    auto key = [&](std::int64_t bufferEnd, std::int64_t count = 3) {
        return W::EphemeralDecodeKey{100, 50, 7, count, bufferEnd};
    };
    EXPECT_TRUE(W::shouldServeCachedOnGateBudgetExpiry(cached, cached));
    EXPECT_TRUE(W::shouldServeCachedOnGateBudgetExpiry(cached, key(33000)));
    EXPECT_FALSE(W::shouldServeCachedOnGateBudgetExpiry(cached, key(33001)));
    EXPECT_FALSE(W::shouldServeCachedOnGateBudgetExpiry(cached, key(999)));
    EXPECT_FALSE(W::shouldServeCachedOnGateBudgetExpiry(cached, key(1000, 4)));
    EXPECT_FALSE(W::previewCaller("Refresh"));
    EXPECT_FALSE(W::previewCaller(""));
    EXPECT_EQ(W::previewCaller("embedScheduler"), Caller::embedScheduler);
}

TEST(PreviewRules, historyEvictionKeepsThePreviewsThatCoverDifferentStretches) {
    auto entry = [](std::vector<std::int64_t> bins) {
        std::vector<StreamingToken> tokens;
        for (auto b : bins) tokens.push_back(tok(1, b * 4));
        return tokens;
    };
    const std::vector<std::vector<StreamingToken>> history{entry({10}), entry({10, 11, 12}), entry({30})};
    const auto low = std::numeric_limits<std::int64_t>::min();
    EXPECT_EQ(W::evictPreviewHistory(history, low, 1, true, 4), (std::vector<std::vector<StreamingToken>>{history[1]}));
    EXPECT_EQ(W::evictPreviewHistory(history, low, 2, true, 4),
              (std::vector<std::vector<StreamingToken>>{history[1], history[2]}));
    EXPECT_EQ(W::evictPreviewHistory(history, low, 2, false, 4),
              (std::vector<std::vector<StreamingToken>>{history[1], history[2]}));
    EXPECT_EQ(W::evictPreviewHistory(history, low, 3, true, 4), history);
    // Tokens at or before the frontier cover nothing.
    EXPECT_EQ(W::evictPreviewHistory(history, 200, 1, true, 4), (std::vector<std::vector<StreamingToken>>{history[2]}));
}

TEST(PreviewRules, theCommittedWindowStartsAfterAPauseAtLeastTheWindowBeforeTheEnd) {
    // Words every second for 100 s, one pause of 4 s after 30 s and one of 3.05 s after 60 s.
    std::vector<StreamingToken> tokens;
    double t = 0;
    while (t < 100) {
        tokens.push_back(tok(1, static_cast<std::int64_t>(std::llround(t / 0.08))));
        t += (std::abs(t - 30) < 0.01) ? 4.0 : (std::abs(t - 64) < 0.01 ? 3.04 : 1.0);
    }
    EXPECT_EQ(W::windowedTail(tokens, std::nullopt), tokens);
    EXPECT_EQ(W::windowedTail(tokens, 0.0), tokens);
    // A 10 s window counts as 60 s: the pause after 30 s is the last one before the cutoff.
    const auto tail = W::windowedTail(tokens, 10.0);
    EXPECT_EQ(tail.front().frameIndex, std::llround(34.0 / 0.08));
    EXPECT_EQ(W::windowedTail(tokens, 90.0), tokens);  // no pause before a cutoff of 10 s
}

}  // namespace
}  // namespace quillmere
