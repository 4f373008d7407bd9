#include "Sonwright/ASR/ASRError.hpp"
#include "Sonwright/ASR/TdtDecoderV3.hpp"
#include "Sonwright/Shared/Cancellation.hpp"

#include "Sonwright/support/TransducerTestModels.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

using namespace sonwright;
using namespace sonwright::testing;
using quillmere::runtime::Tensor;

namespace {

using Ids = std::vector<std::int64_t>;

// `count` frames; the listed frames emit their tokens (duration class 1 each), the rest are blank.
std::vector<FramePlan> plans(std::int64_t count, const std::map<std::int64_t, std::vector<PlannedToken>>& at = {}) {
    std::vector<FramePlan> frames(static_cast<std::size_t>(count));
    for (const auto& [frame, tokens] : at) frames[static_cast<std::size_t>(frame)].tokens = tokens;
    return frames;
}

// Every frame t emits token 100 + t.
std::vector<FramePlan> tokenPerFrame(std::int64_t count) {
    std::vector<FramePlan> frames(static_cast<std::size_t>(count));
    for (std::int64_t t = 0; t < count; ++t) frames[static_cast<std::size_t>(t)].tokens = {{100 + t}};
    return frames;
}

float stateElement(const TdtDecoderState& s, std::int64_t i) { return s.hiddenState.at<float>({0, 0, i}); }

class TdtDecoder : public ::testing::Test {
protected:
    TdtDecoder() {
        writeDecoder(dir / "Decoder.mlmodelc");
        writeJoint(dir / "Joint.mlmodelc", {.topK = 4});
        decoderModel = load(dir / "Decoder.mlmodelc");
        jointModel = load(dir / "Joint.mlmodelc");
    }

    TdtHypothesis decode(const std::vector<FramePlan>& frames, TdtDecoderState& state, TdtWindowOptions window = {},
                         const ASRConfig& config = {}, std::optional<std::int64_t> actualFrames = std::nullopt,
                         const Vocabulary* vocabulary = nullptr, const std::stop_token& stop = {}) {
        const auto n = static_cast<std::int64_t>(frames.size());
        TdtDecoderV3 decoder(config);
        return decoder.decodeWithTimings(planTensor(frames), n, actualFrames.value_or(n), *decoderModel, *jointModel,
                                         state, window, vocabulary, stop);
    }

