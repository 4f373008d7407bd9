#pragma once

#include "Platform/ModelRuntime/ModelDescription.hpp"
#include "Platform/ModelRuntime/Program.hpp"
#include "Sonwright/Networks/DenseWeight.hpp"
#include "Sonwright/Networks/NetworkWeights.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sonwright::networks {

// Metadata of a joint whose weights were never trained (a stand-in that decides the blank
// everywhere): a folder that carries it is never installed in place of a real joint.
inline constexpr const char* jointPlaceholderMetadataKey = "quillmere.placeholder";

// The token-and-duration joint network with its decision inside: projections of one encoder
// frame and one prediction-network output, added, activated and mapped to the logits of every
// token, the blank and every duration class; out come the arg-max token with its probability,
// the arg-max duration class and, when asked for, the top-K tokens by logit. Hyper-parameters
// carry the names of the checkpoint configuration's `joint` section under "tdt.joint.".
struct JointNetworkConfig {
    std::int64_t encoderHidden = 1024;
    std::int64_t predHidden = 640;
    std::int64_t jointHidden = 640;
    std::int64_t numClasses = 8192;  // tokens without the blank; the blank's id is numClasses
    std::string activation = "relu";
    std::vector<std::int64_t> durations = {0, 1, 2, 3, 4};
    std::int64_t topK = 0;  // 0: no top-K outputs
    // How the step weights are prepared ("weight_precision"; absent: plain float32 products over
    // the weights as stored, the exact reference).
    std::optional<quillmere::runtime::WeightPrecision> weightPrecision;

    std::int64_t tokenLogits() const noexcept { return numClasses + 1; }
    std::int64_t outputs() const noexcept { return numClasses + 1 + static_cast<std::int64_t>(durations.size()); }

    static JointNetworkConfig read(const NetworkWeights& weights);
    Metadata metadata() const;
    std::vector<std::pair<std::string, Shape>> tensorShapes() const;
    // "encoder_step" float32 [1, encoderHidden, 1] and "decoder_step" float32 [1, predHidden, 1]
    // in; "token_id" int32, "token_prob" float32 and "duration" int32, each [1, 1, 1], out, then
    // with top-K "top_k_ids" int32 and "top_k_logits" float32 [1, 1, K]. The CPU-graph argument
    // order is token_id, token_prob, duration, decoder_step, encoder_step (then the top-K pair).
    quillmere::runtime::ModelDescription description() const;
};

inline constexpr const char* kJointNetworkArchitecture = "tdt.joint";

struct JointDecision {
    std::int32_t token = 0;
    float probability = 0.0f;
    std::int32_t durationClass = 0;
};

class JointNetwork final : public quillmere::runtime::Program {
public:
    JointNetwork(const JointNetworkConfig& config, const NetworkWeights& weights);

    // The logits of one encoder frame and one prediction output, [outputs()] into `logits`.
    void logits(quillmere::runtime::RunContext& context, const float* encoderFrame, const float* prediction,
                float* logits) const;
    JointDecision decide(const float* logits) const;
    // The K ids of the largest token logits, largest first (the lower id first among equals),
    // using `order` (tokenLogits() ints) as scratch.
    void topK(const float* logits, std::int32_t* order, std::int32_t* ids, float* values) const;

    void run(quillmere::runtime::RunContext& context, quillmere::runtime::Bindings& bindings) const override;

private:
    JointNetworkConfig config_;
    // The encoder and prediction projections side by side over [encoder frame; prediction]: one
    // product gives their sum with both biases.
    DenseWeight projections_, output_;
    int activation_ = 0;
    // Made once: a step allocates nothing, not even a shape.
    Shape scalarShape_{1, 1, 1}, topKShape_;
};

std::shared_ptr<const quillmere::runtime::Program>
buildJointNetwork(const NetworkWeights& weights, const quillmere::runtime::ModelDescription& description);

}  // namespace sonwright::networks
