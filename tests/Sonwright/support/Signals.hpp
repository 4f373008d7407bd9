#pragma once

#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

namespace sonwright::testing {

inline float toneAt(double frequency, double rate, std::size_t i, float amplitude) {
    return amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) / rate));
}

inline std::vector<float> tone(double frequency, double rate, std::size_t count, float amplitude = 0.5f) {
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = toneAt(frequency, rate, i, amplitude);
    return out;
}

// Largest difference from the analytic tone at `rate`, skipping `margin` samples at each end.
inline double toneError(const std::vector<float>& samples, double frequency, double rate, float amplitude,
                        std::size_t margin) {
    double worst = 0;
    for (std::size_t i = margin; i + margin < samples.size(); ++i) {
        worst = std::max(worst, std::abs(samples[i] - static_cast<double>(toneAt(frequency, rate, i, amplitude))));
    }
    return worst;
}

}  // namespace sonwright::testing
