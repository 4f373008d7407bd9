#pragma once

#include <cstdint>
#include <vector>

namespace sonwright {

// The recurrent state of the voice-activity model, carried from one chunk to the next.
struct VadState {
    static constexpr std::size_t stateLength = 128;
    static constexpr std::size_t contextLength = 64;

    std::vector<float> hiddenState;  // 128 values
    std::vector<float> cellState;    // 128 values
    std::vector<float> context;      // the last 64 samples of the previous chunk

    static VadState initial() {
        return {std::vector<float>(stateLength, 0.0f), std::vector<float>(stateLength, 0.0f),
                std::vector<float>(contextLength, 0.0f)};
    }
    bool operator==(const VadState&) const = default;
};

// The model's answer for one chunk.
struct VadResult {
    float probability = 0;
    bool isVoiceActive = false;  // probability at or above the detector's threshold
    double processingTime = 0;   // seconds spent on the chunk
    VadState outputState;        // feed into the next chunk
};

}  // namespace sonwright
