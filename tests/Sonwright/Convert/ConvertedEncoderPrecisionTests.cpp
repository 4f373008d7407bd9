// The encoder and step precisions on the converted fixture archive (tools/tiny-nemo): the same
// converted weights prepared in float16 and int8 must lead the joint to the token float32 leads it
// to on nearly every frame. The fixture's network is small and its weights random, so its logits lie
// closer together than a trained model's: agreement here is a floor for real weights (measured:
// float16 100 of 100 decisions, int8 99).

#include "Platform/ModelRuntime/Gguf.hpp"
#include "Platform/ModelRuntime/Model.hpp"
#include "Sonwright/Convert/NemoConverter.hpp"
#include "Sonwright/Networks/FastConformerEncoder.hpp"
#include "Sonwright/Networks/JointNetwork.hpp"
#include "Sonwright/Networks/PredictionNetwork.hpp"
#include "Sonwright/Networks/TransducerArchitectures.hpp"

#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <random>

namespace fs = std::filesystem;
using namespace sonwright;
using quillmere::runtime::Compute;
using quillmere::runtime::DataType;
using quillmere::runtime::GgufFile;
using quillmere::runtime::Model;
using quillmere::runtime::RunContext;
using quillmere::runtime::Tensor;
using quillmere::runtime::WeightPrecision;
using quillmere::runtime::Workspace;

