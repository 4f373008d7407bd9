#pragma once

#include "Platform/ModelRuntime/ModelDescription.hpp"
#include "Platform/ModelRuntime/Program.hpp"
#include "Sonwright/Networks/DenseWeight.hpp"
#include "Sonwright/Networks/NetworkWeights.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// The joint's step taken apart, for a decoder that asks the joint about many frames under one
// prediction-network output: the frames of a window are projected once per window in one
// product, the prediction output once per prediction step, and the rest of the step (add,
// activation, output product and decision) runs over several frames in one product whose every
// frame decides exactly as it would alone. Each is an entry (a ProgramEntry) of the joint's graph.
//   "frames":     "encoder_frames" float32 [frames, encoder width] (frame-major) in,
//                 "frame_projections" float32 [frames, frame projection width] out.
//   "prediction": "decoder_step" float32 [1, prediction width, 1] in,
//                 "prediction_projection" float32 [1, prediction projection width] out.
//   "decide":     "frame_projections" [frames, frame projection width], "prediction_projection",
//                 "first_frame" and "frame_count" int32 [1] in; "token_ids" int32, "token_probs"
//                 float32 and "durations" int32 [frames] out, written for frames first_frame to
//                 first_frame + frame_count - 1 only.
// The arguments are in the order named here, inputs first.
struct JointEntryWidths {
    std::int64_t encoder = 0, prediction = 0, frameProjection = 0, predictionProjection = 0;
};
inline constexpr const char* kJointFramesEntry = "frames";
inline constexpr const char* kJointPredictionEntry = "prediction";
inline constexpr const char* kJointDecideEntry = "decide";
// The description of one of the three entries; none for another name.
std::optional<quillmere::runtime::ModelDescription> jointEntryDescription(std::string_view entry,
                                                                          const JointEntryWidths& widths);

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
    std::optional<quillmere::runtime::ProgramEntry> entry(std::string_view name) const override;

    // The entries' stages. Projections of `frames` encoder frames (frame-major) into `out`
    // [frames, jointHidden]; of one prediction output into `out` [jointHidden].
    void projectFrames(quillmere::runtime::RunContext& context, std::int64_t frames, const float* encoderFrames,
                       float* out) const;
    void projectPrediction(quillmere::runtime::RunContext& context, const float* prediction, float* out) const;
    // The decisions of `frames` projected frames under one projected prediction.
    void decideFrames(quillmere::runtime::RunContext& context, std::int64_t frames, const float* frameProjections,
                      const float* predictionProjection, JointDecision* decisions) const;

private:
    JointNetworkConfig config_;
    // The encoder and prediction projections side by side over [encoder frame; prediction]: one
    // product gives their sum with both biases.
    DenseWeight projections_, output_;
    // The same projections apart, for the entries: the frames' prepared for many rows at once.
    DenseWeight frameProjection_, predictionProjection_;
    int activation_ = 0;
    // Made once: a step allocates nothing, not even a shape.
    Shape scalarShape_{1, 1, 1}, topKShape_;
};

std::shared_ptr<const quillmere::runtime::Program>
buildJointNetwork(const NetworkWeights& weights, const quillmere::runtime::ModelDescription& description);

}  // namespace sonwright::networks
