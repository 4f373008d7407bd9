// Each transducer network against the independent reference, on small random weights, through
// the runtime's model interface with the features the recognizer passes.

#include "Platform/ModelRuntime/Model.hpp"
#include "Platform/ModelRuntime/RuntimeError.hpp"
#include "Sonwright/Networks/ReferenceTransducer.hpp"
#include "Sonwright/Networks/TransducerArchitectures.hpp"
#include "Sonwright/Shared/ANEMemoryUtils.hpp"
#include "Sonwright/support/TinyTransducer.hpp"

#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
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

// A copy of `values` in an array laid out as the accelerator wants it: rows padded to 16.
Tensor paddedArray(const Shape& shape, const std::vector<float>& values) {
    Tensor array = ANEMemoryUtils::createAlignedArray(shape, DataType::float32, true);
    array.copyFrom(Tensor::fromValues<float>(shape, values));
    return array;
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

FastConformerConfig smallEncoder() {
    FastConformerConfig c;
    c.featIn = 16;
    c.nLayers = 2;
    c.dModel = 16;
    c.nHeads = 2;
    c.ffExpansionFactor = 2;
    c.convKernelSize = 5;
    c.subsamplingConvChannels = 4;
    return c;
}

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

TEST_F(TransducerNetworkTest, EncoderMatchesTheReference) {
    struct Case {
        const char* name;
        std::int64_t featOut;
        bool xscaling;
        DataType weights;
        std::int64_t frames, melLength;
        bool paddedInput;
    };
    const Case cases[] = {{"whole input", -1, true, DataType::float32, 45, 45, false},
                          {"padded input, projection, half weights", 24, true, DataType::float16, 45, 29, false},
                          {"no scaling, input with padded rows", -1, false, DataType::float32, 37, 37, true},
                          {"no valid frame", -1, true, DataType::float32, 20, 0, false},
                          {"long enough for several bands, padded", -1, true, DataType::float32, 300, 230, false}};
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = smallEncoder();
        config.featOut = c.featOut;
        config.xscaling = c.xscaling;
        const auto tensors = randomWeights(config.tensorShapes(), 11 + index, c.weights);
        auto model =
            load("Encoder" + std::to_string(index++) + ".mlmodelc", config.description(), config.metadata(), tensors);
        const Shape shape{1, 16, c.frames};
        const auto values = randomValues(static_cast<std::size_t>(16 * c.frames), 5);
        const Tensor mel = c.paddedInput ? paddedArray(shape, values) : Tensor::fromValues<float>(shape, values);
        const auto out = model->predict({{"mel", mel}, {"mel_length", int32Scalar(c.melLength)}});

        reference::Matrix input(16, std::vector<double>(static_cast<std::size_t>(c.frames)));
        for (std::int64_t f = 0; f < 16; ++f) {
            for (std::int64_t t = 0; t < c.frames; ++t) input[f][t] = values[f * c.frames + t];
        }
        const auto expected = reference::encode(config, reference::weightsOf(tensors), input, c.melLength);
        const Tensor& encoded = out.at("encoder");
        const auto width = static_cast<std::int64_t>(expected.frames[0].size());
        ASSERT_EQ(encoded.shape(), (Shape{1, width, static_cast<std::int64_t>(expected.frames.size())}));
        EXPECT_EQ(width, config.outputWidth());
        EXPECT_EQ(out.at("encoder_length").toDoubles(), std::vector<double>{static_cast<double>(expected.valid)});
        for (std::size_t t = 0; t < expected.frames.size(); ++t) {
            for (std::int64_t ch = 0; ch < width; ++ch) {
                ASSERT_NEAR(encoded.at<float>({0, ch, static_cast<std::int64_t>(t)}), expected.frames[t][ch], 2e-3)
                    << "frame " << t << " channel " << ch;
            }
        }
    }
}

