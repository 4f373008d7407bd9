#include "Audio/Streaming/Accelerate/DecoderTestSupport.hpp"
#include "Sonwright/support/TinyTransducer.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace quillmere::testing {
namespace {

// A blank scan decides several frames in one product; the pass must come out exactly as when
// every frame is decided alone: the same tokens with their frames, confidences and decoder
// frames, the same blank runs and ratio.
struct PassResult {
    std::vector<StreamingToken> tokens;
    std::vector<AccelerateTdtDecoder::BlankRun> runs;
    float blankRatio = 0;
    bool operator==(const PassResult&) const = default;
};

struct WindowCase {
    std::int64_t decodeStartFrame = 0;
    bool isLastChunk = false;
    std::optional<std::int64_t> warmupEmitFromFrame;
};

PassResult decodeWith(AccelerateTdtDecoder& decoder, std::int64_t lookahead, const std::vector<float>& samples,
                      const WindowCase& window) {
    decoder.setBlankScanLookahead(lookahead);
    decoder.prepareAudio(samples);
    PassResult result;
    result.tokens = decoder.transcribePrepared(static_cast<std::int64_t>(samples.size()), 0, window.decodeStartFrame,
                                               window.isLastChunk, window.warmupEmitFromFrame, {});
    result.runs = decoder.lastBlankRuns();
    result.blankRatio = decoder.lastBlankRatio();
    return result;
}

// Every lookahead against frame-by-frame decisions, on every window case; the same decoder
// decodes them all, so nothing decided in one window or under one prediction leaks into the next.
void expectSameDecisions(AccelerateTdtDecoder& decoder, const std::vector<float>& samples,
                         const std::vector<WindowCase>& windows) {
    for (const auto& window : windows) {
        const PassResult reference = decodeWith(decoder, 1, samples, window);
        ASSERT_FALSE(reference.tokens.empty()) << window.decodeStartFrame;
        ASSERT_FALSE(reference.runs.empty()) << window.decodeStartFrame;
        for (const std::int64_t lookahead : {2, 8, 64, 1000}) {
            EXPECT_EQ(decodeWith(decoder, lookahead, samples, window), reference)
                << "lookahead " << lookahead << ", decode start " << window.decodeStartFrame;
        }
    }
}

// Raises the tiny joint's blank so that about nine frames in ten are blank, with a token every few frames.
constexpr float kTinyBlankOffset = 0.58f;
const std::vector<WindowCase> kWindows = {{0, false, std::nullopt}, {0, true, std::nullopt}, {9, true, 4}};

TEST_F(DecoderTest, BlankScansDecideTheFramesTheStepByStepLoopDecides) {
    // Runs of blanks of varying confidence, tokens that answer only after another, zero-duration
    // stays, a frame that answers again and again, and a run to the window's end.
    std::vector<ScriptedFrame> script;
    for (int block = 0; block < 4; ++block) {
        for (int i = 0; i < 5 + block * 3; ++i) {
            ScriptedFrame blank;
            blank.blankProbability = 0.5f + 0.04f * static_cast<float>((i * 7 + block) % 11);
            script.push_back(blank);
        }
        ScriptedFrame tokens;
        tokens.tokens = {ScriptedToken{20 + block, 0, 0.7f, std::nullopt},
                         ScriptedToken{30 + block, 2, 0.6f, std::nullopt},
                         ScriptedToken{40 + block, 1, 0.8f, 20 + block}};
        script.push_back(tokens);
        script.push_back(tokenFrame(50 + block, 3, 0.55f));
    }
    ScriptedFrame cyclic;
    cyclic.tokens = {ScriptedToken{60, 0, 0.9f, std::nullopt}};
    cyclic.cyclic = true;
    script.push_back(cyclic);
    const auto tail = blankFrames(9, 0.8f);
    script.insert(script.end(), tail.begin(), tail.end());

    auto decoder = decoderFor(script);
    const std::vector<float> samples(script.size() * 1280, 0.05f);
    expectSameDecisions(*decoder, samples, kWindows);
}

// The joint of a tiny random set, its blank raised so that most frames are blank, in float32 and
// int8 steps: the batched output product must round every frame as the one-row product does.
TEST(BlankScanLookaheadWithRealNetworks, DecidesTheFramesTheStepByStepLoopDecides) {
    for (const auto precision : {std::optional<runtime::WeightPrecision>(),
                                 std::optional<runtime::WeightPrecision>(runtime::WeightPrecision::int8)}) {
        AccelerateTdtDecoder::resetProcessStateForTesting();
        TempDir dir;
        sonwright::testing::TinyTransducerSpec spec;
        spec.jointHidden = 64;
        spec.stepPrecision = precision;
        spec.blankLogitOffset = kTinyBlankOffset;
        sonwright::testing::writeTinyTransducer(dir.path(), spec);
        const auto models = tinySetModels(dir.path());

        std::vector<float> samples(160000);
        std::uint32_t state = 11;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            state = state * 1664525u + 1013904223u;
            const bool pause = (i / 16000) % 3 == 2;
            samples[i] = (pause ? 0.01f : 0.3f) * (static_cast<float>(state >> 8) / 16777216.0f - 0.5f);
        }
        AccelerateTdtDecoder decoder(models, dir.path());
        expectSameDecisions(decoder, samples, kWindows);
        AccelerateTdtDecoder::resetProcessStateForTesting();
    }
}

}  // namespace
}  // namespace quillmere::testing
