#include "Sonwright/Networks/JointNetwork.hpp"

#include "Platform/ModelRuntime/Kernels.hpp"
#include "Sonwright/Networks/FeatureAccess.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sonwright::networks {

using quillmere::runtime::Bindings;
using quillmere::runtime::FeatureRole;
using quillmere::runtime::ModelDescription;
using quillmere::runtime::RunContext;
namespace kernels = quillmere::runtime::kernels;

namespace {

constexpr const char* kPrefix = "tdt.joint.";
std::string key(const char* name) { return std::string(kPrefix) + name; }

// The output layer follows the activation and, when the checkpoint was trained with dropout, a
// dropout module: it is index 2 of the joint's sequence then, index 1 otherwise.
constexpr const char* kOutputWithDropout = "joint.joint_net.2";
constexpr const char* kOutputWithoutDropout = "joint.joint_net.1";

const std::pair<const char*, kernels::Activation> kActivations[] = {{"relu", kernels::Activation::relu},
                                                                    {"tanh", kernels::Activation::tanh},
                                                                    {"sigmoid", kernels::Activation::sigmoid}};

// NaN sorts below every number, so a broken logit never wins a decision.
float rankOf(float logit) { return std::isnan(logit) ? -std::numeric_limits<float>::infinity() : logit; }

}  // namespace

JointNetworkConfig JointNetworkConfig::read(const NetworkWeights& w) {
    JointNetworkConfig c;
    c.encoderHidden = w.integer(key("encoder_hidden"));
    c.predHidden = w.integer(key("pred_hidden"));
    c.jointHidden = w.integer(key("joint_hidden"));
    c.numClasses = w.integer(key("num_classes"));
    c.activation = w.text(key("activation"));
    c.durations = w.integers(key("durations"));
    c.topK = w.integer(key("top_k"));
    c.weightPrecision = w.weightPrecision(key("weight_precision"));
    if (c.encoderHidden < 1 || c.predHidden < 1 || c.jointHidden < 1 || c.numClasses < 1 ||
        c.numClasses >= (std::int64_t{1} << 31) - 1 || c.durations.empty() || c.durations.size() > 4096 || c.topK < 0 ||
        c.topK > c.tokenLogits()) {
        w.unfit("encoder " + std::to_string(c.encoderHidden) + ", prediction " + std::to_string(c.predHidden) +
                ", joint " + std::to_string(c.jointHidden) + ", " + std::to_string(c.numClasses) + " classes, " +
                std::to_string(c.durations.size()) + " durations and top-K " + std::to_string(c.topK) +
                " cannot make a joint network");
    }
    bool known = false;
    for (const auto& [name, activation] : kActivations) known = known || c.activation == name;
    if (!known) w.unfit("unknown activation '" + c.activation + "'");
    return c;
}

Metadata JointNetworkConfig::metadata() const {
    Metadata metadata{{key("encoder_hidden"), GgufValue::ofInt64(encoderHidden)},
                      {key("pred_hidden"), GgufValue::ofInt64(predHidden)},
                      {key("joint_hidden"), GgufValue::ofInt64(jointHidden)},
                      {key("num_classes"), GgufValue::ofInt64(numClasses)},
                      {key("activation"), GgufValue::ofString(activation)},
                      {key("durations"), GgufValue::ofInt64s(durations)},
                      {key("top_k"), GgufValue::ofInt64(topK)}};
    if (weightPrecision) metadata.emplace_back(key("weight_precision"), precisionValue(*weightPrecision));
    return metadata;
}

std::vector<std::pair<std::string, Shape>> JointNetworkConfig::tensorShapes() const {
    return {{"joint.pred.weight", {jointHidden, predHidden}},
            {"joint.pred.bias", {jointHidden}},
            {"joint.enc.weight", {jointHidden, encoderHidden}},
            {"joint.enc.bias", {jointHidden}},
            {std::string(kOutputWithDropout) + ".weight", {outputs(), jointHidden}},
            {std::string(kOutputWithDropout) + ".bias", {outputs()}}};
}

