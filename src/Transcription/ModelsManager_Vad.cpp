#include "Transcription/ModelsManager.hpp"

#include "Sonwright/VAD/VadManager.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <chrono>

namespace quillmere {

std::shared_ptr<sonwright::VadManager> ModelsManager::getVadManager(const std::stop_token& stop) {
    using Value = std::shared_ptr<sonwright::VadManager>;
    return loadModelGroup<Value>(
        mutex_, vad_,
        [this] {
            if (closing_) return GroupLoadPlan<Value>::cancelled();
            return GroupLoadPlan<Value>{[this](std::stop_token) { return loadVadManager(); },
                                        [this](const auto&, const std::exception_ptr& error, bool) {
                                            if (error) signalModelLoadFailed("vad", std::nullopt, error);
                                        }};
        },
        [](GroupRole role) {
            if (role == GroupRole::joined) Log::models().debug("VAD loading in progress, waiting\u2026");
        },
        stop);
}

std::shared_ptr<sonwright::VadManager> ModelsManager::loadVadManager() const {
    const auto start = deps_.clock->now();
    Log::models().info("Loading Silero VAD model\u2026");
    sonwright::VadConfig config;
    config.defaultThreshold = deps_.streamingVadThreshold();
    config.debugMode = false;
    config.computeUnits = runtime::ComputeUnits::cpuAndNeuralEngine;
    auto manager = deps_.makeVadManager(config);
    Log::models().debug([&] {
        const double seconds = std::chrono::duration<double>(deps_.clock->now() - start).count();
        return fmt::format("\u23F1\uFE0F  ModelsManager prepared VAD in {:.3f}s (threshold={:.2f})", seconds,
                           config.defaultThreshold);
    });
    return manager;
}

}  // namespace quillmere
