#pragma once

#include <optional>
#include <span>
#include <vector>

namespace quillmere {

// Slows 16 kHz mono audio down without changing its pitch: a waveform-similarity overlap-add with
// 1024-sample Hann frames laid 512 samples apart in the output, each taken from where the input
// best continues the previous frame (searched ±256 samples around its nominal place). The output
// is not normalized by the window sum, so its first and last 512 samples fade in and out.
struct TimeStretcher {
    TimeStretcher() = delete;

    static constexpr int frameLength = 1024;
    static constexpr int synthesisHop = 512;
    static constexpr int searchRadius = 256;
    static constexpr int minimumInput = 1280;

    struct Output {
        std::vector<float> samples;
        // The analysis hop over 512: the requested tempo in steps of 1/512.
        double effectiveTempo = 1;
    };

    // Nothing unless 0 < tempo < 1 (finite), the hop it gives lies in 1...511, and the input holds
    // at least 1280 samples.
    static std::optional<Output> stretch(std::span<const float> input, double tempo);
};

}  // namespace quillmere
