#pragma once

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonwright/ASR/EncoderFrameView.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sonwright {

// The joint network's inputs over two buffers fixed at construction, so a step rewrites the
// buffers in place and hands the same feature map to every prediction.
class ReusableJointInputProvider {
public:
    ReusableJointInputProvider(quillmere::runtime::Tensor encoderStep, quillmere::runtime::Tensor decoderStep);

    const quillmere::runtime::Tensor& encoderStep() const { return encoderStep_; }
    const quillmere::runtime::Tensor& decoderStep() const { return decoderStep_; }
    // "encoder_step" and "decoder_step".
    std::vector<std::string> featureNames() const;
    std::optional<quillmere::runtime::Tensor> featureValue(const std::string& name) const;
    const quillmere::runtime::FeatureMap& features() const { return features_; }

private:
    quillmere::runtime::Tensor encoderStep_;
    quillmere::runtime::Tensor decoderStep_;
    quillmere::runtime::FeatureMap features_;
};

// The checked outcome of one joint prediction.
struct TdtJointDecision {
    std::int64_t token = 0;
    float probability = 0;
    std::int64_t durationBin = 0;
    std::optional<std::vector<std::int64_t>> topKIds;
    std::optional<std::vector<float>> topKLogits;
};

// The tensor plumbing between the greedy decoder and its two per-step networks. One value
// serves one decode call at a time: its options' output backings are rewritten per prediction.
struct TdtModelInference {
    quillmere::runtime::PredictionOptions predictionOptions;

    // Copies the prediction network's 640 projection values ([1, 640, 1] or [1, 1, 640]) into
    // `destination` (float32 [1, 640, 1]), or into a new aligned one, and returns it.
    quillmere::runtime::Tensor
    normalizeDecoderProjection(const quillmere::runtime::Tensor& projection,
                               const std::optional<quillmere::runtime::Tensor>& destination = std::nullopt) const;

    // One joint step for a projection already in `preparedDecoderStep`: frame `timeIndex` goes
    // into `encoderStep`, the joint writes into the three one-element backings.
    TdtJointDecision runJointPrepared(const EncoderFrameView& encoderFrames, std::int64_t timeIndex,
                                      const quillmere::runtime::Tensor& preparedDecoderStep,
                                      const quillmere::runtime::Model& model,
                                      const quillmere::runtime::Tensor& encoderStep, float* encoderDestPtr,
                                      std::int64_t encoderDestStride, const ReusableJointInputProvider& inputProvider,
                                      const quillmere::runtime::Tensor& tokenIdBacking,
                                      const quillmere::runtime::Tensor& tokenProbBacking,
                                      const quillmere::runtime::Tensor& durationBacking, bool needsTopK);

    // An optional list from a prediction's outputs: absent without the feature, an error when
    // it holds another element type.
    static std::optional<std::vector<std::int64_t>> extractInt32Array(const quillmere::runtime::FeatureMap& output,
                                                                      const std::string& key);
    static std::optional<std::vector<float>> extractFloat32Array(const quillmere::runtime::FeatureMap& output,
                                                                 const std::string& key);
};

}  // namespace sonwright
