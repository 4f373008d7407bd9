#include "Sonwright/ASR/AsrModels.hpp"

#include "Sonwright/Convert/NemoCheckpointConverter.hpp"
#include "Sonwright/Networks/TransducerArchitectures.hpp"
#include "Sonwright/Shared/Download/ModelHub.hpp"
#include "Sonwright/Shared/MLModelConfigurationUtils.hpp"
#include "Sonwright/Shared/ModelNames.hpp"

namespace fs = std::filesystem;

namespace sonwright {

using namespace asrmodels_detail;
using quillmere::runtime::ComputeUnits;
using quillmere::runtime::Model;
using quillmere::runtime::ModelConfiguration;

AsrModels AsrModels::load(const fs::path& from, const std::optional<ModelConfiguration>& configuration,
                          AsrModelVersion version, ParakeetEncoderPrecision precision,
                          std::optional<ComputeUnits> encoderComputeUnits, const ProgressHandler& progressHandler,
                          const std::stop_token& stop) {
    logger().info("Loading ASR models from: " + from.string());
    networks::registerTransducerArchitectures();
    convert::registerNemoCheckpointConverter();
    const ModelConfiguration config = configuration.value_or(defaultConfiguration());
    const fs::path parent = parentFolder(from);
    const Repo repo = AsrModelVersions::repo(version);
    const auto variantText = variant(version, precision);
    const std::string encoderFile = encoderFileName(version, precision);

    std::vector<std::pair<std::string, ComputeUnits>> frontEnd;
    if (version == AsrModelVersion::tdtCtc110m) {
        frontEnd = {{ModelNames::ASR::preprocessorFile, config.computeUnits}};
    } else {
        frontEnd = {{ModelNames::ASR::preprocessorFile, ComputeUnits::cpuOnly},
                    {encoderFile, encoderComputeUnits.value_or(config.computeUnits)}};
    }
    std::map<std::string, std::shared_ptr<Model>> loaded;
    for (const auto& [file, units] : frontEnd) {
        if (auto model = fetchAndCompile(repo, file, parent, units, variantText, progressHandler, stop)) {
            loaded[file] = std::move(model);
            logger().info("Loaded " + file + " with compute units: " + computeUnitsName(units));
        }
    }

    AsrModels models;
    models.version = version;
    models.configuration = config;
    models.preprocessor = loaded[ModelNames::ASR::preprocessorFile];
    if (!models.preprocessor) throw AsrModelsError::loadingFailed("Failed to load preprocessor model");
    if (version != AsrModelVersion::tdtCtc110m) {
        models.encoder = loaded[encoderFile];
        if (!models.encoder) {
            throw AsrModelsError::loadingFailed("Failed to load encoder model (required for split frontend)");
        }
    }

    models.decoder = fetchAndCompile(repo, decoderFileName(version), parent, config.computeUnits, variantText,
                                     progressHandler, stop);
    if (!models.decoder) throw AsrModelsError::loadingFailed("Failed to load decoder model");

    const std::string jointFile = jointFileName(version);
    models.joint = fetchAndCompile(repo, jointFile, parent, config.computeUnits, variantText, progressHandler, stop);
    if (!models.joint) {
        throw AsrModelsError::loadingFailed(
            "Failed to load joint model " + jointFile +
            (version == AsrModelVersion::v3
                 ? " (required for v3; delete the models directory to force a fresh download)"
                 : ""));
    }
    logger().info("Loaded " + jointFile);

    if (version == AsrModelVersion::tdtCtc110m) {
        // The small model's optional CTC head: from its own folder when present, else from the hub.
        const fs::path local = parent / Repo::parakeetTdtCtc110m.folderName() / ModelNames::ASR::ctcHeadFile;
        if (fs::exists(local)) {
            try {
                ModelConfiguration headConfiguration;
                headConfiguration.computeUnits = config.computeUnits;
                models.ctcHead = Model::load(local, headConfiguration);
                logger().info("[Beta] Loaded CTC head model from local directory");
            } catch (const std::exception&) {
                logger().warning("CTC head model found but failed to load: " + local.string());
            }
        }
        if (!models.ctcHead) {
            try {
                models.ctcHead = fetchAndCompile(Repo::parakeetCtc110m, ModelNames::ASR::ctcHeadFile, parent,
                                                 config.computeUnits, std::nullopt, progressHandler, stop);
                if (models.ctcHead) logger().info("[Beta] Loaded CTC head model from HF repo");
            } catch (const std::exception& error) {
                logger().warning(std::string("CTC head model not available: ") + error.what());
            }
        }
    }

    models.vocabulary = loadVocabulary(from, version);
    logger().info("Successfully loaded all ASR models with optimized compute units");
    return models;
}

AsrModels AsrModels::loadFromCache(const std::optional<ModelConfiguration>& configuration, AsrModelVersion version,
                                   std::optional<ComputeUnits> encoderComputeUnits,
                                   const ProgressHandler& progressHandler, const std::stop_token& stop) {
    return load(defaultCacheDirectory(version), configuration, version, ParakeetEncoderPrecision::int8,
                encoderComputeUnits, progressHandler, stop);
}

AsrModels AsrModels::loadWithAutoRecovery(const std::optional<fs::path>& from,
                                          const std::optional<ModelConfiguration>& configuration,
                                          std::optional<ComputeUnits> encoderComputeUnits,
                                          const ProgressHandler& progressHandler, const std::stop_token& stop) {
    const fs::path directory = from.value_or(MLModelConfigurationUtils::defaultModelsDirectory(Repo::parakeetV3));
    return load(directory, configuration, AsrModelVersion::v3, ParakeetEncoderPrecision::int8, encoderComputeUnits,
                progressHandler, stop);
}

AsrModels AsrModels::downloadAndLoad(const std::optional<fs::path>& to,
                                     const std::optional<ModelConfiguration>& configuration, AsrModelVersion version,
                                     ParakeetEncoderPrecision precision,
                                     std::optional<ComputeUnits> encoderComputeUnits,
                                     const ProgressHandler& progressHandler, const std::stop_token& stop) {
    const fs::path directory = download(to, false, version, precision, progressHandler, stop);
    return load(directory, configuration, version, precision, encoderComputeUnits, progressHandler, stop);
}

}  // namespace sonwright
