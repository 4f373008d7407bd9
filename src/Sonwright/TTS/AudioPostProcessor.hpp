#pragma once

#include <vector>

namespace sonwright {

// Cleans synthesized speech in place: rumble removal, de-essing, optional smoothing.
namespace AudioPostProcessor {

void applyTtsPostProcessing(std::vector<float>& samples, float sampleRate, float deEssAmount, bool smoothing);
void removeRumble(std::vector<float>& samples, float sampleRate, float cutoffHz);
void smoothHighFrequencies(std::vector<float>& samples, float sampleRate, float cutoffHz);
void deEss(std::vector<float>& samples, float sampleRate, float cutoffHz, float reductionDb);

struct BiquadCoefficients {
    float b0, b1, b2, a1, a2;
};
// The high-shelf coefficients deEss uses, normalized by a0.
BiquadCoefficients highShelf(float sampleRate, float cutoffHz, float reductionDb);

}  // namespace AudioPostProcessor

}  // namespace sonwright
