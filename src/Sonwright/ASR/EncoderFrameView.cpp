#include "Sonwright/ASR/EncoderFrameView.hpp"

#include "Sonwright/ASR/ASRError.hpp"

#include <cstring>
#include <limits>
#include <string>

namespace sonwright {

using quillmere::runtime::DataType;
using quillmere::runtime::shapeText;

namespace {
bool fitsInt32(std::int64_t v) {
    return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
}
}  // namespace

EncoderFrameView::EncoderFrameView(const quillmere::runtime::Tensor& encoderOutput, std::int64_t validLength,
                                   std::int64_t expectedHiddenSize)
    : hiddenSize(expectedHiddenSize), array(encoderOutput) {
    const auto& shape = encoderOutput.shape();
    if (shape.size() != 3) throw ASRError::processingFailed("Invalid encoder output shape: " + shapeText(shape));
    if (shape[0] != 1) throw ASRError::processingFailed("Unsupported batch dimension: " + std::to_string(shape[0]));
    if (shape[1] == expectedHiddenSize) {
        hiddenAxis = 1;
        timeAxis = 2;
    } else if (shape[2] == expectedHiddenSize) {
        hiddenAxis = 2;
        timeAxis = 1;
    } else {
        throw ASRError::processingFailed("Encoder hidden size mismatch: " + shapeText(shape) + ", expected " +
                                         std::to_string(expectedHiddenSize));
    }
    timeStride = encoderOutput.stride(timeAxis);
    hiddenStride = encoderOutput.stride(hiddenAxis);
    count = std::min(shape[static_cast<std::size_t>(timeAxis)], validLength);
    if (count < 1) throw ASRError::processingFailed("Encoder output has no frames");
    if (encoderOutput.dataType() != DataType::float32) {
        throw ASRError::processingFailed("Unsupported encoder output type: " +
                                         std::string(quillmere::runtime::dataTypeName(encoderOutput.dataType())));
    }
    basePointer = static_cast<const float*>(encoderOutput.data());
}

void EncoderFrameView::copyFrame(std::int64_t index, float* destination, std::int64_t destinationStride) const {
    if (index < 0 || index >= count) {
        throw ASRError::processingFailed("Encoder frame index out of range: " + std::to_string(index));
    }
    std::int64_t offset = 0;
    if (__builtin_mul_overflow(index, timeStride, &offset) || __builtin_add_overflow(offset, timeBaseOffset, &offset)) {
        throw ASRError::processingFailed("Encoder frame offset exceeds supported range");
    }
    if (hiddenStride == 0) throw ASRError::processingFailed("Invalid hidden stride: 0");
    if (!fitsInt32(hiddenSize)) throw ASRError::processingFailed("Hidden size exceeds supported range");
    if (!fitsInt32(hiddenStride)) throw ASRError::processingFailed("Hidden stride exceeds supported range");
    if (!fitsInt32(destinationStride)) throw ASRError::processingFailed("Destination stride exceeds supported range");

    const float* source = basePointer + offset;
    if (hiddenStride == 1 && destinationStride == 1) {
        if (source != destination)
            std::memmove(destination, source, static_cast<std::size_t>(hiddenSize) * sizeof(float));
        return;
    }
    for (std::int64_t i = 0; i < hiddenSize; ++i) destination[i * destinationStride] = source[i * hiddenStride];
}

}  // namespace sonwright
