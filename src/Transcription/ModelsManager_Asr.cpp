#include "Transcription/ModelsManager.hpp"

#include "Audio/Streaming/SharedVocabulary.hpp"
#include "Platform/ModelRuntime/Model.hpp"
#include "Sonwright/Shared/Download/RetryPolicy.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <system_error>

namespace quillmere {

namespace fs = std::filesystem;
using sonwright::ParakeetEncoderPrecision;

std::string ModelsManager::progressText(const sonwright::DownloadProgress& progress) {
    const auto& phase = progress.phase;
    switch (phase.kind) {
    case sonwright::DownloadPhase::Kind::downloading:
        if (phase.totalFiles < 1) return "Downloading speech models\u2026";
        return "Downloading speech models (" + std::to_string(phase.completedFiles) + "/" +
               std::to_string(phase.totalFiles) + ")\u2026";
    case sonwright::DownloadPhase::Kind::compiling:
        if (phase.modelName.empty()) return "Finalizing speech models\u2026";
        return "Compiling " + phase.modelName + "\u2026";
    case sonwright::DownloadPhase::Kind::listing:
        return "Preparing speech models\u2026";
    }
    return "Preparing speech models\u2026";
}

bool ModelsManager::isLoaded() const {
    std::lock_guard lock(mutex_);
    return asr_.cached.has_value();
}

bool ModelsManager::hasCachedModels() const {
    return deps_.asr.modelsExist(deps_.asr.modelFolder(), deps_.encoderSelection.precision());
}

ParakeetEncoderPrecision ModelsManager::fallbackVariant() const {
    return deps_.encoderSelection.overridePrecision().value_or(ParakeetEncoderPrecision::int8V2);
}

std::shared_ptr<const sonwright::AsrModels> ModelsManager::getAsrModels(const std::stop_token& stop) {
    return loadModelGroup<std::shared_ptr<const sonwright::AsrModels>>(
        mutex_, asr_, [this] { return planAsrLoad(); },
        [](GroupRole role) {
            if (role == GroupRole::joined) Log::models().debug("ASR model load in progress, waiting\u2026");
        },
        stop);
}

// Runs under the manager's lock, for the caller that starts the load.
GroupLoadPlan<std::shared_ptr<const sonwright::AsrModels>> ModelsManager::planAsrLoad() {
    if (closing_) return GroupLoadPlan<std::shared_ptr<const sonwright::AsrModels>>::cancelled();
    const fs::path folder = deps_.asr.modelFolder();
    const ParakeetEncoderPrecision wanted = deps_.encoderSelection.precision();
    const bool cached = deps_.asr.modelsExist(folder, wanted);
    const ParakeetEncoderPrecision variant = cached ? wanted : fallbackVariant();
    deps_.encoderSelection.logSelection(cached);
    using Value = std::shared_ptr<const sonwright::AsrModels>;
    return {[this, cached, variant, folder](std::stop_token stop) -> Value {
                return std::make_shared<const sonwright::AsrModels>(loadAsrModels(cached, variant, folder, stop));
            },
            [this, cached](const std::optional<Value>&, const std::exception_ptr& error, bool current) {
                if (!error) {
                    if (!current) return;
                    scheduleEncoderPrefetchIfNeeded();
                    onMain([](ModelsManagerProgress& progress) {
                        progress.complete();
                        progress.phase = ModelsLoadPhase::ready();
                    });
                    return;
                }
                // A load a re-download abandoned leaves the progress to the new one.
                if (current) {
                    onMain([description = localizedDescription(error)](ModelsManagerProgress& progress) {
                        progress.reset();
                        progress.phase = ModelsLoadPhase::failed(description);
                    });
                }
                signalModelLoadFailed("asr", cached ? "cache_load" : "download", error);
            }};
}

sonwright::AsrModels ModelsManager::loadAsrModels(bool cached, ParakeetEncoderPrecision variant, const fs::path& folder,
                                                  const std::stop_token& stop) {
    const auto startDownloading = [this] {
        onMain([](ModelsManagerProgress& progress) {
            progress.phase = ModelsLoadPhase::downloading();
            progress.startTracking();
        });
    };
    if (cached) {
        onMain([](ModelsManagerProgress& progress) { progress.phase = ModelsLoadPhase::loading(); });
    } else {
        startDownloading();
    }
    const auto start = deps_.clock->now();
    const sonwright::ProgressHandler handler = [this](const sonwright::DownloadProgress& report) {
        notifyLoadProgress(progressText(report));
    };
    sonwright::AsrModels models;
    if (cached) {
        Log::models().info("Loading cached ASR models from " + folder.string() + "\u2026");
        try {
            models = deps_.asr.load(folder, variant, handler, stop);
        } catch (...) {
            const auto error = std::current_exception();
            if (sonwright::RetryPolicy::isCancellation(error)) throw CancellationError();
            Log::models().error("\u274C Cached ASR model load failed \u2014 deleting cache and re-downloading once: " +
                                fullDescription(error));
            std::error_code ignored;
            fs::remove_all(folder, ignored);
            startDownloading();
            models = downloadAndLoad(fallbackVariant(), handler, stop);
        }
    } else {
        Log::models().info("Downloading ASR models to cache\u2026");
        models = downloadAndLoad(variant, handler, stop);
    }
    // After a fallback download the folder holds the fallback variant's files.
    const ParakeetEncoderPrecision loaded = deps_.asr.modelsExist(folder, variant) ? variant : fallbackVariant();
    ensureDecoderJointModel(folder, loaded, deps_.joint, stop);
    deps_.encoderSelection.noteLoaded(loaded, folder);
    Log::models().debug([&] {
        const double seconds = std::chrono::duration<double>(deps_.clock->now() - start).count();
        return fmt::format("\u23F1\uFE0F  ModelsManager prepared ASR models in {:.2f}s", seconds);
    });
    return models;
}

sonwright::AsrModels ModelsManager::downloadAndLoad(ParakeetEncoderPrecision variant,
                                                    const sonwright::ProgressHandler& handler,
                                                    const std::stop_token& stop) {
    sonwright::AsrModels models;
    // A transient failure of either the download or the load repeats both.
    deps_.retry(
        3, 500, 8000, "ASRModels.download",
        [](const std::exception_ptr& error) { return RetryWithBackoff::isTransientURLError(error); },
        [&] {
            const fs::path folder = deps_.asr.download(variant, handler, stop);
            models = deps_.asr.load(folder, variant, handler, stop);
        },
        stop);
    return models;
}

void ModelsManager::redownloadASRModels(const std::stop_token& stop) {
    std::shared_ptr<SharedLoad<std::shared_ptr<const sonwright::AsrModels>>> abandoned;
    {
        std::lock_guard lock(mutex_);
        abandoned = asr_.discard();
        sharedVocabulary_.reset();
    }
    // The abandoned load must stop writing into the folder before it moves aside.
    if (abandoned) abandoned->join();
    cancelEncoderPrefetch();
    reloadWithRollback(deps_.asr.modelFolder(), [&] { (void)getAsrModels(stop); });
}

std::shared_ptr<const SharedVocabulary> ModelsManager::getSharedVocabulary(const std::stop_token& stop) {
    {
        std::lock_guard lock(mutex_);
        if (sharedVocabulary_) return sharedVocabulary_;
    }
    const auto models = getAsrModels(stop);
    std::lock_guard lock(mutex_);
    if (!sharedVocabulary_) sharedVocabulary_ = std::make_shared<const SharedVocabulary>(models->vocabulary);
    return sharedVocabulary_;
}

void ModelsManager::verifyEncoderLoads(const fs::path& encoder) {
    runtime::ModelConfiguration configuration;
    configuration.computeUnits = runtime::ComputeUnits::cpuAndNeuralEngine;
    const auto model = runtime::Model::load(encoder, configuration);
    const auto& inputs = model->description().inputs;
    std::int64_t largest = 1;
    bool any = false;
    for (const auto& feature : inputs) {
        for (const auto dimension : feature.shape) {
            if (dimension > 0) largest = any ? std::max(largest, dimension) : dimension;
            if (dimension > 0) any = true;
        }
    }
    runtime::FeatureMap features;
    for (const auto& feature : inputs) {
        runtime::Shape shape = feature.shape;
        // A flexible dimension takes the largest size, as a default shape would.
        for (auto& dimension : shape) {
            if (dimension < 0) dimension = largest;
        }
        runtime::Tensor tensor = runtime::Tensor::allocate(shape, feature.dataType, true);
        if (feature.name.ends_with("length") && tensor.count() > 0) {
            switch (feature.dataType) {
            case runtime::DataType::int32:
                tensor.data<std::int32_t>()[0] = static_cast<std::int32_t>(largest);
                break;
            case runtime::DataType::int64:
                tensor.data<std::int64_t>()[0] = largest;
                break;
            case runtime::DataType::float32:
                tensor.data<float>()[0] = static_cast<float>(largest);
                break;
            default:
                break;
            }
        }
        features.emplace(feature.name, std::move(tensor));
    }
    (void)model->predict(features);
}

}  // namespace quillmere