    quillmere::testing::TempDir dir;
    std::shared_ptr<quillmere::runtime::Model> decoderModel, jointModel;
    TdtDecoderState state{2};
};

TEST_F(TdtDecoder, DecodesTokensWithFramesDurationsAndConfidences) {
    auto h = decode(plans(10, {{2, {{11, 2, 0.8f}}}, {6, {{12, 1, 0.6f}}}}), state, {.globalFrameOffset = 100});
    EXPECT_EQ(h.ySequence, (Ids{11, 12}));
    EXPECT_EQ(h.timestamps, (Ids{102, 106}));
    EXPECT_EQ(h.tokenDurations, (Ids{2, 1}));
    EXPECT_EQ(h.tokenConfidences, (std::vector<float>{0.8f, 0.6f}));
    EXPECT_FLOAT_EQ(h.score, 1.4f);
    EXPECT_EQ(h.lastToken, 12);
    EXPECT_EQ(state.lastToken, 12);
    EXPECT_EQ(state.timeJump, 0);  // decoded to the window's end
    ASSERT_TRUE(state.predictorOutput);
    EXPECT_EQ(state.predictorOutput->at<float>({0, 0, 0}), 12.0f);
    // Primed with blank, then fed 11 and 12; the hypothesis shares the caller's tensors.
    EXPECT_EQ(stateElement(state, 1), 3.0f);
    EXPECT_TRUE(h.decState->hiddenState.sharesStorageWith(state.hiddenState));
}

TEST_F(TdtDecoder, ChoosesTheStartFrame) {
    struct Case {
        std::optional<std::int64_t> timeJump;
        std::int64_t adjustment;
        std::optional<std::int64_t> override;
        std::int64_t start;
    };
    for (const auto& c : std::vector<Case>{{0, 0, std::nullopt, 25},
                                           {3, -5, std::nullopt, 0},
                                           {std::nullopt, 4, std::nullopt, 4},
                                           {std::nullopt, 4, 7, 7},
                                           {2, 3, std::nullopt, 5}}) {
        TdtDecoderState s(2);
        s.timeJump = c.timeJump;
        auto h = decode(tokenPerFrame(40), s,
                        {.contextFrameAdjustment = c.adjustment, .initialTimeIndexOverride = c.override});
        ASSERT_FALSE(h.timestamps.empty());
        EXPECT_EQ(h.timestamps.front(), c.start);
    }

    // Nothing to decode: the state, its time jump included, stays as it was.
    state.timeJump = 5;
    auto h = decode(tokenPerFrame(10), state, {.contextFrameAdjustment = 5});
    EXPECT_TRUE(h.ySequence.empty());
    EXPECT_EQ(state.timeJump, 5);
    EXPECT_FALSE(state.predictorOutput);
    TdtDecoderV3 decoder{ASRConfig{}};
    h = decoder.decodeWithTimings(planTensor(tokenPerFrame(10)), 1, 10, *decoderModel, *jointModel, state, {}, nullptr);
    EXPECT_TRUE(h.ySequence.empty());
    EXPECT_EQ(state.timeJump, 5);
    EXPECT_EQ(stateElement(state, 1), 0.0f);
}

TEST_F(TdtDecoder, DurationRules) {
    // A blank of duration class 0 still advances one frame.
    auto frames = plans(6, {{1, {{21}}}});
    frames[0].blankDurationClass = 0;
    EXPECT_EQ(decode(frames, state).timestamps, (Ids{1}));

    // Two zero-duration tokens at one frame: the first stays on the frame, the second moves on.
    TdtDecoderState s(2);
    auto h = decode(plans(8, {{2, {{31, 0}, {32, 0}}}, {3, {{33}}}}), s);
    EXPECT_EQ(h.ySequence, (Ids{31, 32, 33}));
    EXPECT_EQ(h.timestamps, (Ids{2, 2, 3}));
    EXPECT_EQ(h.tokenDurations, (Ids{0, 1, 1}));

    // With one symbol per step every emission forces one more frame.
    TdtDecoderState one(2);
    ASRConfig single({.tdtConfig = {.maxSymbolsPerStep = 1}});
    EXPECT_EQ(decode(plans(8, {{1, {{41}}}, {2, {{42}}}, {3, {{43}}}}), one, {}, single).timestamps, (Ids{1, 3}));
}

TEST_F(TdtDecoder, StopsAtTheTokenLimitWithANegativeTimeJump) {
    auto h = decode(tokenPerFrame(188), state);
    EXPECT_EQ(h.ySequence.size(), 150u);
    EXPECT_EQ(h.timestamps.back(), 149);
    EXPECT_EQ(state.timeJump, 151 - 188);
    EXPECT_EQ(state.lastToken, 100 + 149);
}

TEST_F(TdtDecoder, LastChunkFinalizationRecoversTrailingTokens) {
    // A token at the last frame whose advance leaves the window is left for the next window...
    auto frames = plans(6, {{5, {{51, 2}}}});
    auto h = decode(frames, state);
    EXPECT_TRUE(h.ySequence.empty());
    EXPECT_EQ(state.timeJump, 1);

    // ...unless the window ends the stream: the probes emit it and clear the carried values.
    TdtDecoderState last(2);
    const auto before = jointPredictions();
    h = decode(frames, last, {.isLastChunk = true});
    EXPECT_EQ(h.ySequence, (Ids{51}));
    EXPECT_EQ(h.timestamps, (Ids{5}));
    EXPECT_FALSE(last.timeJump);
    EXPECT_FALSE(last.predictorOutput);
    // Five frames of the main loop, then probes until five blanks follow the recovered token.
    EXPECT_EQ(jointPredictions() - before, 6 + 6);

    TdtDecoderState none(2);
    const auto start = jointPredictions();
    h = decode(frames, none, {.isLastChunk = true}, ASRConfig({.tdtConfig = {.consecutiveBlankLimit = 0}}));
    EXPECT_TRUE(h.ySequence.empty());
    EXPECT_EQ(jointPredictions() - start, 6);
}

TEST_F(TdtDecoder, SuppressedTokensStillAdvanceTheState) {
    auto h = decode(plans(8, {{2, {{61}}}, {4, {{62}}}}), state,
                    {.globalFrameOffset = 10, .emitTokensAfterGlobalFrame = 100});
    EXPECT_TRUE(h.ySequence.empty() && h.timestamps.empty() && h.tokenConfidences.empty());
    EXPECT_EQ(h.lastToken, 62);
    EXPECT_EQ(state.lastToken, 62);
    EXPECT_EQ(stateElement(state, 0), 62.0f);
    EXPECT_EQ(state.predictorOutput->at<float>({0, 0, 0}), 62.0f);

    TdtDecoderState s(2);
    h = decode(plans(8, {{2, {{61}}}, {4, {{62}}}}), s, {.globalFrameOffset = 10, .emitTokensAfterGlobalFrame = 13});
    EXPECT_EQ(h.ySequence, (Ids{62}));
}

TEST_F(TdtDecoder, PunctuationAtTheEndDropsTheCachedProjection) {
    decode(plans(6, {{3, {{7883}}}}), state);
    EXPECT_EQ(state.lastToken, 7883);
    EXPECT_FALSE(state.predictorOutput);
    const float steps = stateElement(state, 1);
    // The next window feeds 7883 once more before its first joint step.
    const auto before = decoderPredictions();
    decode(plans(30), state);  // starts at frame 25: the carried jump is 0
    EXPECT_EQ(decoderPredictions() - before, 1);
    EXPECT_EQ(stateElement(state, 1), steps + 1);
    EXPECT_EQ(stateElement(state, 0), 7883.0f);
}

TEST_F(TdtDecoder, LanguageFilterAppliesOnlyWithALanguage) {
    const std::string mark = "\u2581";
    Vocabulary vocabulary{{71, mark + "hello"}, {72, mark + "\u043f\u0440\u0438"}, {73, ","}, {74, mark + "x"}};
    auto frames = plans(4, {{1, {{71}}}});
    auto h = decode(frames, state, {.language = Language::russian}, {}, std::nullopt, &vocabulary);
    EXPECT_EQ(h.ySequence, (Ids{72}));  // the best Cyrillic or neutral candidate of 71, 72, 73, 74
    TdtDecoderState s(2);
    EXPECT_EQ(decode(frames, s, {}, {}, std::nullopt, &vocabulary).ySequence, (Ids{71}));

    // Without a language the top-K outputs are never read, even when malformed.
    writeJoint(dir / "Broken.mlmodelc", {.topK = 2, .omitTopKLogits = true});
    jointModel = load(dir / "Broken.mlmodelc");
    TdtDecoderState t(2);
    EXPECT_EQ(decode(frames, t).ySequence, (Ids{71}));
    TdtDecoderState u(2);
    EXPECT_THROW(decode(frames, u, {.language = Language::russian}, {}, std::nullopt, &vocabulary), ASRError);
}

TEST_F(TdtDecoder, FailuresLeaveTokenAndTimeJumpUnwritten) {
    try {
        decode(tokenPerFrame(6), state, {.contextFrameAdjustment = -3});
        FAIL();
    } catch (const ASRError& e) {
        EXPECT_STREQ(e.what(), "ASR processing failed: Encoder frame index out of range: -3");
    }
    EXPECT_FALSE(state.lastToken || state.timeJump);

    TdtDecoderState s(2);
    try {
        decode(plans(6, {{1, {{81, 7}}}}), s);
        FAIL();
    } catch (const ASRError& e) {
        EXPECT_STREQ(e.what(), "ASR processing failed: Duration bin index out of range: 7");
    }

    std::stop_source stop;
    stop.request_stop();
    TdtDecoderState c(2);
    EXPECT_THROW(decode(tokenPerFrame(6), c, {}, {}, std::nullopt, nullptr, stop.get_token()),
                 quillmere::CancellationError);
    EXPECT_FALSE(c.lastToken || c.timeJump);
}

TEST_F(TdtDecoder, ClampsConfidencesAndAdaptsToTheSmallBlank) {
    writeJoint(dir / "Nan.mlmodelc", {.probabilityNaN = true});
    jointModel = load(dir / "Nan.mlmodelc");
    auto h = decode(plans(4, {{1, {{91}}}}), state);
    EXPECT_EQ(h.tokenConfidences, (std::vector<float>{0.0f}));

    // The version adapter decodes with blank 1024 whatever the configuration says.
    writeJoint(dir / "Small.mlmodelc", {.blank = 1024});
    jointModel = load(dir / "Small.mlmodelc");
    TdtDecoderV2 adapter(ASRConfig{});
    EXPECT_EQ(adapter.config().tdtConfig().blankId, 1024);
    TdtDecoderState s(2);
    h = adapter.decodeWithTimings(planTensor(plans(4, {{2, {{92}}}})), 4, 4, *decoderModel, *jointModel, s,
                                  {.language = Language::russian});
    EXPECT_EQ(h.ySequence, (Ids{92}));
}

TEST_F(TdtDecoder, ConsecutiveWindowsContinueEachOther) {
    // Window 1 ends with a token whose two-frame advance crosses into window 2.
    decode(plans(6, {{5, {{101, 2}}}}), state);
    EXPECT_EQ(state.timeJump, 1);
    // Window 2 starts two frames of context in: the overshoot lands one frame later.
    auto h = decode(plans(8, {{2, {{102}}}, {3, {{103}}}}), state, {.contextFrameAdjustment = 2});
    EXPECT_EQ(h.ySequence, (Ids{103}));
}

}  // namespace
