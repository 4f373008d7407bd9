#pragma once

#include "Platform/ModelRuntime/Model.hpp"

#include <cstdint>
#include <optional>

namespace sonwright {

// The prediction network's recurrent state carried from one decode call to the next. The two
// state tensors are shared references: a copy of the state shares them, and the decoder writes
// new values into them in place. One state serves one decode call at a time.
struct TdtDecoderState {
    quillmere::runtime::Tensor hiddenState;  // float32 [layers, 1, 640]
    quillmere::runtime::Tensor cellState;    // float32 [layers, 1, 640]
    std::optional<std::int64_t> lastToken;   // last token fed to the prediction network
    // The prediction network's output for lastToken (or blank), ready for the joint network.
    std::optional<quillmere::runtime::Tensor> predictorOutput;
    // How far the previous call's last time index lay beyond (or before) its window's end.
    std::optional<std::int64_t> timeJump;

    // Zeroed state tensors of [decoderLayers, 1, 640] (1 layer for the small fused model, 2
    // otherwise); an allocation failure is thrown.
    explicit TdtDecoderState(std::int64_t decoderLayers);
    // The same, but an allocation failure stops the process.
    static TdtDecoderState make(std::int64_t decoderLayers);

    // Zeroes both tensors in place and forgets the token, the projection and the time jump.
    void reset();
    // Takes "h_out" and "c_out" from a prediction network's outputs; a missing one (or one that
    // is not an array) leaves its field as it was.
    void update(const quillmere::runtime::FeatureMap& outputs);
};

}  // namespace sonwright
