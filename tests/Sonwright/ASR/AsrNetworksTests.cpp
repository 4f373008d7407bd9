#include "Sonwright/ASR/AsrManager.hpp"
#include "Sonwright/ASR/AsrModels.hpp"

#include "Sonwright/support/TinyTransducer.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace sonwright;

namespace {

// The recognizer over the engine's own transducer networks (a tiny set with the real features):
// the model set loads through the cache, and both the single-window and the chunked paths run.
TEST(AsrOverTheNetworks, LoadsAndTranscribesWithTheRealArchitectures) {
    quillmere::testing::TempDir dir;
    const auto folder = dir / "parakeet-tdt-0.6b-v3";
    sonwright::testing::writeTinyTransducer(folder);
    auto models = AsrModels::load(folder, std::nullopt, AsrModelVersion::v3, ParakeetEncoderPrecision::int8);
    EXPECT_EQ(models.vocabulary.size(), 8192u);
    auto asr = AsrManager::create(ASRConfig({.parallelChunkConcurrency = 2}), models);

    // The application's warm-up: one second of silence, result discarded.
    TdtDecoderState state(2);
    const auto warmup = asr->transcribe(std::vector<float>(16000, 0.0f), state);
    EXPECT_DOUBLE_EQ(warmup.duration, 1.0);

    // 20 s of a tone: two chunks on two workers, merged into one result.
    std::vector<float> tone(320000);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * std::sin(static_cast<float>(i) * 0.05f);
    const auto result = asr->transcribe(tone, state, Language::german);
    EXPECT_DOUBLE_EQ(result.duration, 20.0);
    ASSERT_TRUE(result.tokenTimings);
    for (const auto& t : *result.tokenTimings) {
        EXPECT_GE(t.startTime, 0.0);
        EXPECT_LE(t.endTime, 20.0 + 0.5);
        EXPECT_LT(t.tokenId, 8192);
    }
    EXPECT_GE(result.confidence, 0.1f);
    EXPECT_LE(result.confidence, 1.0f);
}

}  // namespace
