#pragma once

#include "Sonwright/ASR/TdtDecoderState.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace sonwright {

// The result of one decode call. The four per-token lists always have equal lengths.
struct TdtHypothesis {
    float score = 0;                      // sum of the appended tokens' confidences
    std::vector<std::int64_t> ySequence;  // token ids in emission order
    // Carries the hidden and cell tensors after the call's last prediction-network step; its
    // other fields are not maintained by the decoder.
    std::optional<TdtDecoderState> decState;
    std::vector<std::int64_t> timestamps;  // global encoder frame of each token
    std::vector<std::int64_t> tokenDurations;
    std::vector<float> tokenConfidences;
    // Last token fed to the prediction network (also when it was not appended).
    std::optional<std::int64_t> lastToken;

    explicit TdtHypothesis(std::optional<TdtDecoderState> state = std::nullopt) : decState(std::move(state)) {}
};

}  // namespace sonwright
