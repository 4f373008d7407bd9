#include "Sonwright/VAD/VadConfig.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace sonwright {

namespace {
void require(bool holds, const char* what) {
    if (!holds) throw std::invalid_argument(std::string("VadSegmentationConfig: ") + what);
}
}  // namespace

VadSegmentationConfig::VadSegmentationConfig(double minSpeech, double minSilence, double maxSpeech, double padding,
                                             float splitThreshold, std::optional<float> negative, float offset,
                                             double minSilenceAtMax, bool useMaxPossible)
    : minSpeechDuration(minSpeech), minSilenceDuration(minSilence), maxSpeechDuration(maxSpeech),
      speechPadding(padding), silenceThresholdForSplit(splitThreshold), negativeThreshold(negative),
      negativeThresholdOffset(offset), minSilenceAtMaxSpeech(minSilenceAtMax),
      useMaxPossibleSilenceAtMaxSpeech(useMaxPossible) {
    // Comparisons with NaN are false, so every check below refuses it.
    require(minSpeech >= 0, "minSpeechDuration must be at least 0");
    require(minSilence >= 0, "minSilenceDuration must be at least 0");
    require(maxSpeech > 0, "maxSpeechDuration must be greater than 0");
    require(padding >= 0, "speechPadding must be at least 0");
    require(splitThreshold >= 0 && splitThreshold <= 1, "silenceThresholdForSplit must be 0 to 1");
    require(!negative || (*negative >= 0 && *negative <= 1), "negativeThreshold must be 0 to 1");
    require(offset >= 0, "negativeThresholdOffset must be at least 0");
    require(minSilenceAtMax >= 0, "minSilenceAtMaxSpeech must be at least 0");
}

VadSegmentationConfig VadSegmentationConfig::defaultConfig() {
    return VadSegmentationConfig(0.15, 0.75, 14.0, 0.1, 0.3f, std::nullopt, 0.15f, 0.098, true);
}

float VadSegmentationConfig::effectiveNegativeThreshold(float base) const {
    if (negativeThreshold) return *negativeThreshold;
    const float difference = base - negativeThresholdOffset;
    return std::isnan(difference) ? 0.01f : std::max(difference, 0.01f);
}

float VadSegmentationConfig::effectivePositiveThreshold(float base) const {
    if (!negativeThreshold) return base;
    return std::min(*negativeThreshold + negativeThresholdOffset, 1.0f);
}

}  // namespace sonwright