ModelDescription JointNetworkConfig::description() const {
    ModelDescription d;
    d.architecture = kJointNetworkArchitecture;
    d.inputs = {{"encoder_step", FeatureRole::input, DataType::float32, {1, encoderHidden, 1}},
                {"decoder_step", FeatureRole::input, DataType::float32, {1, predHidden, 1}}};
    d.outputs = {{"token_id", FeatureRole::output, DataType::int32, {1, 1, 1}},
                 {"token_prob", FeatureRole::output, DataType::float32, {1, 1, 1}},
                 {"duration", FeatureRole::output, DataType::int32, {1, 1, 1}}};
    d.arguments = {"token_id", "token_prob", "duration", "decoder_step", "encoder_step"};
    if (topK > 0) {
        d.outputs.push_back({"top_k_ids", FeatureRole::output, DataType::int32, {1, 1, topK}});
        d.outputs.push_back({"top_k_logits", FeatureRole::output, DataType::float32, {1, 1, topK}});
        d.arguments.push_back("top_k_ids");
        d.arguments.push_back("top_k_logits");
    }
    return d;
}

JointNetwork::JointNetwork(const JointNetworkConfig& config, const NetworkWeights& w)
    : config_(config), topKShape_{1, 1, config.topK} {
    const std::int64_t J = config.jointHidden;
    projections_ = DenseWeight::forSteps(
        LinearTensors::joined(
            {{w.tensor("joint.enc.weight", {J, config.encoderHidden}), w.tensor("joint.enc.bias", {J})},
             {w.tensor("joint.pred.weight", {J, config.predHidden}), w.tensor("joint.pred.bias", {J})}}),
        config.weightPrecision);
    const std::string output =
        w.hasTensor(std::string(kOutputWithDropout) + ".weight") ? kOutputWithDropout : kOutputWithoutDropout;
    output_ = DenseWeight::forSteps(
        {w.tensor(output + ".weight", {config.outputs(), J}), w.tensor(output + ".bias", {config.outputs()})},
        config.weightPrecision);
    for (std::size_t i = 0; i < std::size(kActivations); ++i) {
        if (config.activation == kActivations[i].first) activation_ = static_cast<int>(i);
    }
}

void JointNetwork::logits(RunContext& context, const float* encoderFrame, const float* prediction,
                          float* logits) const {
    const std::int64_t J = config_.jointHidden, E = config_.encoderHidden, P = config_.predHidden;
    float* inputs = context.workspace.floats(static_cast<std::size_t>(E + P));
    float* hidden = context.workspace.floats(static_cast<std::size_t>(J));
    std::copy(encoderFrame, encoderFrame + E, inputs);
    std::copy(prediction, prediction + P, inputs + E);
    projections_.apply(context.compute, 1, inputs, E + P, hidden, J, productScratch(context, projections_, 1));
    kernels::activate(context.compute, kActivations[activation_].second, J, hidden, hidden);
    output_.apply(context.compute, 1, hidden, J, logits, config_.outputs(), productScratch(context, output_, 1));
}

JointDecision JointNetwork::decide(const float* logits) const {
    const std::int64_t tokens = config_.tokenLogits();
    std::int64_t best = 0;
    for (std::int64_t i = 1; i < tokens; ++i) {
        if (rankOf(logits[i]) > rankOf(logits[best])) best = i;
    }
    // The probability of the winner under a softmax over the token logits.
    const double top = rankOf(logits[best]);
    double sum = 0.0;
    for (std::int64_t i = 0; i < tokens; ++i) sum += std::exp(static_cast<double>(rankOf(logits[i])) - top);
    const float* durations = logits + tokens;
    std::int64_t duration = 0;
    for (std::int64_t i = 1; i < static_cast<std::int64_t>(config_.durations.size()); ++i) {
        if (rankOf(durations[i]) > rankOf(durations[duration])) duration = i;
    }
    return JointDecision{static_cast<std::int32_t>(best), static_cast<float>(1.0 / sum),
                         static_cast<std::int32_t>(duration)};
}

