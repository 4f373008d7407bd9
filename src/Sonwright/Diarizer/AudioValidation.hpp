#pragma once

#include <cmath>
#include <string>
#include <vector>

namespace sonwright {

struct AudioValidationResult {
    bool isValid = false;
    float durationSeconds = 0;
    std::vector<std::string> issues;
};

// Whether a 16 kHz recording is worth diarizing and a speaker embedding usable.
struct AudioValidation {
    template <typename Collection>
    AudioValidationResult validateAudio(const Collection& samples) const {
        AudioValidationResult result;
        const auto count = static_cast<std::size_t>(std::size(samples));
        result.durationSeconds = static_cast<float>(count) / 16000.0f;
        if (result.durationSeconds < 1.0f) result.issues.push_back("Audio too short (minimum 1 second)");
        if (count == 0) result.issues.push_back("No audio data");
        if (calculateRMSEnergy(samples) < 0.01f) result.issues.push_back("Audio too quiet or silent");
        result.isValid = result.issues.empty();
        return result;
    }

    bool validateEmbedding(const std::vector<float>& embedding) const;

    template <typename Collection>
    float calculateRMSEnergy(const Collection& samples) const {
        const auto count = static_cast<std::size_t>(std::size(samples));
        if (count == 0) return 0.0f;
        float sum = 0.0f;
        for (float x : samples) sum += x * x;
        return std::sqrt(sum / static_cast<float>(count));
    }
};

}  // namespace sonwright