TEST_F(TransducerNetworkTest, EncoderGivesEachLengthItsOwnPositions) {
    // The positional terms of a frame count are kept between calls: windows of other lengths in
    // between must not change a length's result.
    const auto config = smallEncoder();
    auto model = load("Encoder.mlmodelc", config.description(), config.metadata(),
                      randomWeights(config.tensorShapes(), 51, DataType::float32));
    auto encode = [&](std::int64_t frames) {
        const auto values = randomValues(static_cast<std::size_t>(16 * frames), 9);
        return model
            ->predict(
                {{"mel", Tensor::fromValues<float>({1, 16, frames}, values)}, {"mel_length", int32Scalar(frames)}})
            .at("encoder")
            .toFloats();
    };
    const auto first = encode(45);
    EXPECT_NE(encode(37).size(), first.size());
    encode(70);
    EXPECT_EQ(encode(45), first);
}

TEST_F(TransducerNetworkTest, EncoderPrecisionsDriftFromFloat32WithinTheirBounds) {
    // One set of float32 weights prepared in each precision the key names: float32 is the
    // reference; float16 rounds the weights once; int8 also quantises every product's inputs per
    // row (measured: 2.7e-4 and 7.3e-3). The drift is the root-mean-square difference of the
    // encoder's output frames over their root-mean-square, on a window long enough for the 8x
    // subsampling to leave 40 frames.
    FastConformerConfig config;
    config.featIn = 32;
    config.nLayers = 4;
    config.dModel = 128;
    config.nHeads = 4;
    config.ffExpansionFactor = 4;
    config.convKernelSize = 9;
    config.subsamplingConvChannels = 16;
    const auto tensors = randomWeights(config.tensorShapes(), 77, DataType::float32);
    const std::int64_t frames = 320;
    const auto values = randomValues(static_cast<std::size_t>(32 * frames), 78);
    auto encode = [&](std::optional<quillmere::runtime::WeightPrecision> precision, const std::string& name) {
        auto withPrecision = config;
        withPrecision.weightPrecision = precision;
        auto model = load(name, withPrecision.description(), withPrecision.metadata(), tensors);
        return model
            ->predict(
                {{"mel", Tensor::fromValues<float>({1, 32, frames}, values)}, {"mel_length", int32Scalar(frames)}})
            .at("encoder")
            .toFloats();
    };
    using quillmere::runtime::WeightPrecision;
    const auto reference = encode(WeightPrecision::float32, "EncoderF32.mlmodelc");
    EXPECT_EQ(encode(std::nullopt, "EncoderOwn.mlmodelc"), reference) << "float32 weights keep float32 unasked";
    const struct {
        WeightPrecision precision;
        double bound;
    } cases[] = {{WeightPrecision::float16, 1e-3}, {WeightPrecision::int8, 2e-2}};
    for (const auto& c : cases) {
        const std::string name(quillmere::runtime::weightPrecisionName(c.precision));
        const auto encoded = encode(c.precision, "Encoder-" + name + ".mlmodelc");
        ASSERT_EQ(encoded.size(), reference.size());
        double difference = 0, magnitude = 0;
        for (std::size_t i = 0; i < reference.size(); ++i) {
            difference += std::pow(static_cast<double>(encoded[i]) - reference[i], 2);
            magnitude += std::pow(static_cast<double>(reference[i]), 2);
        }
        const double drift = std::sqrt(difference / magnitude);
        EXPECT_LT(drift, c.bound) << name;
        EXPECT_GT(drift, 0.0) << name << " must differ from float32 at all";
        RecordProperty(name + "_drift", std::to_string(drift));
    }
}

