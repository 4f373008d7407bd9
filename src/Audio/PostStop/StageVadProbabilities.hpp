#pragma once

#include "Audio/PostStop/PostStopServices.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {

// One voice-activity probability per 4,096-sample chunk of a finished channel: the ones the live
// side collected when there are any, else the voice-activity model's. A model failure is never an
// error: the list is empty, which turns the voice-activity token filter off.
struct StageVadProbabilities {
    StageVadProbabilities() = delete;

    // `samplesProvider` is called only when the model has to run.
    static std::vector<float> resolveVad(const std::optional<std::vector<float>>& precomputed,
                                         const std::function<std::vector<float>()>& samplesProvider, bool hasSpeech,
                                         const std::string& channel, const std::string& workerName,
                                         const PostStopServices& services);

    // Empty for a channel without speech (the model is not touched) and when the model fails.
    static std::vector<float> runVadProbabilities(const std::vector<float>& samples, bool hasSpeech,
                                                  const std::string& channel, const std::string& workerName,
                                                  const PostStopServices& services);
};

}  // namespace quillmere
