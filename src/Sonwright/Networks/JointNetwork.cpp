#include "Sonwright/Networks/JointNetwork.hpp"

#include "Platform/ModelRuntime/Kernels.hpp"
#include "Platform/ModelRuntime/RuntimeError.hpp"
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
    frameProjection_ =
        DenseWeight::forRows({w.tensor("joint.enc.weight", {J, config.encoderHidden}), w.tensor("joint.enc.bias", {J})},
                             config.weightPrecision);
    predictionProjection_ =
        DenseWeight::forSteps({w.tensor("joint.pred.weight", {J, config.predHidden}), w.tensor("joint.pred.bias", {J})},
                              config.weightPrecision);
}

void JointNetwork::projectFrames(RunContext& context, std::int64_t frames, const float* encoderFrames,
                                 float* out) const {
    const std::int64_t J = config_.jointHidden, E = config_.encoderHidden;
    if (frames < 1) return;
    frameProjection_.apply(context.compute, frames, encoderFrames, E, out, J,
                           productScratch(context, frameProjection_, frames));
}

void JointNetwork::projectPrediction(RunContext& context, const float* prediction, float* out) const {
    const std::int64_t J = config_.jointHidden;
    predictionProjection_.apply(context.compute, 1, prediction, config_.predHidden, out, J,
                                productScratch(context, predictionProjection_, 1));
}

void JointNetwork::decideFrames(RunContext& context, std::int64_t frames, const float* frameProjections,
                                const float* predictionProjection, JointDecision* decisions) const {
    const std::int64_t J = config_.jointHidden, outputs = config_.outputs();
    if (frames < 1) return;
    float* hidden = context.workspace.floats(static_cast<std::size_t>(frames * J));
    float* scores = context.workspace.floats(static_cast<std::size_t>(frames * outputs));
    for (std::int64_t f = 0; f < frames; ++f) {
        float* row = hidden + f * J;
        const float* projected = frameProjections + f * J;
        for (std::int64_t j = 0; j < J; ++j) row[j] = projected[j] + predictionProjection[j];
        // Row by row, so a frame's activation is the same whichever batch it is in.
        kernels::activate(context.compute, kActivations[activation_].second, J, row, row);
    }
    output_.apply(context.compute, frames, hidden, J, scores, outputs, productScratch(context, output_, frames));
    for (std::int64_t f = 0; f < frames; ++f) decisions[f] = decide(scores + f * outputs);
}

namespace {

// The entries' programs run the joint's stages; the graph that runs one keeps the joint alive.
class JointEntryProgram final : public quillmere::runtime::Program {
public:
    JointEntryProgram(const JointNetwork& joint, std::string_view entry, const JointEntryWidths& widths)
        : joint_(joint), entry_(entry), widths_(widths) {}

    void run(RunContext& context, Bindings& bindings) const override {
        if (entry_ == kJointFramesEntry) {
            const Tensor& frames = bindings.input("encoder_frames");
            const std::int64_t count = frames.dim(0);
            Tensor& out = bindings.output("frame_projections", {count, widths_.frameProjection});
            joint_.projectFrames(context, count, frames.data<float>(), out.data<float>());
        } else if (entry_ == kJointPredictionEntry) {
            const Tensor& prediction = bindings.input("decoder_step");
            float* values = context.workspace.floats(static_cast<std::size_t>(widths_.prediction));
            readFloats(prediction, values);
            joint_.projectPrediction(
                context, values,
                bindings.output("prediction_projection", {1, widths_.predictionProjection}).data<float>());
        } else {
            const Tensor& frames = bindings.input("frame_projections");
            const std::int64_t count = frames.dim(0);
            const std::int64_t first = readInteger(bindings.input("first_frame"));
            const std::int64_t asked = readInteger(bindings.input("frame_count"));
            if (first < 0 || asked < 0 || first > count || asked > count - first) {
                throw quillmere::runtime::RuntimeError(quillmere::runtime::RuntimeError::Kind::invalidArgument,
                                                       "Frames " + std::to_string(first) + " to " +
                                                           std::to_string(first + asked - 1) + " of " +
                                                           std::to_string(count) + " cannot be decided");
            }
            auto* ids = bindings.output("token_ids", {count}).data<std::int32_t>();
            auto* probabilities = bindings.output("token_probs", {count}).data<float>();
            auto* durations = bindings.output("durations", {count}).data<std::int32_t>();
            auto* decisions = static_cast<JointDecision*>(context.workspace.bytes(
                static_cast<std::size_t>(std::max<std::int64_t>(asked, 1)) * sizeof(JointDecision)));
            joint_.decideFrames(context, asked, frames.data<float>() + first * widths_.frameProjection,
                                bindings.input("prediction_projection").data<float>(), decisions);
            for (std::int64_t f = 0; f < asked; ++f) {
                ids[first + f] = decisions[f].token;
                probabilities[first + f] = decisions[f].probability;
                durations[first + f] = decisions[f].durationClass;
            }
        }
    }

private:
    const JointNetwork& joint_;
    std::string entry_;
    JointEntryWidths widths_;
};

}  // namespace

std::optional<quillmere::runtime::ModelDescription> jointEntryDescription(std::string_view entry,
                                                                          const JointEntryWidths& widths) {
    ModelDescription d;
    d.architecture = std::string(kJointNetworkArchitecture) + "." + std::string(entry);
    const auto in = [&](const char* name, DataType type, Shape shape) {
        d.inputs.push_back({name, FeatureRole::input, type, std::move(shape)});
        d.arguments.emplace_back(name);
    };
    const auto out = [&](const char* name, DataType type, Shape shape) {
        d.outputs.push_back({name, FeatureRole::output, type, std::move(shape)});
        d.arguments.emplace_back(name);
    };
    if (entry == kJointFramesEntry) {
        in("encoder_frames", DataType::float32, {-1, widths.encoder});
        out("frame_projections", DataType::float32, {-1, widths.frameProjection});
    } else if (entry == kJointPredictionEntry) {
        in("decoder_step", DataType::float32, {1, widths.prediction, 1});
        out("prediction_projection", DataType::float32, {1, widths.predictionProjection});
    } else if (entry == kJointDecideEntry) {
        in("frame_projections", DataType::float32, {-1, widths.frameProjection});
        in("prediction_projection", DataType::float32, {1, widths.predictionProjection});
        in("first_frame", DataType::int32, {1});
        in("frame_count", DataType::int32, {1});
        out("token_ids", DataType::int32, {-1});
        out("token_probs", DataType::float32, {-1});
        out("durations", DataType::int32, {-1});
    } else {
        return std::nullopt;
    }
    return d;
}

std::optional<quillmere::runtime::ProgramEntry> JointNetwork::entry(std::string_view name) const {
    const JointEntryWidths widths{config_.encoderHidden, config_.predHidden, config_.jointHidden, config_.jointHidden};
    auto description = jointEntryDescription(name, widths);
    if (!description) return std::nullopt;
    return quillmere::runtime::ProgramEntry{std::move(*description),
                                            std::make_shared<JointEntryProgram>(*this, name, widths)};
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
