#include "Transcription/ModelsManager.hpp"

#include "Audio/EnvironmentSnapshot.hpp"
#include "Audio/StreamingTunableRules.hpp"
#include "Core/Task.hpp"
#include "Sonwright/Shared/Download/RetryPolicy.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <system_error>

namespace quillmere {

namespace fs = std::filesystem;

namespace {

// A number as the platform prints a double: the shortest text that reads back to it, with ".0"
// after a whole number (0.25, 1.0).
std::string doubleText(double value) {
    std::string text = fmt::format("{}", value);
    if (text.find_first_of(".eEni") == std::string::npos) text += ".0";
    return text;
}

std::optional<double> overrideNumber(const EnvironmentSnapshot& environment, const char* name) {
    const std::string* raw = environment.find(name);
    if (!raw) return std::nullopt;
    return StreamingTunableRules::parseDecimal(*raw);
}

}  // namespace

sonwright::OfflineDiarizerModels ModelsManager::getOfflineDiarizerModels(const std::stop_token& stop) {
    using Value = sonwright::OfflineDiarizerModels;
    return loadModelGroup<Value>(
        mutex_, offlineDiarizer_,
        [this] {
            if (closing_) return GroupLoadPlan<Value>::cancelled();
            return GroupLoadPlan<Value>{
                [this](std::stop_token loadStop) { return loadOfflineDiarizerModels(loadStop); },
                [this](const auto&, const std::exception_ptr& error, bool) {
                    if (error) signalModelLoadFailed("diarizer", std::nullopt, error);
                }};
        },
        nullptr, stop);
}

sonwright::OfflineDiarizerModels ModelsManager::loadOfflineDiarizerModels(const std::stop_token& stop) const {
    const auto start = deps_.clock->now();
    Log::models().info("Loading offline diarization models\u2026");
    const auto attempt = [&] {
        // The prepare step's engine diarizer only downloads and compiles; it goes with the attempt.
        deps_.diarizer.prepareModels(stop);
        return deps_.diarizer.loadModels(deps_.diarizer.modelsDirectory(), stop);
    };
    sonwright::OfflineDiarizerModels models;
    try {
        models = attempt();
    } catch (...) {
        const auto error = std::current_exception();
        if (sonwright::RetryPolicy::isCancellation(error)) throw CancellationError();
        Log::models().error("\u274C Offline diarizer load failed \u2014 deleting cached models and rebuilding once: " +
                            fullDescription(error));
        std::error_code ignored;
        fs::remove_all(deps_.diarizer.diarizerDirectory(), ignored);
        models = attempt();
    }
    Log::models().debug([&] {
        const double seconds = std::chrono::duration<double>(deps_.clock->now() - start).count();
        return fmt::format("ModelsManager prepared Offline Diarization models in {:.3f}s", seconds);
    });
    return models;
}

void ModelsManager::redownloadOfflineDiarizerModels(const std::stop_token& stop) {
    std::shared_ptr<SharedLoad<sonwright::OfflineDiarizerModels>> abandoned;
    {
        std::lock_guard lock(mutex_);
        abandoned = offlineDiarizer_.discard();
    }
    // The abandoned load must stop writing into the folder before it moves aside.
    if (abandoned) abandoned->join();
    reloadWithRollback(deps_.diarizer.diarizerDirectory(), [&] { (void)getOfflineDiarizerModels(stop); });
}

ModelsManager::OfflineDiarizerModelPair ModelsManager::makeFreshOfflineDiarizerModelPair(const std::stop_token& stop) {
    const auto folder = deps_.diarizer.modelsDirectory();
    const auto load = [this, folder](std::stop_token loadStop) { return deps_.diarizer.loadModels(folder, loadStop); };
    auto mic = Task<sonwright::OfflineDiarizerModels>::runChild(stop, load);
    auto system = Task<sonwright::OfflineDiarizerModels>::runChild(stop, load);
    OfflineDiarizerModelPair pair;
    try {
        pair.mic = mic.get();
    } catch (...) {
        system.cancel();
        system.wait();
        throw;
    }
    pair.system = system.get();
    return pair;
}

bool ModelsManager::hasCachedOfflineDiarizerModels() const {
    std::error_code error;
    for (fs::directory_iterator it(deps_.diarizer.diarizerDirectory(), error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.size() >= 9 && name.compare(name.size() - 9, 9, ".mlmodelc") == 0) return true;
    }
    return false;
}

const sonwright::OfflineDiarizerConfig& ModelsManager::meetingDiarizationConfig() {
    static const sonwright::OfflineDiarizerConfig config =
        makeMeetingDiarizationConfig(EnvironmentSnapshot::ofProcess());
    return config;
}

sonwright::OfflineDiarizerConfig ModelsManager::makeMeetingDiarizationConfig(const EnvironmentSnapshot& environment) {
    using Config = sonwright::OfflineDiarizerConfig;
    Config config;
    config.segmentation = Config::Segmentation::community();
    config.embedding = Config::Embedding::community();
    config.clustering = Config::Clustering::community();
    config.vbx = Config::VBx::community();
    config.postProcessing = Config::PostProcessing::community();
    config.zeroVoteReembed = Config::ZeroVoteReembed::disabled();
    config.exportSettings = Config::Export::none();
    config.segmentation.stepRatio = 0.16;
    config.embedding.minSegmentDurationSeconds = 0.3;
    config.embedding.skipStrategy = Config::EmbeddingSkipStrategy::maskSimilarity(0.95f);
    // A distance between unit vectors: the cosine 0.8 as sqrt(2 - 2c).
    config.clustering.threshold = std::sqrt(2.0 - 2.0 * 0.8);

    if (const auto step = overrideNumber(environment, "QUILLMERE_DIAR_STEP"); step && *step > 0) {
        config.segmentation.stepRatio = *step;
        Log::models().info("\u2699\uFE0F  QUILLMERE_DIAR_STEP override: stepRatio=" + doubleText(*step));
    }
    if (const auto skip = overrideNumber(environment, "QUILLMERE_DIAR_SKIP")) {
        if (*skip > 0 && *skip < 1) {
            config.embedding.skipStrategy = Config::EmbeddingSkipStrategy::maskSimilarity(static_cast<float>(*skip));
            Log::models().debug("\u2699\uFE0F  QUILLMERE_DIAR_SKIP override: maskSimilarity(" + doubleText(*skip) +
                                ")");
        } else {
            config.embedding.skipStrategy = Config::EmbeddingSkipStrategy::none();
            Log::models().debug("\u2699\uFE0F  QUILLMERE_DIAR_SKIP override: skipStrategy=none");
        }
    }
    if (const auto cosine = overrideNumber(environment, "QUILLMERE_DIAR_CT"); cosine && *cosine > 0) {
        config.clustering.threshold = *cosine < 1 ? std::sqrt(2.0 - 2.0 * *cosine) : 0.0;
        Log::models().info("\u2699\uFE0F  QUILLMERE_DIAR_CT override: clusteringThreshold=" + doubleText(*cosine));
    }
    if (const auto minimum = overrideNumber(environment, "QUILLMERE_DIAR_MIN_SEG"); minimum && *minimum >= 0) {
        config.embedding.minSegmentDurationSeconds = *minimum;
        Log::models().info("\u2699\uFE0F  QUILLMERE_DIAR_MIN_SEG override: minSegmentDuration=" + doubleText(*minimum));
    }
    config.embedding.excludeOverlap = false;
    config.exposeChunkEmbeddings = true;
    return config;
}

}  // namespace quillmere
