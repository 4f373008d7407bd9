#include "Sonwright/support/ScriptedTransducer.hpp"

#include "Platform/ModelRuntime/ArchitectureRegistry.hpp"
#include "Platform/ModelRuntime/Gguf.hpp"
#include "Platform/ModelRuntime/ModelFolder.hpp"
#include "Sonwright/Networks/JointNetwork.hpp"
#include "Sonwright/Networks/TransducerArchitectures.hpp"
#include "Sonwright/support/TinyTransducer.hpp"
#include "Sonwright/support/TransducerTestModels.hpp"

#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>
#include <vector>

namespace sonwright::testing {

using namespace quillmere::runtime;

namespace {

constexpr std::int64_t kWidth = 1024;
constexpr std::int64_t kProjection = 640;
constexpr std::int64_t kTopKPad = 1000000;

std::atomic<std::int64_t> lastMelLength{-1};
std::atomic<std::int64_t> encoderRuns{0};

// Frame features: [0] token count k, [1] blank duration class, [2] blank probability, [3] cyclic,
// then (id, class, probability, after) per token (after -2: in order), then the top-K entry count
// and (id, logit, after) each.
void writeFrame(float* f, std::int64_t stride, const ScriptedFrame& frame) {
    f[0] = static_cast<float>(frame.tokens.size());
    f[stride] = static_cast<float>(frame.blankDurationClass);
    f[2 * stride] = frame.blankProbability;
    f[3 * stride] = frame.cyclic ? 1.0f : 0.0f;
    std::int64_t at = 4;
    for (const auto& token : frame.tokens) {
        f[at++ * stride] = static_cast<float>(token.id);
        f[at++ * stride] = static_cast<float>(token.durationClass);
        f[at++ * stride] = token.probability;
        f[at++ * stride] = static_cast<float>(token.afterToken.value_or(-2));
    }
    f[at++ * stride] = static_cast<float>(frame.topK.size());
    for (const auto& entry : frame.topK) {
        f[at++ * stride] = static_cast<float>(entry.id);
        f[at++ * stride] = entry.logit;
        f[at++ * stride] = static_cast<float>(entry.afterToken);
    }
}

float feature(const Tensor& t, std::int64_t index) { return static_cast<const float*>(t.data())[index * t.stride(1)]; }

std::int64_t rounded(float value) { return static_cast<std::int64_t>(std::lround(value)); }

class EncoderProgram final : public Program {
public:
    EncoderProgram(Tensor plan, std::string outputName, std::optional<std::int64_t> length, bool fails)
        : plan_(std::move(plan)), outputName_(std::move(outputName)), length_(length), fails_(fails) {}

    void run(RunContext&, Bindings& bindings) const override {
        ++encoderRuns;
        lastMelLength = *static_cast<const std::int32_t*>(bindings.input("mel_length").data());
        (void)bindings.input("mel");
        if (fails_) throw RuntimeError(RuntimeError::Kind::invalidArgument, "The scripted encoder fails.");
        bindings.output(outputName_, plan_.shape()).copyFrom(plan_);
        if (length_)
            *static_cast<std::int32_t*>(bindings.output("encoder_length", {1}).data()) =
                static_cast<std::int32_t>(*length_);
    }

private:
    Tensor plan_;
    std::string outputName_;
    std::optional<std::int64_t> length_;
    bool fails_;
};

struct ScriptedAnswer {
    std::int64_t token = 0;
    std::int64_t durationClass = 0;
    float probability = 0;
};

// The answer of a frame's script (its features by index) when `last` was fed last.
template <class Feature>
ScriptedAnswer scriptedAnswer(const Feature& at, std::int64_t last, std::int64_t blank) {
    const std::int64_t k = rounded(at(0));
    const auto field = [&](std::int64_t token, std::int64_t index) { return at(4 + 4 * token + index); };
    std::optional<std::int64_t> answer;
    std::vector<std::int64_t> ordered;
    for (std::int64_t i = 0; i < k; ++i) {
        const std::int64_t after = rounded(field(i, 3));
        if (after == -2) {
            ordered.push_back(i);
        } else if (after == last && !answer) {
            answer = i;
        }
    }
    if (!answer) {
        std::size_t next = 0;
        for (std::size_t j = 0; j < ordered.size(); ++j) {
            if (rounded(field(ordered[j], 0)) == last) next = j + 1;
        }
        if (at(3) != 0 && next == ordered.size()) next = 0;
        if (next < ordered.size()) answer = ordered[next];
    }
    if (!answer) return {blank, rounded(at(1)), at(2)};
    return {rounded(field(*answer, 0)), rounded(field(*answer, 1)), field(*answer, 2)};
}

// The joint's stages: a frame's projection is its script, the prediction's its output, so that
// several frames decided at once answer as the step does.
class JointEntryProgram final : public Program {
public:
    JointEntryProgram(std::string entry, std::int64_t blank) : entry_(std::move(entry)), blank_(blank) {}