namespace {

const fs::path kFixtures = QUILLMERE_SONWRIGHT_FIXTURES;

// The share of float32's tokens each narrower precision keeps, at least its floor; recorded as
// "<precision>_<property>".
template <class Decisions>
void expectTopTokenAgreement(const std::vector<std::int32_t>& float32, Decisions&& decisions,
                             const std::string& property) {
    const struct {
        WeightPrecision precision;
        double floor;
    } cases[] = {{WeightPrecision::float16, 0.98}, {WeightPrecision::int8, 0.95}};
    for (const auto& c : cases) {
        const auto tokens = decisions(c.precision);
        ASSERT_EQ(tokens.size(), float32.size());
        std::size_t same = 0;
        for (std::size_t i = 0; i < tokens.size(); ++i) same += tokens[i] == float32[i];
        const double agreement = static_cast<double>(same) / static_cast<double>(tokens.size());
        const std::string name(quillmere::runtime::weightPrecisionName(c.precision));
        ::testing::Test::RecordProperty(name + "_" + property, std::to_string(agreement));
        EXPECT_GE(agreement, c.floor) << name;
    }
}

TEST(ConvertedEncoderPrecision, FloatSixteenAndInt8KeepTheTopTokensOfFloat32) {
    networks::registerTransducerArchitectures();
    quillmere::testing::TempDir dir;
    auto converter = convert::NemoConverter::open(kFixtures / "tiny-tdt.nemo");
    converter.setStepWeightPrecision(std::nullopt);  // float32 steps: only the encoder's precision varies
    converter.convert(dir.path(), {"Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"});
    std::ifstream in(kFixtures / "tiny-tdt-reference.json");
    const auto reference = nlohmann::json::parse(in);

    // The converted float32 weights, prepared in each precision.
    const auto file = GgufFile::open(dir / "Encoder.mlmodelc" / "model.gguf");
    const networks::NetworkWeights weights(file, networks::kFastConformerArchitecture);
    auto config = networks::FastConformerConfig::read(weights);

    // Four seconds of features (400 frames, 50 encoded): the fixture's own audio is 0.4 s.
    const std::int64_t frames = 400, bins = config.featIn;
    std::mt19937 random(17);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> mel(static_cast<std::size_t>(bins * frames));
    for (auto& v : mel) v = normal(random);

    // The joint's decision on every encoded frame after each of two predictions: the start of a
    // sequence and the reference's one-token step.
    auto decoder = Model::load(dir / "Decoder.mlmodelc");
    auto joint = Model::load(dir / "JointDecision.mlmodelc");
    const std::int64_t hidden = reference["decoder"]["output"].size();
    const Tensor zeros = Tensor::allocate({2, 1, hidden}, DataType::float32);
    const auto start = decoder->predict({{"targets", Tensor::fromValues<std::int32_t>({1, 1}, {70})},
                                         {"target_length", Tensor::fromValues<std::int32_t>({1}, {1})},
                                         {"h_in", zeros},
                                         {"c_in", zeros.clone()}});
    std::vector<Tensor> predictions = {
        start.at("decoder"),
        Tensor::fromValues<float>({1, hidden, 1}, reference["decoder"]["output"].get<std::vector<float>>())};
    auto decisions = [&](std::optional<WeightPrecision> precision) {
        config.weightPrecision = precision;
        const networks::FastConformerEncoder encoder(config, weights);
        Workspace workspace;
        RunContext context{Compute::singleThread(), workspace};
        const auto encoded = encoder.compute(context, mel.data(), frames, frames, frames);
        const std::int64_t width = config.outputWidth();
        std::vector<std::int32_t> tokens;
        for (std::int64_t t = 0; t < encoded.valid; ++t) {
            Tensor frame = Tensor::allocate({1, width, 1}, DataType::float32, false);
            std::copy_n(encoded.frames + t * width, width, frame.data<float>());
            for (const auto& prediction : predictions) {
                const auto decided = joint->predict({{"encoder_step", frame}, {"decoder_step", prediction}});
                tokens.push_back(static_cast<std::int32_t>(decided.at("token_id").toDoubles().at(0)));
            }
        }
        return tokens;
    };
    const auto float32 = decisions(WeightPrecision::float32);
    ASSERT_EQ(float32.size(), 100u);
    EXPECT_EQ(decisions(std::nullopt), float32) << "float32 tensors run in float32 unasked";
    expectTopTokenAgreement(float32, decisions, "top_token_agreement");
}

// The prediction network and the joint prepared in float16 and int8 over the same converted
// weights: after the same fed tokens, the joint picks float32's token on nearly every frame, and
// a folder without the key runs exactly the float32 steps.
TEST(ConvertedStepPrecision, FloatSixteenAndInt8StepsKeepTheTopTokensOfFloat32) {
    networks::registerTransducerArchitectures();
    quillmere::testing::TempDir dir;
    auto converter = convert::NemoConverter::open(kFixtures / "tiny-tdt.nemo");
    converter.setStepWeightPrecision(std::nullopt);
    converter.convert(dir.path(), {"Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"});

    // Four seconds of random features through the converted encoder: 50 frames.
    const std::int64_t frames = 400;
    std::mt19937 random(23);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> mel(static_cast<std::size_t>(16 * frames));
    for (auto& v : mel) v = normal(random);
    const auto encoded = Model::load(dir / "Encoder.mlmodelc")
                             ->predict({{"mel", Tensor::fromValues<float>({1, 16, frames}, mel)},
                                        {"mel_length", Tensor::fromValues<std::int32_t>({1}, {400})}})
                             .at("encoder")
                             .contiguous();
    const std::int64_t width = encoded.dim(1), length = encoded.dim(2);
    const auto values = encoded.toFloats();

    const auto decoderFile = GgufFile::open(dir / "Decoder.mlmodelc" / "model.gguf");
    const auto jointFile = GgufFile::open(dir / "JointDecision.mlmodelc" / "model.gguf");
    const networks::NetworkWeights decoderWeights(decoderFile, networks::kPredictionNetworkArchitecture);
    const networks::NetworkWeights jointWeights(jointFile, networks::kJointNetworkArchitecture);
    auto decoderConfig = networks::PredictionNetworkConfig::read(decoderWeights);
    auto jointConfig = networks::JointNetworkConfig::read(jointWeights);
    ASSERT_FALSE(decoderConfig.weightPrecision);
    ASSERT_FALSE(jointConfig.weightPrecision);

    // The start of a sequence, then four fed tokens: the joint's decision on every frame after each.
    auto decisions = [&](std::optional<WeightPrecision> precision) {
        decoderConfig.weightPrecision = precision;
        jointConfig.weightPrecision = precision;
        const networks::PredictionNetwork decoder(decoderConfig, decoderWeights);
        const networks::JointNetwork joint(jointConfig, jointWeights);
        Workspace workspace;
        RunContext context{Compute::singleThread(), workspace};
        const std::int64_t H = decoderConfig.predHidden, state = decoderConfig.predRnnLayers * H;
        std::vector<float> h(static_cast<std::size_t>(state)), c(h.size()), frame(static_cast<std::size_t>(width));
        std::vector<float> logits(static_cast<std::size_t>(jointConfig.outputs()));
        std::vector<std::int32_t> tokens;
        for (const std::int64_t token :
             {decoderConfig.blankId(), std::int64_t{70}, std::int64_t{3}, std::int64_t{17}, std::int64_t{70}}) {
            workspace.reset();
            decoder.step(context, token % (decoderConfig.vocabSize + 1), h.data(), c.data(), h.data(), c.data());
            for (std::int64_t t = 0; t < length; ++t) {
                for (std::int64_t i = 0; i < width; ++i) frame[static_cast<std::size_t>(i)] = values[i * length + t];
                workspace.reset();
                joint.logits(context, frame.data(), h.data() + state - H, logits.data());
                tokens.push_back(joint.decide(logits.data()).token);
            }
        }
        return tokens;
    };
    const auto float32 = decisions(std::nullopt);
    ASSERT_EQ(float32.size(), static_cast<std::size_t>(5 * length));
    EXPECT_EQ(decisions(WeightPrecision::float32), float32) << "float32 steps are the plain ones";
    expectTopTokenAgreement(float32, decisions, "step_top_token_agreement");
}

}  // namespace
