// The whole model set end to end on a tiny configuration: samples through the preprocessor and
// the encoder into a greedy token-and-duration loop over the prediction and joint networks, each
// stage against the reference fed the same inputs.

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonwright/Networks/ReferenceTransducer.hpp"
#include "Sonwright/support/TinyTransducer.hpp"

#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>

namespace sonwright::testing {
namespace {

using quillmere::runtime::DataType;
using quillmere::runtime::FeatureMap;
using quillmere::runtime::GgufFile;
using quillmere::runtime::Model;
using quillmere::runtime::PredictionOptions;
using quillmere::runtime::Shape;
using quillmere::runtime::Tensor;

reference::Weights weightsIn(const std::filesystem::path& folder) {
    const auto file = GgufFile::open(folder / "model.gguf");
    reference::Weights weights;
    for (const auto& info : file.tensorInfos()) weights.emplace(info.name, file.requireTensor(info.name).toDoubles());
    return weights;
}

std::vector<float> speechLike(std::int64_t count) {
    std::vector<float> samples(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        samples[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * (200 + 300 * t) * t) * std::sin(2 * M_PI * 3 * t) +
                                        0.05 * std::sin(2 * M_PI * 2500 * t));
    }
    return samples;
}

TEST(TinyTransducer, ModelSetDecodesEndToEndLikeTheReference) {
    quillmere::testing::TempDir dir;
    const TinyTransducerSpec spec;
    writeTinyTransducer(dir.path(), spec);
    auto preprocessor = Model::load(dir / "Preprocessor.mlmodelc");
    auto encoder = Model::load(dir / "Encoder.mlmodelc");
    auto decoder = Model::load(dir / "Decoder.mlmodelc");
    auto joint = Model::load(dir / "JointDecisionv3.mlmodelc");

    // Three seconds of which two and a half are real, the rest zero padding.
    const std::int64_t n = 48000, real = 40000;
    auto samples = speechLike(real);
    samples.resize(static_cast<std::size_t>(n), 0.0f);
    const auto features =
        preprocessor->predict({{"audio_signal", Tensor::fromValues<float>({1, n}, samples)},
                               {"audio_length", Tensor::fromValues<std::int32_t>({1}, {static_cast<int>(real)})}});
    // The encoder takes the preprocessor's outputs as they are, by name.
    const auto encoded = encoder->predict(features);
    const Tensor& frames = encoded.at("encoder");
    ASSERT_EQ(frames.shape(), (Shape{1, 1024, 38}));
    const std::int64_t valid = encoded.at("encoder_length").at<std::int32_t>({0});
    EXPECT_EQ(valid, 32);  // 250 mel frames, halved three times

    const auto melReference =
        reference::preprocess(spec.preprocessorConfig(), weightsIn(dir / "Preprocessor.mlmodelc"), samples, real);
    const auto encoderReference = reference::encode(spec.encoderConfig(), weightsIn(dir / "Encoder.mlmodelc"),
                                                    melReference.features, melReference.valid);
    ASSERT_EQ(encoderReference.valid, valid);
    for (std::int64_t t = 0; t < 38; ++t) {
        for (std::int64_t c = 0; c < 1024; c += 7)
            ASSERT_NEAR(frames.at<float>({0, c, t}), encoderReference.frames[t][c], 5e-3) << t << "," << c;
    }

    // Greedy decoding: prime with the blank, then one joint step per frame, feeding emitted
    // tokens back. Each step's inputs also go to the reference.
    const auto decoderWeights = weightsIn(dir / "Decoder.mlmodelc");
    const auto jointWeights = weightsIn(dir / "JointDecisionv3.mlmodelc");
    Tensor h = Tensor::allocate({2, 1, 640}, DataType::float32), c = Tensor::allocate({2, 1, 640}, DataType::float32);
    reference::Matrix rh(2, std::vector<double>(640, 0.0)), rc = rh;
    PredictionOptions options;
    options.outputBackings = {{"h_out", h}, {"c_out", c}};
    auto feed = [&](std::int64_t token) {
        const auto out = decoder->predict({{"targets", Tensor::fromValues<std::int32_t>({1, 1}, {int(token)})},
                                           {"target_length", Tensor::fromValues<std::int32_t>({1}, {1})},
                                           {"h_in", h},
                                           {"c_in", c}},
                                          options);
        const auto expected = reference::predict(spec.decoderConfig(), decoderWeights, token, rh, rc);
        for (std::int64_t i = 0; i < 640; ++i) EXPECT_NEAR(out.at("decoder").at<float>({0, i, 0}), expected[i], 1e-4);
        return out.at("decoder").clone();
    };
    Tensor projection = feed(spec.vocabularySize);
    std::int64_t emitted = 0;
    for (std::int64_t t = 0; t < valid; ++t) {
        const Tensor step = frames.slice(2, t, 1);
        const auto decision = joint->predict({{"encoder_step", step}, {"decoder_step", projection}});
        std::vector<double> frame(1024), prediction(640);
        for (std::int64_t i = 0; i < 1024; ++i) frame[i] = step.at<float>({0, i, 0});
        for (std::int64_t i = 0; i < 640; ++i) prediction[i] = projection.at<float>({0, i, 0});
        const auto expected = reference::joint(spec.jointConfig(64), jointWeights, frame, prediction);
        const auto token = decision.at("token_id").at<std::int32_t>({0, 0, 0});
        ASSERT_EQ(token, expected.token) << "frame " << t;
        ASSERT_EQ(decision.at("duration").at<std::int32_t>({0, 0, 0}), expected.duration);
        ASSERT_EQ(decision.at("top_k_ids").at<std::int32_t>({0, 0, 0}), expected.token);
        if (token != spec.vocabularySize) {
            projection = feed(token);
            ++emitted;
        }
    }
    EXPECT_GT(emitted, 0);

    nlohmann::json vocabulary;
    std::ifstream(dir / "parakeet_vocab.json") >> vocabulary;
    EXPECT_EQ(vocabulary.size(), 8192u);
    EXPECT_EQ(vocabulary["0"], "\xE2\x96\x81w0");
}

TEST(TinyTransducer, FusedFrontEndEqualsPreprocessorThenEncoder) {
    quillmere::testing::TempDir split, fused;
    TinyTransducerSpec spec;
    spec.vocabularySize = 64;
    spec.jointFolders = {{"JointDecision.mlmodelc", 0}};
    writeTinyTransducer(split.path(), spec);
    spec.fusedEncoder = true;
    writeTinyTransducer(fused.path(), spec);
    EXPECT_FALSE(std::filesystem::exists(fused / "Encoder.mlmodelc"));

    const std::int64_t n = 20000;
    const FeatureMap input{{"audio_signal", Tensor::fromValues<float>({1, n}, speechLike(n))},
                           {"audio_length", Tensor::fromValues<std::int32_t>({1}, {static_cast<int>(n)})}};
    const auto expected =
        Model::load(split / "Encoder.mlmodelc")->predict(Model::load(split / "Preprocessor.mlmodelc")->predict(input));
    const auto actual = Model::load(fused / "Preprocessor.mlmodelc")->predict(input);
    EXPECT_EQ(actual.at("encoder").shape(), expected.at("encoder").shape());
    EXPECT_EQ(actual.at("encoder").toFloats(), expected.at("encoder").toFloats());
    EXPECT_EQ(actual.at("encoder_length").toDoubles(), expected.at("encoder_length").toDoubles());
}

}  // namespace
}  // namespace sonwright::testing
