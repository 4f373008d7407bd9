#pragma once

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonwright/ASR/AsrModelVersion.hpp"
#include "Sonwright/ASR/AsrModelsError.hpp"
#include "Sonwright/ASR/Vocabulary.hpp"
#include "Sonwright/Shared/AppLogger.hpp"
#include "Sonwright/Shared/Download/DownloadTypes.hpp"
#include "Sonwright/Shared/ParakeetEncoderPrecision.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

namespace sonwright {

// One loaded transducer model set: front end, encoder, prediction network, joint network and
// vocabulary. The models are shared: copying the set shares them, and a set may be handed
// between threads. Predictions on one model may run from several threads at once.
struct AsrModels {
    std::shared_ptr<quillmere::runtime::Model> encoder;  // none for tdtCtc110m (inside the front end)
    std::shared_ptr<quillmere::runtime::Model> preprocessor;
    std::shared_ptr<quillmere::runtime::Model> decoder;
    std::shared_ptr<quillmere::runtime::Model> joint;
    std::shared_ptr<quillmere::runtime::Model> ctcHead;  // only ever for tdtCtc110m
    quillmere::runtime::ModelConfiguration configuration;
    Vocabulary vocabulary;
    AsrModelVersion version = AsrModelVersion::v3;

    // The front end and the encoder are separate models (every version but tdtCtc110m).
    bool usesSplitFrontend() const { return version != AsrModelVersion::tdtCtc110m; }

    // Low-precision accumulation allowed, compute units cpuAndNeuralEngine.
    static quillmere::runtime::ModelConfiguration defaultConfiguration();
    // cpuOnly when the environment holds "CI" (any value), else cpuAndNeuralEngine.
    static quillmere::runtime::ModelConfiguration optimizedConfiguration(bool enableFP16);
    // Options whose output backings are empty: every output is allocated by the runtime.
    static quillmere::runtime::PredictionOptions optimizedPredictionOptions();

    // The log of the model set's download, checks and loading (category "AsrModels").
    static const AppLogger& logger();

    // ---- files of a version (the precision picks the encoder of v3 only)
    static std::string encoderFileName(AsrModelVersion version, ParakeetEncoderPrecision precision);
    static std::string decoderFileName(AsrModelVersion version);
    static std::string jointFileName(AsrModelVersion version);
    static std::string vocabularyFileName(AsrModelVersion version);
    // The precision's raw value for v3; none for the other versions.
    static std::optional<std::string> variant(AsrModelVersion version, ParakeetEncoderPrecision precision);
    // The model files (no vocabulary) a complete set of the version holds.
    static std::set<std::string> requiredModels(AsrModelVersion version, ParakeetEncoderPrecision precision);
    static const std::set<std::string>& requiredModelNames();
    // The version's repository folder under the engine's models root.
    static std::filesystem::path defaultCacheDirectory(AsrModelVersion version);

    // ---- download and checks. A directory argument names the repository folder: only its
    // parent is used, joined with the version's folder name.

    // Fetches and compiles each model file of the version (one purge and retry per file when a
    // load fails for a reason other than offline mode, cancellation or a transient network
    // error), then the vocabulary. Returns the target. Forced: removes the target first.
    static std::filesystem::path download(const std::optional<std::filesystem::path>& to, bool force,
                                          AsrModelVersion version, ParakeetEncoderPrecision precision,
                                          const ProgressHandler& progressHandler = nullptr,
                                          const std::stop_token& stop = {});
    // Every required model file and the vocabulary are present.
    static bool modelsExist(const std::filesystem::path& at, AsrModelVersion version,
                            ParakeetEncoderPrecision precision);
    // The same, with the version read from the path (v3 when it names none) and precision int8.
    static bool modelsExist(const std::filesystem::path& at);
    // Whether the cached models of the version load (on the CPU); never throws.
    static bool isModelValid(AsrModelVersion version, ParakeetEncoderPrecision precision);
    static void ensureVocabularyDownloaded(AsrModelVersion version, ParakeetEncoderPrecision precision,
                                           const std::filesystem::path& targetDir, const std::stop_token& stop = {});
    // The vocabulary file: an array of pieces (id = index) or an object of decimal ids to pieces.
    static Vocabulary loadVocabulary(const std::filesystem::path& from, AsrModelVersion version);

    // ---- loading (missing files are downloaded on the way when online)
    static AsrModels load(const std::filesystem::path& from,
                          const std::optional<quillmere::runtime::ModelConfiguration>& configuration,
                          AsrModelVersion version, ParakeetEncoderPrecision precision,
                          std::optional<quillmere::runtime::ComputeUnits> encoderComputeUnits = std::nullopt,
                          const ProgressHandler& progressHandler = nullptr, const std::stop_token& stop = {});
    static AsrModels loadFromCache(const std::optional<quillmere::runtime::ModelConfiguration>& configuration,
                                   AsrModelVersion version,
                                   std::optional<quillmere::runtime::ComputeUnits> encoderComputeUnits = std::nullopt,
                                   const ProgressHandler& progressHandler = nullptr, const std::stop_token& stop = {});
    static AsrModels
    loadWithAutoRecovery(const std::optional<std::filesystem::path>& from,
                         const std::optional<quillmere::runtime::ModelConfiguration>& configuration,
                         std::optional<quillmere::runtime::ComputeUnits> encoderComputeUnits = std::nullopt,
                         const ProgressHandler& progressHandler = nullptr, const std::stop_token& stop = {});
    static AsrModels downloadAndLoad(const std::optional<std::filesystem::path>& to,
                                     const std::optional<quillmere::runtime::ModelConfiguration>& configuration,
                                     AsrModelVersion version, ParakeetEncoderPrecision precision,
                                     std::optional<quillmere::runtime::ComputeUnits> encoderComputeUnits = std::nullopt,
                                     const ProgressHandler& progressHandler = nullptr,
                                     const std::stop_token& stop = {});
};

// Shared by the model set's download and loading.
namespace asrmodels_detail {
// The repository folder a directory argument stands for: its parent joined with the version's folder name.
std::filesystem::path repositoryFolder(const std::filesystem::path& directory, AsrModelVersion version);
std::filesystem::path parentFolder(const std::filesystem::path& directory);
// One model file of a repository through the hub (present or fetched, then compiled and loaded,
// with the hub's one-time purge and retry); none when the hub's result lacks it.
std::shared_ptr<quillmere::runtime::Model>
fetchAndCompile(Repo repo, const std::string& fileName, const std::filesystem::path& parent,
                quillmere::runtime::ComputeUnits computeUnits, const std::optional<std::string>& variant,
                const ProgressHandler& progressHandler, const std::stop_token& stop);
// "cpuOnly", "cpuAndGPU", "all", "cpuAndNeuralEngine".
std::string computeUnitsName(quillmere::runtime::ComputeUnits units);
}  // namespace asrmodels_detail

}  // namespace sonwright
