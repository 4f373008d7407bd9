#include "Sonwright/ASR/AsrModels.hpp"

#include "Core/AtomicFile.hpp"
#include "Core/Json.hpp"
#include "Core/Text.hpp"
#include "Sonwright/Convert/NemoCheckpointConverter.hpp"
#include "Sonwright/Networks/TransducerArchitectures.hpp"
#include "Sonwright/Shared/Download/CheckpointSource.hpp"
#include "Sonwright/Shared/Download/ModelHub.hpp"
#include "Sonwright/Shared/Download/ModelRegistry.hpp"
#include "Sonwright/Shared/MLModelConfigurationUtils.hpp"
#include "Sonwright/Shared/ModelNames.hpp"

#include <charconv>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace sonwright {

using namespace asrmodels_detail;
using quillmere::runtime::ComputeUnits;

namespace {

// A model file with the compute units it is compiled for.
struct FileSpec {
    std::string fileName;
    ComputeUnits computeUnits;
};

std::vector<FileSpec> downloadSpecs(AsrModelVersion version, ParakeetEncoderPrecision precision) {
    const ComputeUnits ane = ComputeUnits::cpuAndNeuralEngine;
    const std::string decoder = AsrModels::decoderFileName(version), joint = AsrModels::jointFileName(version);
    if (version == AsrModelVersion::tdtCtc110m) {
        return {{ModelNames::ASR::preprocessorFile, ane}, {decoder, ane}, {joint, ane}};
    }
    return {{ModelNames::ASR::preprocessorFile, ComputeUnits::cpuOnly},
            {AsrModels::encoderFileName(version, precision), ane},
            {decoder, ane},
            {joint, ane}};
}

// A member name that is an optional sign followed by decimal digits, as a 64-bit id.
std::optional<std::int64_t> parseId(std::string_view name) {
    if (name.empty()) return std::nullopt;
    std::string_view digits = name;
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::string text = (negative ? "-" : "") + std::string(digits);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

const char* unexpectedFormat = "Vocabulary file has unexpected format";

}  // namespace

fs::path AsrModels::download(const std::optional<fs::path>& to, bool force, AsrModelVersion version,
                             ParakeetEncoderPrecision precision, const ProgressHandler& progressHandler,
                             const std::stop_token& stop) {
    const Repo repo = AsrModelVersions::repo(version);
    const fs::path target = to.value_or(MLModelConfigurationUtils::defaultModelsDirectory(repo));
    logger().info("Downloading ASR models to: " + target.string());
    const fs::path parent = parentFolder(target);
    const auto variantText = variant(version, precision);

    if (force) {
        if (fs::exists(target)) fs::remove_all(target);
    } else if (modelsExist(target, version, precision)) {
        logger().info("ASR models already present at: " + target.string());
        return target;
    }
    networks::registerTransducerArchitectures();
    convert::registerNemoCheckpointConverter();
    for (const auto& spec : downloadSpecs(version, precision)) {
        fetchAndCompile(repo, spec.fileName, parent, spec.computeUnits, variantText, progressHandler, stop);
    }
    ensureVocabularyDownloaded(version, precision, target, stop);
    logger().info("Successfully downloaded ASR models");
    return target;
}

bool AsrModels::modelsExist(const fs::path& at, AsrModelVersion version, ParakeetEncoderPrecision precision) {
    const fs::path folder = repositoryFolder(at, version);
    std::error_code error;
    for (const auto& name : requiredModels(version, precision)) {
        if (!fs::exists(folder / name, error)) return false;
    }
    return fs::exists(folder / vocabularyFileName(version), error);
}

bool AsrModels::modelsExist(const fs::path& at) {
    const std::string path = quillmere::text::lowercased(at.string());
    auto key = [](AsrModelVersion v) {
        return quillmere::text::lowercased(
            quillmere::text::replacingOccurrences(AsrModelVersions::repo(v).name(), "-coreml", ""));
    };
    const std::pair<AsrModelVersion, std::string> candidates[] = {
        {AsrModelVersion::tdtCtc110m, "parakeet-tdt-ctc-110m"},
        {AsrModelVersion::v2, key(AsrModelVersion::v2)},
        {AsrModelVersion::v3, key(AsrModelVersion::v3)},
        {AsrModelVersion::tdtJa, "parakeet-ja"},
    };
    AsrModelVersion version = AsrModelVersion::v3;
    for (const auto& [candidate, name] : candidates) {
        if (path.find(name) != std::string::npos) {
            version = candidate;
            break;
        }
    }
    return modelsExist(at, version, ParakeetEncoderPrecision::int8);
}

bool AsrModels::isModelValid(AsrModelVersion version, ParakeetEncoderPrecision precision) {
    const fs::path directory = defaultCacheDirectory(version);
    if (!modelsExist(directory, version, precision)) {
        logger().info("Model validation failed: model files not found");
        return false;
    }
    const fs::path folder = repositoryFolder(directory, version);
    networks::registerTransducerArchitectures();
    quillmere::runtime::ModelConfiguration configuration;
    configuration.computeUnits = ComputeUnits::cpuOnly;
    std::vector<std::pair<std::string, std::string>> checks{{"Preprocessor", ModelNames::ASR::preprocessorFile}};
    if (version != AsrModelVersion::tdtCtc110m) checks.emplace_back("Encoder", encoderFileName(version, precision));
    checks.emplace_back("Decoder", decoderFileName(version));
    checks.emplace_back("Joint", jointFileName(version));
    for (const auto& [label, file] : checks) {
        try {
            quillmere::runtime::Model::load(folder / file, configuration);
        } catch (const std::exception& error) {
            logger().error("Model validation failed: " + label + " - " + error.what());
            return false;
        }
    }
    return true;
}

void AsrModels::ensureVocabularyDownloaded(AsrModelVersion version, ParakeetEncoderPrecision precision,
                                           const fs::path& targetDir, const std::stop_token& stop) {
    const std::string file = vocabularyFileName(version);
    const fs::path location = repositoryFolder(targetDir, version) / file;
    if (fs::exists(location)) return;
    logger().info("Vocabulary " + file + " missing after model download; fetching directly");
    const Repo repo = AsrModelVersions::repo(version);
    if (CheckpointSources::source(repo)) {
        // Here the vocabulary comes out of the same checkpoint as the models: the hub fetches
        // and converts it like a missing model file.
        convert::registerNemoCheckpointConverter();
        ModelHub::download(repo, parentFolder(targetDir), variant(version, precision), {file},
                           DownloadConfig::defaultConfig(), nullptr, std::nullopt, stop);
        return;
    }
    const std::string url = ModelRegistry::resolveModel(AsrModelVersions::repo(version).remotePath(), file);
    const std::string data = ModelHub::fetchFile(url, file, 4, 1.0, stop);
    fs::create_directories(location.parent_path());
    quillmere::writeFileAtomically(location, data);
    logger().info("Downloaded vocabulary " + file + " (" + std::to_string(data.size() / 1024) + " KB)");
}

Vocabulary AsrModels::loadVocabulary(const fs::path& from, AsrModelVersion version) {
    const fs::path location = repositoryFolder(from, version) / vocabularyFileName(version);
    if (!fs::exists(location)) {
        logger().warning("Vocabulary file not found at " + location.string() +
                         ". Please ensure the vocab file is downloaded with the models.");
        throw AsrModelsError::modelNotFound(vocabularyFileName(version), location);
    }
    quillmere::Json json;
    try {
        std::ifstream in(location, std::ios::binary);
        if (!in) throw std::runtime_error("The file could not be opened.");
        std::stringstream buffer;
        buffer << in.rdbuf();
        json = quillmere::parseJson(buffer.str());
    } catch (const std::exception& error) {
        logger().error("Failed to load or parse vocabulary file at " + location.string() + ": " + error.what());
        throw AsrModelsError::loadingFailed("Vocabulary parsing failed");
    }
    Vocabulary vocabulary;
    if (json.is_array()) {
        std::int64_t id = 0;
        for (const auto& piece : json) {
            if (!piece.is_string()) throw AsrModelsError::loadingFailed(unexpectedFormat);
            vocabulary[id++] = piece.get<std::string>();
        }
    } else if (json.is_object()) {
        for (const auto& [name, piece] : json.items()) {
            if (!piece.is_string()) throw AsrModelsError::loadingFailed(unexpectedFormat);
            if (auto id = parseId(name)) vocabulary[*id] = piece.get<std::string>();
        }
    } else {
        throw AsrModelsError::loadingFailed(unexpectedFormat);
    }
    logger().info("Loaded vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " + location.string());
    return vocabulary;
}

}  // namespace sonwright
