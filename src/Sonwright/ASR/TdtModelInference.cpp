#include "Sonwright/ASR/TdtModelInference.hpp"

#include "Sonwright/ASR/ASRConstants.hpp"
#include "Sonwright/ASR/ASRError.hpp"
#include "Sonwright/Shared/ANEMemoryUtils.hpp"

#include <limits>

namespace sonwright {

using quillmere::runtime::DataType;
using quillmere::runtime::FeatureMap;
using quillmere::runtime::shapeText;
using quillmere::runtime::Tensor;

namespace {

constexpr std::int64_t projectionSize = ASRConstants::decoderHiddenSize;

bool fitsInt32(std::int64_t v) {
    return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
}

const Tensor& requireOutput(const FeatureMap& output, const char* key, const char* message) {
    auto it = output.find(key);
    if (it == output.end() || !it->second.hasStorage()) throw ASRError::processingFailed(message);
    return it->second;
}

// Element 0 of a one-element output, through its data pointer.
template <class T>
T firstElement(const Tensor& tensor, const char* key) {
    if (tensor.dataType() != quillmere::runtime::dataTypeOf<T>()) {
        throw ASRError::processingFailed(std::string("Joint decision output ") + key + " has type " +
                                         std::string(quillmere::runtime::dataTypeName(tensor.dataType())));
    }
    return *static_cast<const T*>(tensor.data());
}

bool backingsAre(const FeatureMap& backings, const Tensor& id, const Tensor& prob, const Tensor& duration) {
    if (backings.size() != 3) return false;
    auto same = [&](const char* key, const Tensor& t) {
        auto it = backings.find(key);
        return it != backings.end() && it->second.sharesStorageWith(t) && it->second.data() == t.data();
    };
    return same("token_id", id) && same("token_prob", prob) && same("duration", duration);
}

// The elements of an optional output, read as `Element` and widened to `Out`; nothing when the
// output is absent, an error when it holds another element type.
template <class Element, class Out>
std::optional<std::vector<Out>> extractArray(const FeatureMap& output, const std::string& key, const char* typeName) {
    auto it = output.find(key);
    if (it == output.end() || !it->second.hasStorage()) return std::nullopt;
    const Tensor& t = it->second;
    if (t.dataType() != quillmere::runtime::dataTypeOf<Element>()) {
        throw ASRError::processingFailed(std::string("Expected ") + typeName + " for " + key + ", got " +
                                         std::to_string(static_cast<std::int32_t>(t.dataType())));
    }
    const Tensor dense = t.contiguous();
    const auto* values = static_cast<const Element*>(dense.data());
    return std::vector<Out>(values, values + dense.count());
}

}  // namespace

ReusableJointInputProvider::ReusableJointInputProvider(Tensor encoderStep, Tensor decoderStep)
    : encoderStep_(std::move(encoderStep)), decoderStep_(std::move(decoderStep)) {
    features_.emplace("encoder_step", encoderStep_);
    features_.emplace("decoder_step", decoderStep_);
}

std::vector<std::string> ReusableJointInputProvider::featureNames() const { return {"decoder_step", "encoder_step"}; }

std::optional<Tensor> ReusableJointInputProvider::featureValue(const std::string& name) const {
    if (name == "encoder_step") return encoderStep_;
    if (name == "decoder_step") return decoderStep_;
    return std::nullopt;
}

Tensor TdtModelInference::normalizeDecoderProjection(const Tensor& projection,
                                                     const std::optional<Tensor>& destination) const {
    const auto& shape = projection.shape();
    if (shape.size() != 3) throw ASRError::processingFailed("Invalid decoder projection rank: " + shapeText(shape));
    if (shape[0] != 1) {
        throw ASRError::processingFailed("Unsupported decoder batch dimension: " + std::to_string(shape[0]));
    }
    if (projection.dataType() != DataType::float32) {
        throw ASRError::processingFailed("Unsupported decoder projection type: " +
                                         std::string(quillmere::runtime::dataTypeName(projection.dataType())));
    }
    std::int64_t hiddenAxis = 0;
    std::int64_t timeAxis = 0;
    if (shape[2] == projectionSize) {
        hiddenAxis = 2;
        timeAxis = 1;
    } else if (shape[1] == projectionSize) {
        hiddenAxis = 1;
        timeAxis = 2;
    } else {
        throw ASRError::processingFailed("Decoder projection hidden size mismatch: " + shapeText(shape));
    }
    if (shape[static_cast<std::size_t>(timeAxis)] != 1) {
        throw ASRError::processingFailed("Decoder projection time axis must be 1: " + shapeText(shape));
    }

    Tensor out;
    if (destination) {
        const auto& d = destination->shape();
        if (destination->dataType() != DataType::float32 || d != quillmere::runtime::Shape{1, projectionSize, 1}) {
            std::string dims;
            for (std::size_t i = 0; i < d.size(); ++i) dims += (i ? "x" : "") + std::to_string(d[i]);
            throw ASRError::processingFailed("Prepared decoder step shape mismatch: " + dims);
        }
        out = *destination;
    } else {
        out = ANEMemoryUtils::createAlignedArray({1, projectionSize, 1}, DataType::float32, true);
    }

    const std::int64_t sourceStride = projection.stride(hiddenAxis);
    const std::int64_t destinationStride = out.stride(1);
    if (!fitsInt32(destinationStride)) {
        throw ASRError::processingFailed("Decoder destination stride exceeds supported range");
    }
    if (!fitsInt32(sourceStride)) throw ASRError::processingFailed("Decoder projection stride exceeds supported range");
    const float* source = static_cast<const float*>(projection.data());
    float* target = static_cast<float*>(out.data());
    for (std::int64_t i = 0; i < projectionSize; ++i) target[i * destinationStride] = source[i * sourceStride];
    return out;
}

TdtJointDecision TdtModelInference::runJointPrepared(const EncoderFrameView& encoderFrames, std::int64_t timeIndex,
                                                     const Tensor&, const quillmere::runtime::Model& model,
                                                     const Tensor&, float* encoderDestPtr,
                                                     std::int64_t encoderDestStride,
                                                     const ReusableJointInputProvider& inputProvider,
                                                     const Tensor& tokenIdBacking, const Tensor& tokenProbBacking,
                                                     const Tensor& durationBacking, bool needsTopK) {
    encoderFrames.copyFrame(timeIndex, encoderDestPtr, encoderDestStride);
    if (!backingsAre(predictionOptions.outputBackings, tokenIdBacking, tokenProbBacking, durationBacking)) {
        predictionOptions.outputBackings.clear();
        predictionOptions.outputBackings.emplace("token_id", tokenIdBacking);
        predictionOptions.outputBackings.emplace("token_prob", tokenProbBacking);
        predictionOptions.outputBackings.emplace("duration", durationBacking);
    }
    const FeatureMap output = model.predict(inputProvider.features(), predictionOptions);

    const Tensor& tokenId = requireOutput(output, "token_id", "Joint decision output missing token_id");
    const Tensor& tokenProb = requireOutput(output, "token_prob", "Joint decision output missing token_prob");
    const Tensor& duration = requireOutput(output, "duration", "Joint decision output missing duration");
    if (tokenId.count() != 1 || tokenProb.count() != 1 || duration.count() != 1) {
        throw ASRError::processingFailed("Joint decision returned unexpected tensor shapes");
    }

    TdtJointDecision decision;
    decision.token = firstElement<std::int32_t>(tokenId, "token_id");
    decision.probability = firstElement<float>(tokenProb, "token_prob");
    decision.durationBin = firstElement<std::int32_t>(duration, "duration");
    if (needsTopK) {
        auto ids = extractInt32Array(output, "top_k_ids");
        auto logits = extractFloat32Array(output, "top_k_logits");
        if (ids.has_value() != logits.has_value()) {
            throw ASRError::processingFailed(
                "Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)");
        }
        if (ids && ids->size() != logits->size()) {
            throw ASRError::processingFailed("Joint decision top-K length mismatch: " + std::to_string(ids->size()) +
                                             " vs " + std::to_string(logits->size()));
        }
        decision.topKIds = std::move(ids);
        decision.topKLogits = std::move(logits);
    }
    return decision;
}

std::optional<std::vector<std::int64_t>> TdtModelInference::extractInt32Array(const FeatureMap& output,
                                                                              const std::string& key) {
    return extractArray<std::int32_t, std::int64_t>(output, key, "Int32");
}

std::optional<std::vector<float>> TdtModelInference::extractFloat32Array(const FeatureMap& output,
                                                                         const std::string& key) {
    return extractArray<float, float>(output, key, "Float32");
}

}  // namespace sonwright
