#include "Audio/Streaming/Accelerate/DecoderTestSupport.hpp"

#include "Sonwright/support/TinyTransducer.hpp"
#include "Utilities/ANEOccupancy.hpp"
#include "Utilities/CapturedLog.hpp"

#include <gtest/gtest.h>

namespace quillmere::testing {
namespace {

using sonwright::testing::scriptedEncoderLastMelLength;

using WindowTranscription = DecoderTest;

// Every frame emits its own token (its frame number + 1) and moves on one frame.
std::vector<ScriptedFrame> tokenEveryFrame(std::size_t count) {
    std::vector<ScriptedFrame> frames;
    for (std::size_t f = 0; f < count; ++f) frames.push_back(tokenFrame(static_cast<std::int64_t>(f) + 1));
    return frames;
}

TEST_F(WindowTranscription, AWindowHoldsAtMostFifteenSecondsOfSamples) {
    auto decoder = decoderFor(tokenEveryFrame(4));
    EXPECT_EQ(decoder->prepareAudio(std::vector<float>(240000, 0.1f)), 240000);
    const auto before = sonwright::testing::scriptedEncoderPredictions();
    try {
        decoder->transcribe(std::vector<float>(240001, 0.1f), 0, 0, false, {});
        FAIL() << "decoded";
    } catch (const AccelerateTdtError& error) {
        EXPECT_EQ(error.kind(), AccelerateTdtError::Kind::preprocessorFailed);
        EXPECT_EQ(std::string(error.what()),
                  "Accelerate TDT preprocessor failed: Input too long: 240001 samples exceeds 240000 limit (15s)");
    }
    EXPECT_EQ(sonwright::testing::scriptedEncoderPredictions(), before);
}

TEST_F(WindowTranscription, TheEncoderIsGivenTheMelFramesOfTheSamples) {
    auto decoder = decoderFor(tokenEveryFrame(4));
    const std::vector<std::pair<std::size_t, std::int64_t>> cases{{0, 0}, {16000, 100}, {16001, 101}, {240000, 1500}};
    for (const auto& [samples, melLength] : cases) {
        decoder->transcribe(std::vector<float>(samples, 0.01f), 0, 0, false, {});
        EXPECT_EQ(scriptedEncoderLastMelLength(), melLength) << samples;
    }
}

TEST_F(WindowTranscription, WithoutAnEncoderLengthTheSampleCountSetsTheFramesUpToTheCapacity) {
    ScriptedEncoderOptions options;
    options.omitLength = true;
    auto decoder = decoderFor(tokenEveryFrame(188), options);
    EXPECT_EQ(decoder->transcribe(std::vector<float>(160000, 0.0f), 0, 0, false, {}).size(), 125u);
    EXPECT_EQ(decoder->transcribe(std::vector<float>(240000, 0.0f), 0, 0, false, {}).size(), 187u);
}

TEST_F(WindowTranscription, ALongerEncoderLengthIsClampedToWhatTheOutputAndTheBuffersHold) {
    CapturedLog log;
    ScriptedEncoderOptions options;
    options.reportedLength = 188;
    auto full = decoderFor(tokenEveryFrame(188), options);
    EXPECT_EQ(full->transcribe(std::vector<float>(1280, 0.0f), 0, 0, false, {}).size(), 187u);
    EXPECT_TRUE(log.anyContains(
        "[AccelerateTdtDecoder] encoder_length 188 exceeds capacity — clamped to 187 (maxFrames=187, tensorT=188)"));

    options.reportedLength = 150;
    auto short_ = decoderFor(tokenEveryFrame(140), options);
    EXPECT_EQ(short_->transcribe(std::vector<float>(1280, 0.0f), 0, 0, false, {}).size(), 140u);
    EXPECT_TRUE(log.anyContains("encoder_length 150 exceeds capacity — clamped to 140 (maxFrames=187, tensorT=140)"));
}

TEST_F(WindowTranscription, AnEncoderWithoutItsOutputFailsNamingWhatItGave) {
    ScriptedEncoderOptions options;
    options.outputName = "features";
    auto decoder = decoderFor(tokenEveryFrame(4), options);
    try {
        decoder->transcribe(std::vector<float>(5120, 0.0f), 0, 0, false, {});
        FAIL() << "decoded";
    } catch (const AccelerateTdtError& error) {
        EXPECT_EQ(error.kind(), AccelerateTdtError::Kind::encoderFailed);
        EXPECT_EQ(
            std::string(error.what()),
            "Accelerate TDT encoder failed: Missing encoder output. Available: [\"encoder_length\", \"features\"]");
    }
}

TEST_F(WindowTranscription, AFailingEncoderReleasesTheLockAndTheOccupancyAndKeepsThePreviousEvidence) {
    CapturedLog log;
    ScriptedEncoderOptions failing;
    failing.fails = true;
    auto broken = decoderFor(tokenEveryFrame(4), failing);
    const std::vector<DigitRunVerbalizer::Evidence> evidence{{{3, 5}, "330", {}, {"three", "thirty"}}};
    broken->restoreCachedPassState(0.5f, {}, evidence);
    EXPECT_THROW(broken->transcribe(std::vector<float>(5120, 0.0f), 0, 0, false, {}), runtime::RuntimeError);
    EXPECT_EQ(ANEOccupancy::describe(), "none");
    EXPECT_EQ(broken->lastDigitRunEvidence(), evidence);
    EXPECT_FALSE(log.anyContains("preprocess="));

    // The lock is free for the next prediction, and the timing line counts the window itself.
    auto working = decoderFor(tokenEveryFrame(4));
    EXPECT_EQ(ids(working->transcribe(std::vector<float>(5120, 0.0f), 0, 0, false, {})),
              (std::vector<std::int64_t>{1, 2, 3, 4}));
    const auto timing = log.matching("⏱️  [AccelerateTdtDecoder] preprocess=");
    ASSERT_EQ(timing.size(), 1u);
    EXPECT_NE(timing[0].find("ms, tokens=4, ane=asrEncode:1"), std::string::npos) << timing[0];
}

TEST_F(WindowTranscription, EveryWindowStartsFromAZeroStateAndNoPreviousToken) {
    // Frame 0 answers 5, then 6 after 5; a window starting after 6 would answer blank there.
    ScriptedFrame first;
    first.tokens = {{5, 0, 0.9f, std::nullopt}, {6, 1, 0.9f, std::nullopt}};
    std::vector<ScriptedFrame> script{first};
    for (int i = 0; i < 3; ++i) script.push_back(ScriptedFrame{});
    auto decoder = decoderFor(script);
    const auto once = decoder->transcribe(std::vector<float>(5120, 0.0f), 0, 0, false, {});
    const auto twice = decoder->transcribe(std::vector<float>(5120, 0.0f), 0, 0, false, {});
    EXPECT_EQ(ids(once), (std::vector<std::int64_t>{5, 6}));
    EXPECT_EQ(ids(twice), ids(once));
    const auto prepared = decoder->prepareAudio(std::vector<float>(5120, 0.0f));
    EXPECT_EQ(ids(decoder->transcribePrepared(prepared, 0, 0, false, std::nullopt, {})), ids(once));
}

TEST_F(WindowTranscription, ACachedWindowPutsItsPassResultsBack) {
    auto decoder = decoderFor(blankFrames(4));
    AccelerateTdtDecoder::BlankRun run;
    run.startFrame = 3;
    run.endFrame = 9;
    const std::vector<DigitRunVerbalizer::Evidence> evidence{{{3, 5}, "330", {}, {"three", "thirty"}}};
    decoder->restoreCachedPassState(0.25f, {run}, evidence);
    EXPECT_EQ(decoder->lastBlankRatio(), 0.25f);
    EXPECT_EQ(decoder->lastBlankRuns(), std::vector<AccelerateTdtDecoder::BlankRun>{run});
    EXPECT_EQ(decoder->lastDigitRunEvidence(), evidence);
    EXPECT_TRUE(decoder->lastBlankProbes().empty());
}

}  // namespace
}  // namespace quillmere::testing