TEST_F(TransducerNetworkTest, PredictionNetworkStepsMatchTheReferenceWithTheStateWrittenInPlace) {
    PredictionNetworkConfig config;
    config.vocabSize = 10;
    config.predHidden = 8;
    config.predRnnLayers = 2;
    const auto tensors = randomWeights(config.tensorShapes(), 21, DataType::float16);
    auto model = load("Decoder.mlmodelc", config.description(), config.metadata(), tensors);

    // The recognizer keeps one state pair and lets the network write the new state over it.
    Tensor h = ANEMemoryUtils::createAlignedArray({2, 1, 8}, DataType::float32, true);
    Tensor c = ANEMemoryUtils::createAlignedArray({2, 1, 8}, DataType::float32, true);
    PredictionOptions options;
    options.outputBackings = {{"h_out", h}, {"c_out", c}};
    reference::Matrix rh(2, std::vector<double>(8, 0.0)), rc = rh;
    const auto weights = reference::weightsOf(tensors);
    for (std::int64_t token : {10, 3, 7, 0, 10, 9}) {
        SCOPED_TRACE(token);
        const auto out =
            model->predict({{"targets", Tensor::fromValues<std::int32_t>({1, 1}, {static_cast<int>(token)})},
                            {"target_length", int32Scalar(1)},
                            {"h_in", h},
                            {"c_in", c}},
                           options);
        const auto expected = reference::predict(config, weights, token, rh, rc);
        ASSERT_TRUE(out.at("h_out").sharesStorageWith(h));
        const Tensor& projection = out.at("decoder");
        ASSERT_EQ(projection.shape(), (Shape{1, 8, 1}));
        for (std::int64_t i = 0; i < 8; ++i) {
            ASSERT_NEAR(projection.at<float>({0, i, 0}), expected[i], 1e-5);
            for (std::int64_t l = 0; l < 2; ++l) {
                ASSERT_NEAR(h.at<float>({l, 0, i}), rh[l][i], 1e-5);
                ASSERT_NEAR(c.at<float>({l, 0, i}), rc[l][i], 1e-5);
            }
        }
    }

    for (std::int32_t outside : {11, -1}) {
        try {
            model->predict({{"targets", Tensor::fromValues<std::int32_t>({1, 1}, {outside})},
                            {"target_length", int32Scalar(1)},
                            {"h_in", h},
                            {"c_in", c}});
            FAIL() << "token " << outside << " was accepted";
        } catch (const RuntimeError& error) {
            EXPECT_EQ(error.kind(), RuntimeError::Kind::invalidArgument);
            EXPECT_NE(std::string(error.what()).find("Token " + std::to_string(outside)), std::string::npos);
        }
    }
}

TEST_F(TransducerNetworkTest, JointDecisionsMatchTheReference) {
    JointNetworkConfig config;
    config.encoderHidden = 12;
    config.predHidden = 8;
    config.jointHidden = 6;
    config.numClasses = 10;
    config.topK = 5;
    const auto tensors = randomWeights(config.tensorShapes(), 31, DataType::float32);
    auto model = load("JointDecisionv3.mlmodelc", config.description(), config.metadata(), tensors);
    const auto weights = reference::weightsOf(tensors);
    for (unsigned trial = 0; trial < 20; ++trial) {
        SCOPED_TRACE(trial);
        const auto frame = randomValues(12, 100 + trial, 2.0f), prediction = randomValues(8, 200 + trial, 2.0f);
        // The recognizer's step buffers are padded arrays: [1, width, 1] with a stride of 16.
        const auto out = model->predict(
            {{"encoder_step", paddedArray({1, 12, 1}, frame)}, {"decoder_step", paddedArray({1, 8, 1}, prediction)}});
        const auto expected = reference::joint(config, weights, std::vector<double>(frame.begin(), frame.end()),
                                               std::vector<double>(prediction.begin(), prediction.end()));
        EXPECT_EQ(out.at("token_id").shape(), (Shape{1, 1, 1}));
        EXPECT_EQ(out.at("token_id").at<std::int32_t>({0, 0, 0}), expected.token);
        EXPECT_NEAR(out.at("token_prob").at<float>({0, 0, 0}), expected.probability, 1e-5);
        EXPECT_EQ(out.at("duration").at<std::int32_t>({0, 0, 0}), expected.duration);
        const auto ids = out.at("top_k_ids").toDoubles(), logits = out.at("top_k_logits").toDoubles();
        ASSERT_EQ(ids.size(), 5u);
        for (std::size_t i = 0; i < 5; ++i) {
            EXPECT_EQ(ids[i], expected.topIds[i]);
            EXPECT_NEAR(logits[i], expected.topLogits[i], 1e-5);
        }
    }
}

