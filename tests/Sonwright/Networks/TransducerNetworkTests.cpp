// Each transducer network against the independent reference, on small random weights, through
// the runtime's model interface with the features the recognizer passes.

#include "Platform/ModelRuntime/Model.hpp"
#include "Platform/ModelRuntime/RuntimeError.hpp"
#include "Sonwright/Networks/ReferenceTransducer.hpp"
#include "Sonwright/Networks/TransducerArchitectures.hpp"
#include "Sonwright/support/TinyTransducer.hpp"

#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace sonwright::testing {
namespace {

using namespace networks;
using quillmere::runtime::DataType;
using quillmere::runtime::FeatureMap;
using quillmere::runtime::Model;
using quillmere::runtime::ModelDescription;
using quillmere::runtime::PredictionOptions;
using quillmere::runtime::RuntimeError;
using quillmere::runtime::Shape;
using quillmere::runtime::Tensor;

std::vector<float> randomValues(std::size_t count, unsigned seed, float spread = 1.0f) {
    std::mt19937 random(seed);
    std::normal_distribution<float> dist(0.0f, spread);
    std::vector<float> v(count);
    for (auto& x : v) x = dist(random);
    return v;
}

Tensor int32Scalar(std::int64_t value) {
    return Tensor::fromValues<std::int32_t>({1}, {static_cast<std::int32_t>(value)});
}

class TransducerNetworkTest : public ::testing::Test {
protected:
    void SetUp() override { registerTransducerArchitectures(); }

    std::shared_ptr<Model> load(const std::string& name, const ModelDescription& description, const Metadata& metadata,
                                const TensorMap& tensors) {
        writeModelFolder(dir_ / name, description, metadata, tensors);
        return Model::load(dir_ / name);
    }

    quillmere::testing::TempDir dir_;
};

TEST_F(TransducerNetworkTest, PreprocessorMatchesTheReferenceOnFullAndPaddedWindows) {
    const MelPreprocessorConfig plain;
    auto clamped = plain;
    clamped.logZeroGuardType = "clamp";
    clamped.normalize = "NA";
    struct Case {
        const char* name;
        MelPreprocessorConfig config;
        std::int64_t samples, length;
    };
    // A length short of the buffer: samples after it are noise the features must not see.
    const Case cases[] = {
        {"whole buffer", plain, 4000, 4000},           {"padded window", plain, 4800, 2500},
        {"one valid frame", plain, 4800, 170},         {"no valid frame", plain, 4800, 100},
        {"length past the buffer", plain, 3200, 9000}, {"clamped floor, no normalisation", clamped, 3200, 3200}};
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto tensors = preprocessorTensors(c.config);
        auto model = load("Preprocessor" + std::to_string(index++) + ".mlmodelc", c.config.description(),
                          c.config.metadata(), tensors);
        const auto samples = randomValues(static_cast<std::size_t>(c.samples), 3, 0.1f);
        const auto out = model->predict({{"audio_signal", Tensor::fromValues<float>({1, c.samples}, samples)},
                                         {"audio_length", int32Scalar(c.length)}});
        const auto expected = reference::preprocess(c.config, reference::weightsOf(tensors), samples, c.length);
        const Tensor& mel = out.at("mel");
        const std::int64_t frames = c.samples / 160 + 1;
        ASSERT_EQ(mel.shape(), (Shape{1, 128, frames}));
        EXPECT_EQ(out.at("mel_length").toDoubles(), std::vector<double>{static_cast<double>(expected.valid)});
        for (std::int64_t m = 0; m < 128; ++m) {
            for (std::int64_t t = 0; t < frames; ++t)
                ASSERT_NEAR(mel.at<float>({0, m, t}), expected.features[m][t], 2e-3) << m << "," << t;
        }
    }
}

}  // namespace
}  // namespace sonwright::testing
