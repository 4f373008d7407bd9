#pragma once

#include "Platform/ModelRuntime/Tensor.hpp"

#include <cstdint>

namespace sonwright {

// One encoder output, [1, hidden, time] or [1, time, hidden], read frame by frame without
// copying the tensor. The layout is found from the expected hidden size, and every access
// goes through the tensor's own strides.
struct EncoderFrameView {
    std::int64_t hiddenSize = 0;
    std::int64_t count = 0;  // usable frames: the tensor's frames, at most the valid length
    quillmere::runtime::Tensor array;
    std::int64_t timeAxis = 2;
    std::int64_t hiddenAxis = 1;
    std::int64_t timeStride = 0;
    std::int64_t hiddenStride = 0;
    // Frame 0's offset from the data pointer. Always 0: the runtime's tensors cannot carry a
    // negative stride (they refuse one when made), so frames never lie before the data pointer.
    std::int64_t timeBaseOffset = 0;
    const float* basePointer = nullptr;

    // ASRError.processingFailed for a tensor that is not [1, hidden, time] / [1, time, hidden]
    // float32 with at least one frame.
    EncoderFrameView(const quillmere::runtime::Tensor& encoderOutput, std::int64_t validLength,
                     std::int64_t expectedHiddenSize);

    // Copies the features of frame `index` to `destination`, `destinationStride` elements apart.
    void copyFrame(std::int64_t index, float* destination, std::int64_t destinationStride) const;
};

}  // namespace sonwright