    void run(RunContext&, Bindings& bindings) const override {
        if (entry_ == networks::kJointFramesEntry) {
            const Tensor& frames = bindings.input("encoder_frames");
            bindings.output("frame_projections", {frames.dim(0), kWidth}).copyFrom(frames);
        } else if (entry_ == networks::kJointPredictionEntry) {
            const Tensor& d = bindings.input("decoder_step");
            auto* out = static_cast<float*>(bindings.output("prediction_projection", {1, kProjection}).data());
            for (std::int64_t i = 0; i < kProjection; ++i) out[i] = feature(d, i);
        } else {
            const Tensor& frames = bindings.input("frame_projections");
            const auto* rows = static_cast<const float*>(frames.data());
            const std::int64_t last =
                rounded(static_cast<const float*>(bindings.input("prediction_projection").data())[0]);
            const std::int64_t first = *static_cast<const std::int32_t*>(bindings.input("first_frame").data());
            const std::int64_t count = *static_cast<const std::int32_t*>(bindings.input("frame_count").data());
            auto* ids = static_cast<std::int32_t*>(bindings.output("token_ids", {frames.dim(0)}).data());
            auto* probabilities = static_cast<float*>(bindings.output("token_probs", {frames.dim(0)}).data());
            auto* durations = static_cast<std::int32_t*>(bindings.output("durations", {frames.dim(0)}).data());
            for (std::int64_t f = first; f < first + count; ++f) {
                const float* row = rows + f * kWidth;
                const auto answer = scriptedAnswer([&](std::int64_t i) { return row[i]; }, last, blank_);
                ids[f] = static_cast<std::int32_t>(answer.token);
                probabilities[f] = answer.probability;
                durations[f] = static_cast<std::int32_t>(answer.durationClass);
            }
        }
    }

private:
    std::string entry_;
    std::int64_t blank_;
};

class JointProgram final : public Program {
public:
    JointProgram(std::int64_t topK, std::int64_t blank) : topK_(topK), blank_(blank) {}

    std::optional<ProgramEntry> entry(std::string_view name) const override {
        auto description = networks::jointEntryDescription(name, {kWidth, kProjection, kWidth, kProjection});
        if (!description) return std::nullopt;
        return ProgramEntry{std::move(*description), std::make_shared<JointEntryProgram>(std::string(name), blank_)};
    }

    void run(RunContext&, Bindings& bindings) const override {
        const Tensor& e = bindings.input("encoder_step");
        const Tensor& d = bindings.input("decoder_step");
        const std::int64_t last = rounded(feature(d, 0));
        const std::int64_t k = rounded(feature(e, 0));
        const auto answer = scriptedAnswer([&](std::int64_t i) { return feature(e, i); }, last, blank_);
        *static_cast<std::int32_t*>(bindings.output("token_id", {1, 1, 1}).data()) =
            static_cast<std::int32_t>(answer.token);
        *static_cast<float*>(bindings.output("token_prob", {1, 1, 1}).data()) = answer.probability;
        *static_cast<std::int32_t*>(bindings.output("duration", {1, 1, 1}).data()) =
            static_cast<std::int32_t>(answer.durationClass);
        if (topK_ == 0) return;
        auto* ids = static_cast<std::int32_t*>(bindings.output("top_k_ids", {1, 1, topK_}).data());
        auto* logits = static_cast<float*>(bindings.output("top_k_logits", {1, 1, topK_}).data());
        std::int64_t filled = 0;
        const std::int64_t base = 4 + 4 * k;
        const std::int64_t entries = rounded(feature(e, base));
        for (std::int64_t i = 0; i < entries && filled < topK_; ++i) {
            const std::int64_t after = rounded(feature(e, base + 3 + 3 * i));
            if (after != -1 && after != last) continue;
            ids[filled] = static_cast<std::int32_t>(rounded(feature(e, base + 1 + 3 * i)));
            logits[filled] = feature(e, base + 2 + 3 * i);
            ++filled;
        }
        for (; filled < topK_; ++filled) {
            ids[filled] = static_cast<std::int32_t>(kTopKPad + filled);
            logits[filled] = -std::numeric_limits<float>::infinity();
        }
    }

private:
    std::int64_t topK_;
    std::int64_t blank_;
};

void registerScriptedArchitectures() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto& registry = ArchitectureRegistry::shared();
        registry.add("test.scripted.encoder", [](const GgufFile& weights, const ModelDescription& description) {
            std::optional<std::int64_t> length;
            if (description.output("encoder_length")) length = weights.integer("test.length", 0);
            return std::make_shared<EncoderProgram>(weights.requireTensor("plan").clone(),
                                                    description.outputs.front().name, length,
                                                    weights.integer("test.fails", 0) != 0);
        });
        registry.add("test.scripted.joint", [](const GgufFile& weights, const ModelDescription&) {
            return std::make_shared<JointProgram>(weights.integer("test.topK", 0), weights.integer("test.blank", 8192));
        });
    });
}

