#include "Audio/ScopedTunables.hpp"
#include "Audio/Streaming/Accelerate/DecoderTestSupport.hpp"

#include "Utilities/CapturedLog.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quillmere::testing {
namespace {

using DecodeLoop = DecoderTest;

ScriptedFrame frameWith(std::vector<ScriptedToken> tokens, bool cyclic = false) {
    ScriptedFrame frame;
    frame.tokens = std::move(tokens);
    frame.cyclic = cyclic;
    return frame;
}

ScriptedToken token(std::int64_t id, std::int64_t durationClass = 1, float probability = 0.9f) {
    return {id, durationClass, probability, std::nullopt};
}

std::vector<float> silence(std::size_t frames) { return std::vector<float>(frames * 1280, 0.0f); }

TEST_F(DecodeLoop, WindowsOfFewerThanTwoFramesDecodeNothing) {
    for (const std::int64_t length : {0, 1}) {
        ScriptedEncoderOptions options;
        options.reportedLength = length;
        auto decoder = decoderFor({tokenFrame(10), tokenFrame(11), tokenFrame(12)}, options);
        EXPECT_TRUE(decoder->transcribe(silence(3), 0, 0, true, {}).empty()) << length;
        EXPECT_EQ(decoder->lastBlankRatio(), 0.0f);
        EXPECT_TRUE(decoder->lastBlankRuns().empty());
    }
}

TEST_F(DecodeLoop, AZeroDurationStaysOnTheFrameForAtMostTwoTokens) {
    CapturedLog log;
    std::vector<ScriptedFrame> script{frameWith({token(10, 0), token(11, 0)})};
    for (int i = 0; i < 3; ++i) script.push_back(ScriptedFrame{});
    auto decoder = decoderFor(script);
    const auto tokens = decoder->transcribe(silence(4), 0, 0, false, {});
    EXPECT_EQ(ids(tokens), (std::vector<std::int64_t>{10, 11}));
    EXPECT_EQ(frames(tokens), (std::vector<std::int64_t>{0, 0}));
    EXPECT_TRUE(log.anyContains("[runTdtDecode] token=10 frame=0 conf=0.900 durBin=0 dur=0 STAY(multi-token frame)"));
    EXPECT_TRUE(log.anyContains("[runTdtDecode] token=11 frame=0 conf=0.900 durBin=0 dur=0→1 emit#2@f0"));
    EXPECT_TRUE(log.anyContains("dur0[honor] honored=1 forced=1 legacyFloored=0, multiTokenFrames=1"));
}

TEST_F(DecodeLoop, WithoutHonouringZeroDurationsEveryTokenMovesOn) {
    const std::vector<ScriptedFrame> script{frameWith({token(10, 0)}), frameWith({token(11, 0)}), ScriptedFrame{},
                                            ScriptedFrame{}};
    {
        CapturedLog log;
        ScopedTunables legacy({{"QUILLMERE_ASR_TDT_DURATION_ZERO", "0"}});
        auto decoder = decoderFor(script);
        const auto tokens = decoder->transcribe(silence(4), 0, 0, false, {});
        EXPECT_EQ(frames(tokens), (std::vector<std::int64_t>{0, 1}));
        EXPECT_TRUE(log.anyContains("dur0[LEGACY-floor] honored=0 forced=0 legacyFloored=2"));
        EXPECT_FLOAT_EQ(decoder->lastBlankRatio(), 0.5f);
    }
    // Honoured, the first token stays and its frame then answers blank: that frame counts as blank.
    auto decoder = decoderFor(script);
    EXPECT_EQ(frames(decoder->transcribe(silence(4), 0, 0, false, {})), (std::vector<std::int64_t>{0, 1}));
    EXPECT_FLOAT_EQ(decoder->lastBlankRatio(), 1.0f);
}

TEST_F(DecodeLoop, DurationClassesOutsideTheTableTakeItsNearestEnd) {
    CapturedLog log;
    std::vector<ScriptedFrame> script{frameWith({token(10, 7)}),  tokenFrame(90), tokenFrame(91), tokenFrame(92),
                                      frameWith({token(11, -1)}), tokenFrame(12)};
    auto decoder = decoderFor(script);
    const auto tokens = decoder->transcribe(silence(6), 0, 0, false, {});
    EXPECT_EQ(ids(tokens), (std::vector<std::int64_t>{10, 11, 12}));
    EXPECT_EQ(frames(tokens), (std::vector<std::int64_t>{0, 4, 5}));
    EXPECT_EQ(log.matching("token=10 frame=0 conf=0.900 durBin=7 dur=4").size(), 1u);
    EXPECT_TRUE(log.anyContains("token=11 frame=4 conf=0.900 durBin=-1 dur=0 STAY(multi-token frame)"));
}

TEST_F(DecodeLoop, TheTokenCapEndsThePassWithoutFinalization) {
    CapturedLog log;
    const std::vector<ScriptedFrame> script(130, frameWith({token(20, 0), token(21, 1)}, true));
    auto decoder = decoderFor(script);
    const auto tokens = decoder->transcribe(silence(130), 0, 0, true, {});
    ASSERT_EQ(tokens.size(), 250u);
    EXPECT_EQ(tokens.back().frameIndex, 124);
    EXPECT_TRUE(log.anyContains("⚠️  [runTdtDecode] Hit maxTokensPerChunk (250) at frame 124, stopping"));
    EXPECT_FALSE(log.anyContains("Last-chunk finalization"));
}

TEST_F(DecodeLoop, TheWarmUpPrimesTheNetworkAndReturnsOnlyWhatLiesBeyondTheFrontier) {
    CapturedLog log;
    std::vector<ScriptedFrame> script{tokenFrame(10), tokenFrame(11), tokenFrame(12), frameWith({token(8), token(13)})};
    for (int i = 0; i < 3; ++i) script.push_back(ScriptedFrame{});
    auto decoder = decoderFor(script);
    const auto window = silence(7);
    const auto count = static_cast<std::int64_t>(window.size());

    struct Case {
        std::optional<std::int64_t> emitFrom;
        std::vector<std::int64_t> teacher;
        std::vector<std::int64_t> result, warmup;
    };
    const std::vector<Case> cases{
        {std::nullopt, {}, {8}, {10, 11, 12}}, {1, {}, {11, 12, 8}, {10}}, {0, {}, {10, 11, 12, 8}, {}},
        {std::nullopt, {7, 8}, {13}, {7, 8}},  // teacher-forced: the frame answers what follows 8
        {0, {7, 8}, {10, 11, 12, 8}, {}},      // an emission frame makes the warm-up greedy
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        decoder->prepareAudio(window);
        const auto tokens = decoder->transcribePrepared(count, 0, 3, false, cases[i].emitFrom, cases[i].teacher);
        EXPECT_EQ(ids(tokens), cases[i].result) << "case " << i;
        EXPECT_EQ(decoder->lastWarmupTokens(), cases[i].warmup) << "case " << i;
    }
    EXPECT_TRUE(log.anyContains("⏱️ 🌱 [runTdtDecode] Teacher-forced warm-up: 3 frames, primed 2 tokens in "));
    EXPECT_TRUE(log.anyContains("ms, lastToken=8"));
    EXPECT_TRUE(log.anyContains("[runTdtDecode] warmup-EMITTED token=11 frame=1/3 (beyond committed frontier)"));
    EXPECT_TRUE(log.anyContains("[runTdtDecode] Warm-up: 3 frames, 3 joint calls in "));

    // With no warm-up the main loop starts at frame 0.
    EXPECT_EQ(ids(decoder->transcribe(window, 0, 0, false, {})), (std::vector<std::int64_t>{10, 11, 12, 8}));
    EXPECT_TRUE(decoder->lastWarmupTokens().empty());
}

TEST_F(DecodeLoop, AWindowThatIsAllWarmUpHasNoBlankRatioAndOnlyTheFinalizationOnItsLastChunk) {
    CapturedLog log;
    auto decoder = decoderFor({tokenFrame(10), tokenFrame(11)});
    decoder->prepareAudio(silence(2));
    EXPECT_TRUE(decoder->transcribePrepared(2560, 0, 2, false, std::nullopt, {}).empty());
    EXPECT_EQ(decoder->lastWarmupTokens(), (std::vector<std::int64_t>{10, 11}));
    EXPECT_EQ(decoder->lastBlankRatio(), 0.0f);

    // The finalization asks frames 1, 0, 1, 1, 0, 1, ...: frame 1 answers 11 after anything but 11,
    // frame 0 answers 10 after anything but 10. A stamp never goes below the previous one.
    const auto tokens = decoder->transcribePrepared(2560, 0, 2, true, std::nullopt, {5});
    EXPECT_EQ(ids(tokens), (std::vector<std::int64_t>{11, 10, 11, 10}));
    EXPECT_EQ(frames(tokens), (std::vector<std::int64_t>{1, 1, 1, 1}));
    EXPECT_EQ(tokens[1].decoderFrame, std::optional<std::int64_t>(0));
    EXPECT_EQ(tokens[0].decoderFrame, std::nullopt);
    EXPECT_TRUE(log.anyContains(
        "[runTdtDecode] Last-chunk finalization: 9 steps, 4 extra tokens, 0 trailing blanks, loop cut (dropped 3)"));
}

TEST_F(DecodeLoop, TheFinalizationEndsOnARepeatedTripleOrOnFiveBlanks) {
    CapturedLog log;
    const auto cycle = frameWith({token(20), token(21), token(22)}, true);
    auto repeating = decoderFor({cycle, cycle});
    repeating->prepareAudio(silence(2));
    const auto tokens = repeating->transcribePrepared(2560, 0, 2, true, std::nullopt, {5});
    EXPECT_EQ(ids(tokens), (std::vector<std::int64_t>{20, 21, 22}));
    EXPECT_TRUE(
        log.anyContains("Last-chunk finalization: 6 steps, 3 extra tokens, 0 trailing blanks, loop cut (dropped 3)"));

    auto quiet = decoderFor(blankFrames(3));
    EXPECT_TRUE(quiet->transcribe(silence(3), 0, 0, true, {}).empty());
    EXPECT_TRUE(log.anyContains("Last-chunk finalization: 5 steps, 0 extra tokens, 5 trailing blanks"));
}

TEST_F(DecodeLoop, BlanksAreCountedFrameByFrameAndRunsOfTwoOrMoreAreRecorded) {
    auto lastBlank = decoderFor({tokenFrame(10), tokenFrame(11), ScriptedFrame{}});
    EXPECT_EQ(ids(lastBlank->transcribe(silence(3), 0, 0, false, {})), (std::vector<std::int64_t>{10, 11}));
    EXPECT_FLOAT_EQ(lastBlank->lastBlankRatio(), 1.0f / 3.0f);
    EXPECT_TRUE(lastBlank->lastBlankRuns().empty());

    std::vector<ScriptedFrame> script{tokenFrame(10)};
    for (int i = 0; i < 4; ++i) script.push_back(ScriptedFrame{});
    auto trailing = decoderFor(script);
    trailing->transcribe(silence(5), 0, 0, false, {});
    ASSERT_EQ(trailing->lastBlankRuns().size(), 1u);
    EXPECT_EQ(trailing->lastBlankRuns()[0].startFrame, 1);
    EXPECT_EQ(trailing->lastBlankRuns()[0].endFrame, 5);
    EXPECT_FLOAT_EQ(trailing->lastBlankRatio(), 0.8f);
}

TEST_F(DecodeLoop, ConfidencesAreForcedIntoZeroToOne) {
    const float inf = std::numeric_limits<float>::infinity();
    auto decoder = decoderFor({tokenFrame(10, 1, std::nanf("")), tokenFrame(11, 1, 2.0f), tokenFrame(12, 1, -0.5f),
                               tokenFrame(13, 1, inf), tokenFrame(14, 1, 0.25f)});
    const auto tokens = decoder->transcribe(silence(5), 0, 0, false, {});
    ASSERT_EQ(tokens.size(), 5u);
    const std::vector<float> expected{0, 1, 0, 0, 0.25f};
    for (std::size_t i = 0; i < tokens.size(); ++i) EXPECT_EQ(tokens[i].confidence, expected[i]) << i;
}

TEST(FinalizationLoopCut, FiresOnlyWhenTheLastThreeRepeatAnEarlierTripleOfTheFinalization) {
    struct Case {
        std::vector<std::int64_t> ids;
        std::int64_t start, window;
        std::optional<std::int64_t> cut;
    };
    const std::vector<Case> cases{
        {{1, 2, 3, 1, 2, 3}, 0, 12, 3},
        {{1, 2, 3, 1, 2}, 0, 12, std::nullopt},     // fewer than six
        {{1, 2, 3, 1, 2, 3}, 1, 12, std::nullopt},  // the first triple began before the finalization
        {{9, 9, 1, 2, 3, 4, 1, 2, 3}, 2, 12, 6},    // a gap between the two
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 1, 2, 3, 9, 9, 1, 2, 3}, 0, 6, std::nullopt},  // beyond the window
        {{1, 2, 3, 4, 5, 6}, 0, 12, std::nullopt},
        {{5, 5, 5, 5, 5, 5}, 0, 12, 3},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(AccelerateTdtDecoder::finalizationLoopCut(cases[i].ids, cases[i].start, cases[i].window),
                  cases[i].cut)
            << "case " << i;
    }
}

}  // namespace
}  // namespace quillmere::testing