TEST_F(TransducerNetworkTest, JointDecisionRulesForTiesAndBrokenLogits) {
    // Zero weights: the logits are the output biases, chosen here.
    JointNetworkConfig config;
    config.encoderHidden = 2;
    config.predHidden = 2;
    config.jointHidden = 2;
    config.numClasses = 6;
    config.topK = 4;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    TensorMap tensors;
    for (const auto& [name, shape] : config.tensorShapes())
        tensors.emplace(name, Tensor::allocate(shape, DataType::float32));
    const std::vector<float> logits = {1.0f, 3.0f, nan,  3.0f, -2.0f, 3.0f, 0.5f,  // tokens and the blank
                                       nan,  2.0f, 2.0f, 1.0f, 0.0f};              // durations
    tensors["joint.joint_net.2.bias"] = Tensor::fromValues<float>({12}, logits);
    auto model = load("JointDecision.mlmodelc", config.description(), config.metadata(), tensors);
    const auto out = model->predict({{"encoder_step", Tensor::allocate({1, 2, 1}, DataType::float32)},
                                     {"decoder_step", Tensor::allocate({1, 2, 1}, DataType::float32)}});
    // The first of equal maxima wins; NaN never does and counts for nothing in the probability.
    EXPECT_EQ(out.at("token_id").at<std::int32_t>({0, 0, 0}), 1);
    EXPECT_NEAR(out.at("token_prob").at<float>({0, 0, 0}),
                1.0 / (std::exp(-2.0) + 3.0 + std::exp(-5.0) + std::exp(-2.5)), 1e-6);
    EXPECT_EQ(out.at("duration").at<std::int32_t>({0, 0, 0}), 1);
    EXPECT_EQ(out.at("top_k_ids").toDoubles(), (std::vector<double>{1, 3, 5, 0}));
}

TEST_F(TransducerNetworkTest, LoadErrorsNameWhatIsWrong) {
    const auto config = smallEncoder();
    const auto tensors = randomWeights(config.tensorShapes(), 41, DataType::float32);
    struct Case {
        const char* name;
        std::function<void(ModelDescription&, Metadata&, TensorMap&)> change;
        RuntimeError::Kind kind;
        const char* mentions;
    };
    auto setKey = [](Metadata& metadata, const std::string& key, quillmere::runtime::GgufValue value) {
        for (auto& [k, v] : metadata) {
            if (k == key) v = std::move(value);
        }
    };
    const Case cases[] = {
        {"missing weight", [](auto&, auto&, TensorMap& t) { t.erase("encoder.layers.1.self_attn.linear_pos.weight"); },
         RuntimeError::Kind::missingTensor, "encoder.layers.1.self_attn.linear_pos.weight"},
        {"weight of another shape",
         [](auto&, auto&, TensorMap& t) {
             t["encoder.layers.0.conv.depthwise_conv.weight"] = Tensor::allocate({16, 1, 3}, DataType::float32);
         },
         RuntimeError::Kind::featureMismatch, "encoder.layers.0.conv.depthwise_conv.weight"},
        {"missing hyper-parameter",
         [](auto&, Metadata& m, auto&) {
             std::erase_if(m, [](const auto& entry) { return entry.first == "tdt.encoder.xscaling"; });
         },
         RuntimeError::Kind::featureMismatch, "tdt.encoder.xscaling"},
        {"unsupported attention",
         [&](auto&, Metadata& m, auto&) {
             setKey(m, "tdt.encoder.self_attention_model", quillmere::runtime::GgufValue::ofString("abs_pos"));
         },
         RuntimeError::Kind::featureMismatch, "abs_pos"},
        {"unknown weight precision",
         [](auto&, Metadata& m, auto&) {
             m.emplace_back("tdt.encoder.weight_precision", quillmere::runtime::GgufValue::ofString("int4"));
         },
         RuntimeError::Kind::featureMismatch, "unknown weight precision 'int4'"},
        {"feature of another width",
         [](ModelDescription& d, auto&, auto&) {
             d.inputs[0].shape = {1, 20, -1};
         },
         RuntimeError::Kind::featureMismatch, "'mel'"},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto description = config.description();
        auto metadata = config.metadata();
        auto changed = tensors;
        c.change(description, metadata, changed);
        const auto folder = dir_ / ("Broken" + std::to_string(index++) + ".mlmodelc");
        writeModelFolder(folder, description, metadata, changed);
        try {
            Model::load(folder);
            FAIL() << "loaded";
        } catch (const RuntimeError& error) {
            EXPECT_EQ(error.kind(), c.kind) << error.what();
            EXPECT_NE(std::string(error.what()).find(c.mentions), std::string::npos) << error.what();
            EXPECT_NE(std::string(error.what()).find(folder.string()), std::string::npos) << error.what();
        }
    }
}

}  // namespace
}  // namespace sonwright::testing
