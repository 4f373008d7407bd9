// The encoder precisions on the converted fixture archive (tools/tiny-nemo): the same converted
// weights prepared in float16 and int8 must lead the joint to the token float32 leads it to on
// nearly every frame. The fixture's network is small and its weights random, so its logits lie
// closer together than a trained model's: agreement here is a floor for real weights (measured:
// float16 100 of 100 decisions, int8 99).

#include "Platform/ModelRuntime/Gguf.hpp"
#include "Platform/ModelRuntime/Model.hpp"
#include "Sonwright/Convert/NemoConverter.hpp"
#include "Sonwright/Networks/FastConformerEncoder.hpp"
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

TEST(ConvertedEncoderPrecision, FloatSixteenAndInt8KeepTheTopTokensOfFloat32) {
    networks::registerTransducerArchitectures();
    quillmere::testing::TempDir dir;
    convert::NemoConverter::open(kFixtures / "tiny-tdt.nemo")
        .convert(dir.path(), {"Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"});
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
        RecordProperty(name + "_top_token_agreement", std::to_string(agreement));
        EXPECT_GE(agreement, c.floor) << name;
    }
}

}  // namespace
