#include "Audio/PostStop/StageVadProbabilities.hpp"

#include "Utilities/DevLogger.hpp"

#include <exception>
#include <stdexcept>

namespace quillmere {

std::vector<float> StageVadProbabilities::resolveVad(const std::optional<std::vector<float>>& precomputed,
                                                     const std::function<std::vector<float>()>& samplesProvider,
                                                     bool hasSpeech, const std::string& channel,
                                                     const std::string& workerName, const PostStopServices& services) {
    if (precomputed && !precomputed->empty()) {
        Log::audio().debug([&] {
            return "[" + workerName + "] " + channel + " VAD: reusing " + std::to_string(precomputed->size()) +
                   " streaming chunks (skipped redundant batch pass)";
        });
        return *precomputed;
    }
    return runVadProbabilities(samplesProvider(), hasSpeech, channel, workerName, services);
}

std::vector<float> StageVadProbabilities::runVadProbabilities(const std::vector<float>& samples, bool hasSpeech,
                                                              const std::string& channel, const std::string& workerName,
                                                              const PostStopServices& services) {
    if (!hasSpeech) return {};
    try {
        const auto manager = services.getVadManager();
        if (!manager) throw std::runtime_error("no voice-activity model");
        return manager->process(samples);
    } catch (const std::exception& e) {
        Log::audio().warning("[" + workerName + "] " + channel + " VAD failed; filter will be no-op. error=" + e.what(),
                             true);
    } catch (...) {
        Log::audio().warning("[" + workerName + "] " + channel + " VAD failed; filter will be no-op. error=unknown",
                             true);
    }
    return {};
}

}  // namespace quillmere
