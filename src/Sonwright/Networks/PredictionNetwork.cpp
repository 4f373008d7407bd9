#include "Sonwright/Networks/PredictionNetwork.hpp"

#include "Platform/ModelRuntime/Half.hpp"
#include "Platform/ModelRuntime/Kernels.hpp"
#include "Platform/ModelRuntime/RuntimeError.hpp"
#include "Sonwright/Networks/FeatureAccess.hpp"

#include <algorithm>
#include <cmath>

namespace sonwright::networks {

using quillmere::runtime::Bindings;
using quillmere::runtime::FeatureRole;
using quillmere::runtime::ModelDescription;
using quillmere::runtime::RunContext;
using quillmere::runtime::RuntimeError;
namespace kernels = quillmere::runtime::kernels;

namespace {

constexpr const char* kPrefix = "tdt.decoder.";
std::string key(const char* name) { return std::string(kPrefix) + name; }
std::string lstmKey(const char* what, std::int64_t layer) {
    return "decoder.prediction.dec_rnn.lstm." + std::string(what) + "_l" + std::to_string(layer);
}
constexpr const char* kEmbedding = "decoder.prediction.embed.weight";

}  // namespace

PredictionNetworkConfig PredictionNetworkConfig::read(const NetworkWeights& w) {
    PredictionNetworkConfig c;
    c.vocabSize = w.integer(key("vocab_size"));
    c.predHidden = w.integer(key("pred_hidden"));
    c.predRnnLayers = w.integer(key("pred_rnn_layers"));
    c.blankAsPad = w.boolean(key("blank_as_pad"));
    c.weightPrecision = w.weightPrecision(key("weight_precision"));
    if (c.vocabSize < 1 || c.vocabSize >= (std::int64_t{1} << 31) - 1 || c.predHidden < 1 || c.predRnnLayers < 1 ||
        c.predRnnLayers > 64) {
        w.unfit("vocabulary " + std::to_string(c.vocabSize) + ", hidden " + std::to_string(c.predHidden) + ", layers " +
                std::to_string(c.predRnnLayers) + " cannot make a prediction network");
    }
    if (!c.blankAsPad) w.unfit("only a blank embedded as padding is supported");
    return c;
}

Metadata PredictionNetworkConfig::metadata() const {
    Metadata metadata{{key("vocab_size"), GgufValue::ofInt64(vocabSize)},
                      {key("pred_hidden"), GgufValue::ofInt64(predHidden)},
                      {key("pred_rnn_layers"), GgufValue::ofInt64(predRnnLayers)},
                      {key("blank_as_pad"), GgufValue::ofBool(blankAsPad)}};
    if (weightPrecision) metadata.emplace_back(key("weight_precision"), precisionValue(*weightPrecision));
    return metadata;
}

std::vector<std::pair<std::string, Shape>> PredictionNetworkConfig::tensorShapes() const {
    const std::int64_t H = predHidden;
    std::vector<std::pair<std::string, Shape>> shapes{{kEmbedding, {vocabSize + 1, H}}};
    for (std::int64_t l = 0; l < predRnnLayers; ++l) {
        shapes.emplace_back(lstmKey("weight_ih", l), Shape{4 * H, H});
        shapes.emplace_back(lstmKey("weight_hh", l), Shape{4 * H, H});
        shapes.emplace_back(lstmKey("bias_ih", l), Shape{4 * H});
        shapes.emplace_back(lstmKey("bias_hh", l), Shape{4 * H});
    }
    return shapes;
}

ModelDescription PredictionNetworkConfig::description() const {
    const Shape state{predRnnLayers, 1, predHidden};
    ModelDescription d;
    d.architecture = kPredictionNetworkArchitecture;
    d.inputs = {{"targets", FeatureRole::input, DataType::int32, {1, 1}},
                {"target_length", FeatureRole::input, DataType::int32, {1}},
                {"h_in", FeatureRole::input, DataType::float32, state},
                {"c_in", FeatureRole::input, DataType::float32, state}};
    d.outputs = {{"decoder", FeatureRole::output, DataType::float32, {1, predHidden, 1}},
                 {"h_out", FeatureRole::output, DataType::float32, state},
                 {"c_out", FeatureRole::output, DataType::float32, state}};
    d.arguments = {"decoder", "h_out", "c_out", "c_in", "h_in", "target_length", "targets"};
    return d;
}

PredictionNetwork::PredictionNetwork(const PredictionNetworkConfig& config, const NetworkWeights& w)
    : config_(config), projectionShape_{1, config.predHidden, 1}, stateShape_{config.predRnnLayers, 1,
                                                                              config.predHidden} {
    const std::int64_t H = config.predHidden;
    embedding_ = w.tensor(kEmbedding, {config.vocabSize + 1, H});
    if (!embedding_.isContiguous()) embedding_ = embedding_.clone();
    for (std::int64_t l = 0; l < config.predRnnLayers; ++l) {
        gateWeights_.push_back(DenseWeight::forSteps(
            LinearTensors::joined(
                {{w.tensor(lstmKey("weight_ih", l), {4 * H, H}), w.tensor(lstmKey("bias_ih", l), {4 * H})},
                 {w.tensor(lstmKey("weight_hh", l), {4 * H, H}), w.tensor(lstmKey("bias_hh", l), {4 * H})}}),
            config.weightPrecision));
    }
}

void PredictionNetwork::step(RunContext& context, std::int64_t token, const float* h, const float* c, float* hOut,
                             float* cOut) const {
    const std::int64_t H = config_.predHidden;
    if (token < 0 || token > config_.vocabSize) {
        throw RuntimeError(RuntimeError::Kind::invalidArgument, "Token " + std::to_string(token) +
                                                                    " is outside the prediction network's " +
                                                                    std::to_string(config_.vocabSize + 1) + " ids");
    }
    // [input; hidden] of the layer being stepped.
    float* x = context.workspace.floats(static_cast<std::size_t>(2 * H));
    float* gates = context.workspace.floats(static_cast<std::size_t>(4 * H));
    if (token == config_.blankId()) {
        // The start of a sequence (and the blank) feeds a zero vector, not the padding row.
        std::fill(x, x + H, 0.0f);
    } else if (embedding_.dataType() == DataType::float16) {
        quillmere::runtime::convertHalfToFloat(static_cast<const std::uint16_t*>(embedding_.data()) + token * H, x,
                                               static_cast<std::size_t>(H));
    } else {
        const float* row = static_cast<const float*>(embedding_.data()) + token * H;
        std::copy(row, row + H, x);
    }
    const auto& compute = context.compute;
    for (std::int64_t l = 0; l < config_.predRnnLayers; ++l) {
        std::copy(h + l * H, h + (l + 1) * H, x + H);
        const DenseWeight& weight = gateWeights_[static_cast<std::size_t>(l)];
        weight.apply(compute, 1, x, 2 * H, gates, 4 * H, productScratch(context, weight, 1));
        // Gate order input, forget, cell, output.
        kernels::activate(compute, kernels::Activation::sigmoid, 2 * H, gates, gates);
        kernels::activate(compute, kernels::Activation::tanh, H, gates + 2 * H, gates + 2 * H);
        kernels::activate(compute, kernels::Activation::sigmoid, H, gates + 3 * H, gates + 3 * H);
        const float* cell = c + l * H;
        float* newCell = cOut + l * H;
        float* newHidden = hOut + l * H;
        for (std::int64_t i = 0; i < H; ++i) {
            const float updated = gates[H + i] * cell[i] + gates[i] * gates[2 * H + i];
            newCell[i] = updated;
            newHidden[i] = gates[3 * H + i] * std::tanh(updated);
        }
        std::copy(newHidden, newHidden + H, x);
    }
}

void PredictionNetwork::run(RunContext& context, Bindings& bindings) const {
    const std::int64_t H = config_.predHidden, stateSize = config_.predRnnLayers * H;
    const std::int64_t token = readInteger(bindings.input("targets"));
    // The outputs may share storage with the inputs (a caller that keeps one state pair), so
    // the state is read whole before anything is written.
    float* h = context.workspace.floats(static_cast<std::size_t>(stateSize));
    float* c = context.workspace.floats(static_cast<std::size_t>(stateSize));
    readFloats(bindings.input("h_in"), h);
    readFloats(bindings.input("c_in"), c);
    step(context, token, h, c, h, c);
    writeFloats(h + (config_.predRnnLayers - 1) * H, bindings.output("decoder", projectionShape_));
    writeFloats(h, bindings.output("h_out", stateShape_));
    writeFloats(c, bindings.output("c_out", stateShape_));
}

std::shared_ptr<const quillmere::runtime::Program> buildPredictionNetwork(const NetworkWeights& weights,
                                                                          const ModelDescription& description) {
    const auto config = PredictionNetworkConfig::read(weights);
    const Shape state{config.predRnnLayers, 1, config.predHidden};
    expectFeature(weights, description, "targets", FeatureRole::input, DataType::int32, {1, 1});
    expectFeature(weights, description, "target_length", FeatureRole::input, DataType::int32, {1});
    expectFeature(weights, description, "h_in", FeatureRole::input, DataType::float32, state);
    expectFeature(weights, description, "c_in", FeatureRole::input, DataType::float32, state);
    expectFeature(weights, description, "decoder", FeatureRole::output, DataType::float32, {1, config.predHidden, 1});
    expectFeature(weights, description, "h_out", FeatureRole::output, DataType::float32, state);
    expectFeature(weights, description, "c_out", FeatureRole::output, DataType::float32, state);
    return std::make_shared<PredictionNetwork>(config, weights);
}

}  // namespace sonwright::networks
