#pragma once

#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

namespace quillmere::testing {

inline std::vector<float> sineWave(double frequency, double amplitude, double sampleRate, std::size_t frames) {
    std::vector<float> out(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        out[i] = static_cast<float>(amplitude *
                                    std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(i) / sampleRate));
    }
    return out;
}

inline double rms(const std::vector<float>& samples) {
    if (samples.empty()) return 0;
    double sum = 0;
    for (float s : samples) sum += static_cast<double>(s) * s;
    return std::sqrt(sum / static_cast<double>(samples.size()));
}

// Power of one frequency (Goertzel).
inline double powerAt(const std::vector<float>& samples, double frequency, double sampleRate) {
    const double w = 2.0 * std::numbers::pi * frequency / sampleRate;
    const double coefficient = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (float x : samples) {
        const double s0 = x + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
}

// The strongest whole frequency between `low` and `high` hertz.
inline double dominantFrequency(const std::vector<float>& samples, double sampleRate, double low, double high) {
    double best = low, bestPower = -1;
    for (double f = low; f <= high; f += 1.0) {
        const double p = powerAt(samples, f, sampleRate);
        if (p > bestPower) {
            bestPower = p;
            best = f;
        }
    }
    return best;
}

}  // namespace quillmere::testing
