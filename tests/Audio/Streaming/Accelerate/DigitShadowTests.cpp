#include "Audio/ScopedTunables.hpp"
#include "Audio/Streaming/Accelerate/DecoderTestSupport.hpp"

#include "Utilities/CapturedLog.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace quillmere::testing {
namespace {

using Reading = AccelerateTdtDecoder::ScoredReading;
using Span = DigitRunVerbalizer::JudgedSpan;

DigitRunVerbalizer::Run run(std::int64_t first, std::int64_t last, std::string digits = "330") {
    return {{0, 3}, {first, last}, std::move(digits), false};
}

Reading scored(std::string label, float score, std::vector<std::int64_t> pieces = {}, bool bound = false) {
    return {{std::move(label), {"three", "thirty"}, {}}, score, std::move(pieces), bound};
}

TEST(DigitShadowRules, RunsNearTheWindowsEdgesOrTooLongToAlignWaitForALaterWindow) {
    struct Case {
        std::int64_t start, end;
        bool edge;
    };
    const std::vector<Case> cases{{3, 10, true},    {4, 10, false},  {170, 184, false},
                                  {170, 185, true}, {50, 83, false}, {50, 84, true}};
    for (const auto& c : cases) {
        EXPECT_EQ(AccelerateTdtDecoder::isEdgeRun(c.start, c.end, 187), c.edge) << c.start << "-" << c.end;
    }
}

TEST(DigitShadowRules, TheSameDigitsJudgedWithinThreeFramesAreNotJudgedAgain) {
    const std::vector<Span> skip{{{40, 44}, "330"}};
    EXPECT_TRUE(AccelerateTdtDecoder::wasJudgedBefore(run(42, 46), skip));
    EXPECT_TRUE(AccelerateTdtDecoder::wasJudgedBefore(run(47, 50), skip));   // 3 frames after
    EXPECT_TRUE(AccelerateTdtDecoder::wasJudgedBefore(run(30, 37), skip));   // 3 frames before
    EXPECT_FALSE(AccelerateTdtDecoder::wasJudgedBefore(run(48, 50), skip));  // 4 frames after
    EXPECT_FALSE(AccelerateTdtDecoder::wasJudgedBefore(run(40, 44, "331"), skip));
    EXPECT_FALSE(AccelerateTdtDecoder::wasJudgedBefore(run(40, 44), {}));
}

TEST(DigitShadowRules, TheClockReadingMustWinByTheMargin) {
    EXPECT_TRUE(AccelerateTdtDecoder::clockWins({scored("clock", -4)}, 3));  // alone: an infinite margin
    EXPECT_TRUE(AccelerateTdtDecoder::clockWins({scored("clock", -4), scored("digits", -7)}, 3));
    EXPECT_FALSE(AccelerateTdtDecoder::clockWins({scored("clock", -4), scored("digits", -6.9f)}, 3));
    EXPECT_FALSE(AccelerateTdtDecoder::clockWins({scored("digits", -1), scored("clock", -7)}, 3));
    EXPECT_FALSE(AccelerateTdtDecoder::clockWins({}, 3));
}

TEST(DigitShadowRules, TheVerdictLineListsTheScoresTheMarginAndTheDecision) {
    const auto piece = [](std::int64_t id) -> std::optional<std::string> {
        if (id == 1) return "\xE2\x96\x81three";
        if (id == 2) return "\xE2\x96\x81thirty";
        return std::nullopt;
    };
    EXPECT_EQ(AccelerateTdtDecoder::verdictLine(
                  run(100, 112), {scored("clock", -4, {1, 2}), scored("digits", -6.9f, {1, 9}, true)}, 3, piece),
              "🔤 [digitShadow] run '330' f100-112 scores: clock=-4.0[▁three|▁thirty] digits=≤-6.9[▁three|?] "
              "margin=≥2.9 [near-margin] → keep (clock wins)");
    EXPECT_EQ(AccelerateTdtDecoder::verdictLine(run(100, 112), {scored("clock", -4, {1})}, 3, piece),
              "🔤 [digitShadow] run '330' f100-112 scores: clock=-4.0[▁three] margin=inf → REWRITE");
    EXPECT_EQ(AccelerateTdtDecoder::verdictLine(run(100, 112), {scored("digits", -2), scored("clock", -5)}, 3, piece),
              "🔤 [digitShadow] run '330' f100-112 scores: digits=-2.0[] clock=-5.0[] margin=3.0 → keep (digits wins)");
}

TEST(DigitShadowRules, ARewrittenRunSpreadsItsReadingsTokensOverItsFrames) {
    const auto evidence = AccelerateTdtDecoder::rewriteEvidence(run(100, 112), scored("clock", -1, {7, 8, 9}));
    EXPECT_EQ(evidence.frames, (DigitRunVerbalizer::FrameRange{100, 112}));
    EXPECT_EQ(evidence.digits, "330");
    EXPECT_EQ(evidence.spelled, (std::vector<std::string>{"three", "thirty"}));
    ASSERT_EQ(evidence.words.size(), 3u);
    EXPECT_EQ(frames(evidence.words), (std::vector<std::int64_t>{100, 106, 112}));
    EXPECT_EQ(ids(evidence.words), (std::vector<std::int64_t>{7, 8, 9}));
    for (const auto& word : evidence.words) {
        EXPECT_EQ(word.confidence, 1.0f);
        EXPECT_EQ(word.decoderFrame, std::nullopt);
    }
    EXPECT_EQ(frames(AccelerateTdtDecoder::rewriteEvidence(run(100, 112), scored("clock", -1, {7})).words),
              std::vector<std::int64_t>{100});
}

TEST(DigitRunEvidence, RoundTripsThroughItsJsonFormAndRequiresEveryKey) {
    const DigitRunVerbalizer::Evidence evidence{{3, 9}, "330", {{7, 3, 1.0f, std::nullopt}}, {"three", "thirty"}};
    const Json json = evidence;
    EXPECT_EQ(json.dump(), R"({"frames":[3,9],"digits":"330","words":[{"tokenId":7,"frameIndex":3,"confidence":1.0}],)"
                           R"("spelled":["three","thirty"]})");
    EXPECT_EQ(json.get<DigitRunVerbalizer::Evidence>(), evidence);
    for (const char* key : {"frames", "digits", "words", "spelled"}) {
        Json partial = json;
        partial.erase(key);
        EXPECT_THROW((void)partial.get<DigitRunVerbalizer::Evidence>(), JsonDecodingError) << key;
    }
    Json wrong = json;
    wrong["frames"] = Json::array({3});
    EXPECT_THROW((void)wrong.get<DigitRunVerbalizer::Evidence>(), JsonDecodingError);
}

using DigitShadowPass = DecoderTest;

TEST_F(DigitShadowPass, OnlyZeroSwitchesThePassOff) {
    for (const auto& [value, consulted] :
         std::vector<std::pair<std::string, bool>>{{"0", false}, {"00", true}, {"1", true}}) {
        ScopedTunables shadow({{"QUILLMERE_ASR_DIGIT_SHADOW", value}});
        EXPECT_EQ(DigitRunVerbalizer::isEnabled(), consulted) << value;
        auto decoder = decoderFor({tokenFrame(10), tokenFrame(11), ScriptedFrame{}});
        decoder->setShadowSkip({{{0, 1}, "10"}});
        decoder->transcribe(std::vector<float>(3 * 1280, 0.0f), 0, 0, true, {});
        EXPECT_TRUE(decoder->lastDigitRunEvidence().empty()) << value;
        EXPECT_TRUE(decoder->lastDigitRunsJudged().empty()) << value;
        EXPECT_EQ(decoder->shadowSkip().size(), 1u);  // the caller's spans stay as they were
    }
}

TEST(DigitShadowSettings, TheMarginIsAWholeFiniteNumberOrThree) {
    for (const auto& [value, margin] : std::vector<std::pair<std::optional<std::string>, float>>{
             {std::nullopt, 3.0f}, {"2.5", 2.5f}, {" 2.5", 3.0f}, {"2.5x", 3.0f}, {"inf", 3.0f}, {"nan", 3.0f}}) {
        ScopedTunables env({{"QUILLMERE_ASR_DIGIT_SHADOW_MARGIN", value}});
        EXPECT_EQ(DigitRunVerbalizer::alignmentMargin(), margin) << value.value_or("(unset)");
    }
}

}  // namespace
}  // namespace quillmere::testing
