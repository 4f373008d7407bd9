#pragma once

#include "Audio/Streaming/Accelerate/AccelerateTdtDecoder.hpp"
#include "Platform/ModelRuntime/Model.hpp"
#include "Sonwright/support/ScriptedTransducer.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace quillmere::testing {

using sonwright::testing::ScriptedEncoderOptions;
using sonwright::testing::ScriptedFrame;
using sonwright::testing::ScriptedToken;
using sonwright::testing::ScriptedTopK;

inline constexpr std::int64_t kBlank = 8192;

// Each test starts with no graphs compiled in the process and a model folder of scripted networks;
// each decoder it makes replays its own script.
class DecoderTest : public ::testing::Test {
protected:
    void SetUp() override {
        AccelerateTdtDecoder::resetProcessStateForTesting();
        sonwright::testing::writeScriptedDecoderFolder(dir_.path());
    }
    void TearDown() override { AccelerateTdtDecoder::resetProcessStateForTesting(); }

    const std::filesystem::path& modelDir() const { return dir_.path(); }

    // The set of a decoder whose encoder replays `frames`.
    sonwright::AsrModels modelsFor(const std::vector<ScriptedFrame>& frames,
                                   const ScriptedEncoderOptions& options = {}) {
        const auto folder = dir_.path() / ("Encoder" + std::to_string(++encoders_) + ".mlmodelc");
        sonwright::testing::writeScriptedEncoder(folder, frames, options);
        sonwright::AsrModels models;
        models.encoder = runtime::Model::load(folder);
        models.version = sonwright::AsrModelVersion::v3;
        for (std::int64_t id = 0; id < 100; ++id) models.vocabulary[id] = "\xE2\x96\x81w" + std::to_string(id);
        return models;
    }

    std::unique_ptr<AccelerateTdtDecoder> decoderFor(const std::vector<ScriptedFrame>& frames,
                                                     const ScriptedEncoderOptions& options = {}) {
        return std::make_unique<AccelerateTdtDecoder>(modelsFor(frames, options), dir_.path());
    }

    TempDir dir_;
    int encoders_ = 0;
};

// Frames that answer blank, then `tokens` at their frames.
inline std::vector<ScriptedFrame> blankFrames(std::size_t count, float blankProbability = 0.95f) {
    ScriptedFrame frame;
    frame.blankProbability = blankProbability;
    return std::vector<ScriptedFrame>(count, frame);
}

inline ScriptedFrame tokenFrame(std::int64_t id, std::int64_t durationClass = 1, float probability = 0.9f) {
    ScriptedFrame frame;
    frame.tokens = {ScriptedToken{id, durationClass, probability, std::nullopt}};
    return frame;
}

// A window's samples at a constant level in dB per 1280-sample frame.
inline std::vector<float> levels(const std::vector<float>& frameDb) {
    std::vector<float> samples;
    samples.reserve(frameDb.size() * 1280);
    for (const float db : frameDb) samples.insert(samples.end(), 1280, std::pow(10.0f, db / 20.0f));
    return samples;
}

inline std::vector<std::int64_t> ids(const std::vector<StreamingToken>& tokens) {
    std::vector<std::int64_t> out;
    for (const auto& token : tokens) out.push_back(token.tokenId);
    return out;
}

// The set of a decoder over the real networks of a tiny transducer set written into `dir`.
inline sonwright::AsrModels tinySetModels(const std::filesystem::path& dir) {
    sonwright::AsrModels models;
    models.encoder = runtime::Model::load(dir / "Encoder.mlmodelc");
    models.version = sonwright::AsrModelVersion::v3;
    for (std::int64_t id = 0; id < 8192; ++id) models.vocabulary[id] = "p" + std::to_string(id);
    return models;
}

inline std::vector<std::int64_t> frames(const std::vector<StreamingToken>& tokens) {
    std::vector<std::int64_t> out;
    for (const auto& token : tokens) out.push_back(token.frameIndex);
    return out;
}

}  // namespace quillmere::testing
