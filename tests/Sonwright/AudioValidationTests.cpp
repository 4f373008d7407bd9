#include "Sonwright/Diarizer/AudioValidation.hpp"
#include "Sonwright/TTS/AudioPostProcessor.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

using namespace sonwright;

namespace {

TEST(AudioValidation, RecordingChecksInOrder) {
    AudioValidation validation;
    struct Case {
        std::vector<float> samples;
        float duration;
        std::vector<std::string> issues;
    };
    const Case cases[] = {
        {{}, 0.0f, {"Audio too short (minimum 1 second)", "No audio data", "Audio too quiet or silent"}},
        {std::vector<float>(8000, 0.5f), 0.5f, {"Audio too short (minimum 1 second)"}},
        {std::vector<float>(16000, 0.0f), 1.0f, {"Audio too quiet or silent"}},
        {std::vector<float>(16000, 0.02f), 1.0f, {}},
    };
    for (const auto& c : cases) {
        auto result = validation.validateAudio(c.samples);
        EXPECT_FLOAT_EQ(result.durationSeconds, c.duration);
        EXPECT_EQ(result.issues, c.issues);
        EXPECT_EQ(result.isValid, c.issues.empty());
    }
}

TEST(AudioValidation, Embeddings) {
    AudioValidation validation;
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(validation.validateEmbedding({}));
    EXPECT_FALSE(validation.validateEmbedding({0.5f, inf}));
    EXPECT_FALSE(validation.validateEmbedding({nan, 0.5f}));
    EXPECT_FALSE(validation.validateEmbedding({0.05f, 0.05f}));
    EXPECT_FALSE(validation.validateEmbedding({0.1f}));
    EXPECT_TRUE(validation.validateEmbedding({0.2f}));
}

TEST(AudioPostProcessor, RumbleFilterOnConstantSignal) {
    std::vector<float> constant(100, 1.0f);
    AudioPostProcessor::removeRumble(constant, 24000, 80);
    EXPECT_EQ(constant[0], 1.0f);
    for (std::size_t i = 1; i < constant.size(); ++i) EXPECT_EQ(constant[i], 0.0f);
    std::vector<float> one{0.7f};
    AudioPostProcessor::removeRumble(one, 24000, 80);
    AudioPostProcessor::smoothHighFrequencies(one, 24000, 10000);
    EXPECT_EQ(one, std::vector<float>{0.7f});
}

TEST(AudioPostProcessor, DeEsserCoefficientsAndPassThrough) {
    auto q = AudioPostProcessor::highShelf(24000, 6000, -3);
    EXPECT_NEAR(q.b0, 0.84139514f, 1e-6f);
    EXPECT_NEAR(q.b1, 0.085031606f, 1e-6f);
    EXPECT_NEAR(q.b2, 0.14581876f, 1e-6f);
    EXPECT_NEAR(q.a1, -0.10106043f, 1e-6f);
    EXPECT_NEAR(q.a2, 0.17330593f, 1e-6f);

    std::vector<float> two{0.3f, -0.2f};
    AudioPostProcessor::deEss(two, 24000, 6000, -3);
    EXPECT_EQ(two, (std::vector<float>{0.3f, -0.2f}));

    std::vector<float> signal{0.1f, -0.4f, 0.9f, 0.2f, -0.7f, 0.3f};
    auto copy = signal;
    AudioPostProcessor::deEss(copy, 24000, 6000, 0);
    for (std::size_t i = 0; i < signal.size(); ++i) EXPECT_NEAR(copy[i], signal[i], 1e-5f);
}

TEST(AudioPostProcessor, PositiveDeEssAmountOnlyRemovesRumble) {
    std::vector<float> signal{0.1f, -0.4f, 0.9f, 0.2f, -0.7f, 0.3f};
    auto expected = signal;
    AudioPostProcessor::removeRumble(expected, 24000, 80);
    auto processed = signal;
    AudioPostProcessor::applyTtsPostProcessing(processed, 24000, 3.0f, false);
    EXPECT_EQ(processed, expected);
    AudioPostProcessor::smoothHighFrequencies(expected, 24000, 10000);
    processed = signal;
    AudioPostProcessor::applyTtsPostProcessing(processed, 24000, 3.0f, true);
    EXPECT_EQ(processed, expected);
}

}  // namespace
