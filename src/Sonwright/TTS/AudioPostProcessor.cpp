#include "Sonwright/TTS/AudioPostProcessor.hpp"

#include <cmath>

namespace sonwright::AudioPostProcessor {

void applyTtsPostProcessing(std::vector<float>& samples, float sampleRate, float deEssAmount, bool smoothing) {
    removeRumble(samples, sampleRate, 80.0f);
    if (deEssAmount < 0) deEss(samples, sampleRate, 6000.0f, deEssAmount);
    if (smoothing) smoothHighFrequencies(samples, sampleRate, 10000.0f);
}

void removeRumble(std::vector<float>& samples, float sampleRate, float cutoffHz) {
    if (samples.size() < 2) return;
    const float rc = 1.0f / (6.283185f * cutoffHz);
    const float dt = 1.0f / sampleRate;
    const float alpha = rc / (rc + dt);
    float previousOutput = 0.0f;
    float previousInput = samples[0];
    for (std::size_t i = 1; i < samples.size(); ++i) {
        const float x = samples[i];
        const float y = alpha * (previousOutput + x - previousInput);
        samples[i] = y;
        previousOutput = y;
        previousInput = x;
    }
}

void smoothHighFrequencies(std::vector<float>& samples, float sampleRate, float cutoffHz) {
    if (samples.size() < 2) return;
    const float rc = 1.0f / (6.283185f * cutoffHz);
    const float dt = 1.0f / sampleRate;
    const float alpha = dt / (dt + rc);
    float previous = samples[0];
    for (std::size_t i = 1; i < samples.size(); ++i) {
        previous = (1.0f - alpha) * previous + alpha * samples[i];
        samples[i] = previous;
    }
}

BiquadCoefficients highShelf(float sampleRate, float cutoffHz, float reductionDb) {
    const float A = std::pow(10.0f, reductionDb / 40.0f);
    const float w0 = 6.283185f * cutoffHz / sampleRate;
    const float c = std::cos(w0);
    const float k = 2.0f * std::sqrt(A) * (std::sin(w0) / 1.414f);
    const float b0 = A * ((A + 1) + (A - 1) * c + k);
    const float b1 = -2 * A * ((A - 1) + (A + 1) * c);
    const float b2 = A * ((A + 1) + (A - 1) * c - k);
    const float a0 = (A + 1) - (A - 1) * c + k;
    const float a1 = 2 * ((A - 1) - (A + 1) * c);
    const float a2 = (A + 1) - (A - 1) * c - k;
    return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

void deEss(std::vector<float>& samples, float sampleRate, float cutoffHz, float reductionDb) {
    if (samples.size() < 3) return;
    const auto q = highShelf(sampleRate, cutoffHz, reductionDb);
    float s1 = 0.0f, s2 = 0.0f;
    for (auto& x : samples) {
        const float in = x;
        const float y = q.b0 * in + s1;
        s1 = q.b1 * in - q.a1 * y + s2;
        s2 = q.b2 * in - q.a2 * y;
        x = y;
    }
}

}  // namespace sonwright::AudioPostProcessor