FeatureDescription input(std::string name, DataType type, Shape shape) {
    return {std::move(name), FeatureRole::input, type, std::move(shape)};
}
FeatureDescription output(std::string name, DataType type, Shape shape) {
    return {std::move(name), FeatureRole::output, type, std::move(shape)};
}

}  // namespace

void writeScriptedEncoder(const std::filesystem::path& folder, const std::vector<ScriptedFrame>& frames,
                          const ScriptedEncoderOptions& options) {
    registerScriptedArchitectures();
    const auto count = static_cast<std::int64_t>(frames.size());
    Tensor plan = Tensor::allocate({1, kWidth, count}, DataType::float32);
    auto* base = static_cast<float*>(plan.data());
    for (std::int64_t f = 0; f < count; ++f) writeFrame(base + f, plan.stride(1), frames[static_cast<std::size_t>(f)]);

    ModelDescription d;
    d.architecture = "test.scripted.encoder";
    d.inputs = {input("mel", DataType::float32, {1, 128, -1}), input("mel_length", DataType::int32, {1})};
    d.outputs = {output(options.outputName, DataType::float32, {1, kWidth, count})};
    if (!options.omitLength) d.outputs.push_back(output("encoder_length", DataType::int32, {1}));
    std::filesystem::create_directories(folder);
    GgufWriter writer;
    d.writeTo(writer);
    writer.setInt64("test.length", options.reportedLength.value_or(count));
    writer.setInt64("test.fails", options.fails ? 1 : 0);
    writer.addTensor("plan", plan);
    writer.write(modelWeightsPath(folder));
}

void writeScriptedJoint(const std::filesystem::path& folder, std::int64_t topK, std::int64_t blank) {
    registerScriptedArchitectures();
    ModelDescription d;
    d.architecture = "test.scripted.joint";
    d.inputs = {input("encoder_step", DataType::float32, {1, kWidth, 1}),
                input("decoder_step", DataType::float32, {1, kProjection, 1})};
    d.outputs = {output("token_id", DataType::int32, {1, 1, 1}), output("token_prob", DataType::float32, {1, 1, 1}),
                 output("duration", DataType::int32, {1, 1, 1})};
    if (topK > 0) {
        d.outputs.push_back(output("top_k_ids", DataType::int32, {1, 1, topK}));
        d.outputs.push_back(output("top_k_logits", DataType::float32, {1, 1, topK}));
    }
    d.arguments = {"token_id", "token_prob", "duration", "decoder_step", "encoder_step"};
    if (topK > 0) {
        d.arguments.push_back("top_k_ids");
        d.arguments.push_back("top_k_logits");
    }
    std::filesystem::create_directories(folder);
    GgufWriter writer;
    d.writeTo(writer);
    writer.setInt64("test.topK", topK);
    writer.setInt64("test.blank", blank);
    writer.write(modelWeightsPath(folder));
}

void writeScriptedDecoderFolder(const std::filesystem::path& folder, bool withTopK) {
    networks::registerTransducerArchitectures();
    TinyTransducerSpec spec;
    const auto preprocessor = spec.preprocessorConfig();
    writeModelFolder(folder / "Preprocessor.mlmodelc", preprocessor.description(), preprocessor.metadata(),
                     preprocessorTensors(preprocessor));
    // The counting prediction network of the transducer test models, in the decoder's argument order.
    registerTransducerTestArchitectures();
    ModelDescription d;
    d.architecture = "test.tdt.decoder";
    d.inputs = {input("targets", DataType::int32, {1, 1}), input("target_length", DataType::int32, {1}),
                input("h_in", DataType::float32, {2, 1, kProjection}),
                input("c_in", DataType::float32, {2, 1, kProjection})};
    d.outputs = {output("decoder", DataType::float32, {1, kProjection, 1}),
                 output("h_out", DataType::float32, {2, 1, kProjection}),
                 output("c_out", DataType::float32, {2, 1, kProjection})};
    d.arguments = {"decoder", "h_out", "c_out", "c_in", "h_in", "target_length", "targets"};
    std::filesystem::create_directories(folder / "Decoder.mlmodelc");
    GgufWriter writer;
    d.writeTo(writer);
    writer.write(modelWeightsPath(folder / "Decoder.mlmodelc"));
    writeScriptedJoint(folder / "JointDecision.mlmodelc");
    if (withTopK) writeScriptedJoint(folder / "JointDecisionv3.mlmodelc", 64);
}

std::int64_t scriptedEncoderLastMelLength() { return lastMelLength.load(); }
std::int64_t scriptedEncoderPredictions() { return encoderRuns.load(); }

}  // namespace sonwright::testing
