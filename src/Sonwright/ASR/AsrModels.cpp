#include "Sonwright/ASR/AsrModels.hpp"

#include "Core/EnumText.hpp"
#include "Sonwright/Shared/Download/ModelHub.hpp"
#include "Sonwright/Shared/MLModelConfigurationUtils.hpp"
#include "Sonwright/Shared/ModelNames.hpp"

#include <cstdlib>

namespace fs = std::filesystem;

namespace sonwright {

using quillmere::runtime::ComputeUnits;
using quillmere::runtime::ModelConfiguration;

namespace asrmodels_detail {

// The folder a directory argument stands for: its parent joined with the version's folder name.
fs::path repositoryFolder(const fs::path& directory, AsrModelVersion version) {
    fs::path target = directory;
    if (!target.has_filename() && target.has_parent_path()) target = target.parent_path();
    return target.parent_path() / AsrModelVersions::repo(version).folderName();
}

fs::path parentFolder(const fs::path& directory) {
    fs::path target = directory;
    if (!target.has_filename() && target.has_parent_path()) target = target.parent_path();
    return target.parent_path();
}

// One model file through the hub: present or downloaded, then compiled and loaded, with the
// hub's one-time purge and retry.
std::shared_ptr<quillmere::runtime::Model> fetchAndCompile(Repo repo, const std::string& fileName,
                                                           const fs::path& parent, ComputeUnits computeUnits,
                                                           const std::optional<std::string>& variant,
                                                           const ProgressHandler& progressHandler,
                                                           const std::stop_token& stop) {
    auto loaded = ModelHub::loadModels(repo, {fileName}, parent, computeUnits, variant, DownloadConfig::defaultConfig(),
                                       progressHandler, ModelHub::runtimeModelLoader(), stop);
    auto it = loaded.find(fileName);
    if (it == loaded.end()) return nullptr;
    auto runtimeModel = std::dynamic_pointer_cast<RuntimeCompiledModel>(it->second);
    return runtimeModel ? runtimeModel->model() : nullptr;
}

std::string computeUnitsName(ComputeUnits units) {
    static constexpr quillmere::EnumTextTable<ComputeUnits, 4> kTexts{{
        {ComputeUnits::cpuOnly, "cpuOnly"},
        {ComputeUnits::cpuAndGPU, "cpuAndGPU"},
        {ComputeUnits::all, "all"},
        {ComputeUnits::cpuAndNeuralEngine, "cpuAndNeuralEngine"},
    }};
    const auto text = quillmere::enumText(kTexts, units);
    if (text.empty()) return "unknown(" + std::to_string(static_cast<int>(units)) + ")";
    return std::string(text);
}

}  // namespace asrmodels_detail

ModelConfiguration AsrModels::defaultConfiguration() {
    ModelConfiguration configuration;
    configuration.computeUnits = ComputeUnits::cpuAndNeuralEngine;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    return configuration;
}

ModelConfiguration AsrModels::optimizedConfiguration(bool enableFP16) {
    ModelConfiguration configuration;
    configuration.computeUnits = std::getenv("CI") ? ComputeUnits::cpuOnly : ComputeUnits::cpuAndNeuralEngine;
    configuration.allowLowPrecisionAccumulationOnGPU = enableFP16;
    return configuration;
}

quillmere::runtime::PredictionOptions AsrModels::optimizedPredictionOptions() { return {}; }

std::string AsrModels::encoderFileName(AsrModelVersion version, ParakeetEncoderPrecision precision) {
    return version == AsrModelVersion::v3 ? precision.encoderFileName() : ModelNames::ASR::encoderFile;
}

std::string AsrModels::decoderFileName(AsrModelVersion version) {
    return version == AsrModelVersion::tdtJa ? ModelNames::TDTJa::decoderFile : ModelNames::ASR::decoderFile;
}

std::string AsrModels::jointFileName(AsrModelVersion version) {
    switch (version) {
    case AsrModelVersion::v3:
        return ModelNames::ASR::jointV3File;
    case AsrModelVersion::tdtJa:
        return ModelNames::TDTJa::jointFile;
    default:
        return ModelNames::ASR::jointFile;
    }
}

std::string AsrModels::vocabularyFileName(AsrModelVersion version) {
    return version == AsrModelVersion::tdtJa ? ModelNames::TDTJa::vocabularyFile : ModelNames::ASR::vocabularyFile;
}

std::optional<std::string> AsrModels::variant(AsrModelVersion version, ParakeetEncoderPrecision precision) {
    if (version != AsrModelVersion::v3) return std::nullopt;
    return precision.rawValue();
}

std::set<std::string> AsrModels::requiredModels(AsrModelVersion version, ParakeetEncoderPrecision precision) {
    switch (version) {
    case AsrModelVersion::v2:
        return ModelNames::ASR::requiredModels();
    case AsrModelVersion::v3:
        return ModelNames::ASR::requiredModelsV3(precision);
    case AsrModelVersion::tdtCtc110m:
        return ModelNames::ASR::requiredModelsFused();
    case AsrModelVersion::tdtJa:
        return ModelNames::TDTJa::requiredModels();
    }
    return {};
}

const std::set<std::string>& AsrModels::requiredModelNames() {
    static const std::set<std::string> names = ModelNames::ASR::requiredModels();
    return names;
}

std::filesystem::path AsrModels::defaultCacheDirectory(AsrModelVersion version) {
    return MLModelConfigurationUtils::defaultModelsDirectory(AsrModelVersions::repo(version));
}

const AppLogger& AsrModels::logger() {
    static const auto* logger = new AppLogger("AsrModels");  // outlives late loggers at exit
    return *logger;
}

}  // namespace sonwright
