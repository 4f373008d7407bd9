#include "Sonwright/Diarizer/OfflineDiarizerManager.hpp"

#include "Sonwright/Shared/AppLogger.hpp"

#include <mutex>

namespace sonwright {

namespace {

// The offline diarizer's networks and pipeline are a later piece of the engine: until they
// land every operation that needs them says so once and fails.
[[noreturn]] void notBuiltYet() {
    static std::once_flag once;
    std::call_once(once, [] { AppLogger("OfflineDiarizer").warning("Offline diarization: not built yet"); });
    throw OfflineDiarizationError::notBuiltYet();
}

}  // namespace

OfflineDiarizerModels OfflineDiarizerModels::load(const std::filesystem::path&,
                                                  const std::optional<quillmere::runtime::ModelConfiguration>&,
                                                  std::stop_token) {
    notBuiltYet();
}

OfflineDiarizerManager::OfflineDiarizerManager(OfflineDiarizerConfig config) : config_(std::move(config)) {}

void OfflineDiarizerManager::initialize(OfflineDiarizerModels models) { models_ = std::move(models); }

void OfflineDiarizerManager::prepareModels(const std::optional<std::filesystem::path>&,
                                           const std::optional<quillmere::runtime::ModelConfiguration>&, bool,
                                           std::stop_token) {
    notBuiltYet();
}

OfflineDiarizerManager::PreClusteringResult OfflineDiarizerManager::extractChunkEmbeddings(const std::filesystem::path&,
                                                                                           std::stop_token) {
    notBuiltYet();
}

OfflineDiarizerManager::PreClusteringResult OfflineDiarizerManager::extractChunkEmbeddings(const AudioSampleSource&,
                                                                                           double, std::stop_token) {
    notBuiltYet();
}

}  // namespace sonwright