void JointNetwork::topK(const float* logits, std::int32_t* order, std::int32_t* ids, float* values) const {
    const std::int64_t tokens = config_.tokenLogits(), K = config_.topK;
    for (std::int64_t i = 0; i < tokens; ++i) order[i] = static_cast<std::int32_t>(i);
    std::partial_sort(order, order + K, order + tokens, [&](std::int32_t a, std::int32_t b) {
        const float la = rankOf(logits[a]), lb = rankOf(logits[b]);
        return la > lb || (la == lb && a < b);
    });
    for (std::int64_t i = 0; i < K; ++i) {
        ids[i] = order[i];
        values[i] = logits[order[i]];
    }
}

void JointNetwork::run(RunContext& context, Bindings& bindings) const {
    float* encoderFrame = context.workspace.floats(static_cast<std::size_t>(config_.encoderHidden));
    float* prediction = context.workspace.floats(static_cast<std::size_t>(config_.predHidden));
    float* scores = context.workspace.floats(static_cast<std::size_t>(config_.outputs()));
    readFloats(bindings.input("encoder_step"), encoderFrame);
    readFloats(bindings.input("decoder_step"), prediction);
    logits(context, encoderFrame, prediction, scores);
    const JointDecision decision = decide(scores);
    writeInteger(bindings.output("token_id", scalarShape_), decision.token);
    writeFloat(bindings.output("token_prob", scalarShape_), decision.probability);
    writeInteger(bindings.output("duration", scalarShape_), decision.durationClass);
    if (config_.topK > 0) {
        const std::int64_t K = config_.topK;
        auto* order = static_cast<std::int32_t*>(
            context.workspace.bytes(static_cast<std::size_t>(config_.tokenLogits()) * sizeof(std::int32_t)));
        auto* ids =
            static_cast<std::int32_t*>(context.workspace.bytes(static_cast<std::size_t>(K) * sizeof(std::int32_t)));
        float* values = context.workspace.floats(static_cast<std::size_t>(K));
        topK(scores, order, ids, values);
        const Tensor& idFeature = bindings.output("top_k_ids", topKShape_);
        auto* idBase = static_cast<std::int32_t*>(idFeature.data());
        for (std::int64_t i = 0; i < K; ++i) idBase[i * idFeature.stride(2)] = ids[i];
        writeFloats(values, bindings.output("top_k_logits", topKShape_));
    }
}

std::shared_ptr<const quillmere::runtime::Program> buildJointNetwork(const NetworkWeights& weights,
                                                                     const ModelDescription& description) {
    const auto config = JointNetworkConfig::read(weights);
    const Shape one{1, 1, 1};
    expectFeature(weights, description, "encoder_step", FeatureRole::input, DataType::float32,
                  {1, config.encoderHidden, 1});
    expectFeature(weights, description, "decoder_step", FeatureRole::input, DataType::float32,
                  {1, config.predHidden, 1});
    expectFeature(weights, description, "token_id", FeatureRole::output, DataType::int32, one);
    expectFeature(weights, description, "token_prob", FeatureRole::output, DataType::float32, one);
    expectFeature(weights, description, "duration", FeatureRole::output, DataType::int32, one);
    if (config.topK > 0) {
        expectFeature(weights, description, "top_k_ids", FeatureRole::output, DataType::int32, {1, 1, config.topK});
        expectFeature(weights, description, "top_k_logits", FeatureRole::output, DataType::float32,
                      {1, 1, config.topK});
    }
    return std::make_shared<JointNetwork>(config, weights);
}

}  // namespace sonwright::networks