namespace quillmere::testing {
namespace {

// The decoder over the real networks of a tiny transducer set (random weights, real shapes).
TEST(WindowTranscriptionWithRealNetworks, DecodesTheSameTokensInEveryDecoderWithTheirFramesInsideTheWindow) {
    AccelerateTdtDecoder::resetProcessStateForTesting();
    TempDir dir;
    sonwright::testing::writeTinyTransducer(dir.path());
    const auto models = tinySetModels(dir.path());

    std::vector<float> samples(48000);
    std::uint32_t state = 7;
    for (float& s : samples) {
        state = state * 1664525u + 1013904223u;
        s = (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) * 0.2f;
    }
    AccelerateTdtDecoder first(models, dir.path());
    AccelerateTdtDecoder second(models, dir.path());
    const auto tokens = first.transcribe(samples, 0, 0, true, {});
    EXPECT_EQ(second.transcribe(samples, 0, 0, true, {}), tokens);
    EXPECT_FALSE(tokens.empty());
    for (const auto& token : tokens) {
        EXPECT_GE(token.frameIndex, 0);
        EXPECT_LT(token.frameIndex, 38);  // 3 s are 37.5 encoder frames
        EXPECT_GE(token.confidence, 0.0f);
        EXPECT_LE(token.confidence, 1.0f);
        EXPECT_NE(token.tokenId, 8192);
    }
    AccelerateTdtDecoder::resetProcessStateForTesting();
}

}  // namespace
}  // namespace quillmere::testing
