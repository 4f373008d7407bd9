#pragma once

#include "Platform/ModelRuntime/Model.hpp"

#include <cstdint>
#include <optional>

namespace sonwright {

// Settings of one voice-activity detector.
struct VadConfig {
    // Probability at or above which a chunk counts as voiced; also the speech threshold of
    // streaming and segmentation when no explicit silence threshold is set.
    float defaultThreshold = 0.85f;
    bool debugMode = false;  // carried, read by nothing here
    quillmere::runtime::ComputeUnits computeUnits = quillmere::runtime::ComputeUnits::cpuAndNeuralEngine;

    static VadConfig defaultConfig() { return {}; }
    bool operator==(const VadConfig&) const = default;
};

// Rules that turn per-chunk speech probabilities into speech regions and stream events.
// Durations are seconds; the constructor refuses a value outside its range (NaN included)
// with std::invalid_argument, so no such configuration exists.
struct VadSegmentationConfig {
    double minSpeechDuration = 0.15;               // >= 0: shortest region kept
    double minSilenceDuration = 0.75;              // >= 0: silence that closes a region
    double maxSpeechDuration = 14.0;               // > 0, infinity for no limit: longest region before a cut
    double speechPadding = 0.1;                    // >= 0: added around regions and events
    float silenceThresholdForSplit = 0.3f;         // 0...1: a silence this quiet qualifies for a cut
    std::optional<float> negativeThreshold;        // 0...1: explicit silence threshold
    float negativeThresholdOffset = 0.15f;         // >= 0: distance between the two thresholds
    double minSilenceAtMaxSpeech = 0.098;          // >= 0: a silence longer than this is a cut candidate
    bool useMaxPossibleSilenceAtMaxSpeech = true;  // no qualifying candidate: longest (else latest)

    VadSegmentationConfig(double minSpeechDuration, double minSilenceDuration, double maxSpeechDuration,
                          double speechPadding, float silenceThresholdForSplit, std::optional<float> negativeThreshold,
                          float negativeThresholdOffset, double minSilenceAtMaxSpeech,
                          bool useMaxPossibleSilenceAtMaxSpeech);
    static VadSegmentationConfig defaultConfig();

    // The silence threshold for a speech threshold base: the explicit one, else
    // max(base - offset, 0.01) (0.01 when that is not a number).
    float effectiveNegativeThreshold(float baseThreshold) const;
    // The speech threshold: the base, or min(explicit silence threshold + offset, 1) when one is set.
    float effectivePositiveThreshold(float baseThreshold) const;

    bool operator==(const VadSegmentationConfig&) const = default;
};

}  // namespace sonwright
