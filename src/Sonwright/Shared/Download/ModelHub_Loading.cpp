#include "Sonwright/Shared/Download/ModelHub.hpp"

#include "Sonwright/Shared/Download/HFClient.hpp"
#include "Sonwright/Shared/Download/ModelCache.hpp"
#include "Sonwright/Shared/MLModelConfigurationUtils.hpp"
#include "Sonwright/Shared/SystemInfo.hpp"

#include <fmt/format.h>

#include <chrono>

namespace fs = std::filesystem;

namespace sonwright::ModelHub {

namespace {

std::string quotedList(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += "\"" + names[i] + "\"";
    }
    return out + "]";
}

std::string joined(const std::vector<std::string>& names, const std::string& separator) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += separator;
        out += names[i];
    }
    return out;
}

std::map<std::string, std::shared_ptr<CompiledModel>>
loadModelsOnce(const Repo& repo, const std::vector<std::string>& modelNames, const fs::path& directory,
               const quillmere::runtime::ModelConfiguration& configuration, const CompiledModelLoader& loader,
               const std::optional<std::string>& variant, const DownloadConfig& config,
               const ProgressHandler& progressHandler, std::stop_token stop) {
    SystemInfo::logOnce(logger());
    fs::create_directories(directory);
    const fs::path folder = directory / repo.folderName();
    auto required = ModelNames::getRequiredModelNames(repo, variant);
    std::set<std::string> extra;
    for (const auto& name : modelNames) {
        if (!required.count(name)) extra.insert(name);
    }
    std::set<std::string> names = required;
    names.insert(extra.begin(), extra.end());

    auto missing = ModelCache::missingModels(folder, names);
    if (missing.empty()) {
        logger().info("Found " + repo.folderName() + " locally, no download needed");
        if (progressHandler) progressHandler(DownloadProgress{0.5, DownloadPhase::downloading(0, 0)});
    } else if (offlineMode()) {
        logger().error("Offline mode: required models missing at " + folder.string() + ": " + quotedList(missing));
        throw DownloadError::modelMissing(repo.folderName(), missing);
    } else {
        logger().info("Models not found in cache at " + folder.string());
        download(repo, directory, variant, extra, config, progressHandler, std::nullopt, stop);
    }

    std::map<std::string, std::shared_ptr<CompiledModel>> models;
    const double count = static_cast<double>(modelNames.size());
    for (std::size_t i = 0; i < modelNames.size(); ++i) {
        const auto& name = modelNames[i];
        ModelCache::validateCompiledModelLayout(folder / name, name);
        if (progressHandler) {
            progressHandler(
                DownloadProgress{0.5 + static_cast<double>(i) * 0.5 / count, DownloadPhase::compiling(name)});
        }
        auto start = std::chrono::steady_clock::now();
        models[name] = loader(folder / name, configuration);
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        logger().info(fmt::format("Compiled model {} in {:.2f} ms :: {}", name, ms, SystemInfo::summary()));
    }
    if (progressHandler) progressHandler(DownloadProgress{1.0, DownloadPhase::compiling("")});
    return models;
}

}  // namespace

CompiledModelLoader runtimeModelLoader() {
    return [](const fs::path& folder, const quillmere::runtime::ModelConfiguration& configuration) {
        return std::make_shared<RuntimeCompiledModel>(quillmere::runtime::Model::load(folder, configuration));
    };
}

namespace detail {

FailureAction classifyFirstFailure(const std::exception_ptr& error) {
    const std::string description = describeError(error);
    if (offlineMode()) {
        logger().warning("Offline mode: load failed and re-download blocked. " + description);
        return FailureAction::rethrow;
    }
    if (RetryPolicy::isCancellation(error)) {
        logger().info("Load cancelled; preserving model cache. " + description);
        return FailureAction::rethrow;
    }
    if (RetryPolicy::isRetryable(error)) {
        logger().warning("Load failed with transient network error; preserving model cache for resume. " + description);
        return FailureAction::rethrow;
    }
    return FailureAction::recover;
}

void beginRecovery(const Repo& repo, const fs::path& directory, const std::exception_ptr& error) {
    logger().warning("First load failed: " + describeError(error));
    logger().info("Deleting cache and re-downloading…");
    ModelCache::purgeCorruptedCache(directory / repo.folderName());
}

void prepareForLoad(const Repo& repo, const fs::path& directory, const std::set<std::string>& requiredFiles,
                    const std::optional<std::string>& variant, const DownloadConfig& config,
                    const ProgressHandler& progressHandler, std::stop_token stop) {
    SystemInfo::logOnce(logger());
    for (const auto& name : requiredFiles) requireRelativeName(name);
    const fs::path folder = directory / repo.folderName();
    const auto required = ModelNames::getRequiredModelNames(repo, variant);
    std::set<std::string> additional;
    for (const auto& name : requiredFiles) {
        if (!required.count(name)) additional.insert(name);
    }
    auto incomplete = ModelCache::incompleteFiles(folder, requiredFiles);
    if (incomplete.empty()) {
        logger().info("Found " + repo.folderName() + " locally, no download needed");
        return;
    }
    if (offlineMode()) {
        logger().error("Offline mode: required models missing or incomplete at " + folder.string() + ": " +
                       quotedList(incomplete));
        throw DownloadError::modelMissing(repo.folderName(), incomplete);
    }
    logger().info("Models missing or incomplete in cache at " + folder.string() + ": " + quotedList(incomplete));
    download(repo, directory, variant, additional, config, progressHandler, std::nullopt, stop);
}

}  // namespace detail

std::map<std::string, std::shared_ptr<CompiledModel>>
loadModels(const Repo& repo, const std::vector<std::string>& modelNames, const fs::path& directory,
           quillmere::runtime::ComputeUnits computeUnits, const std::optional<std::string>& variant,
           const DownloadConfig& config, const ProgressHandler& progressHandler, const CompiledModelLoader& loader,
           std::stop_token stop) {
    SystemInfo::logOnce(logger());
    for (const auto& name : modelNames) detail::requireRelativeName(name);
    for (const auto& name : ModelNames::getRequiredModelNames(repo, variant)) detail::requireRelativeName(name);
    const auto configuration = MLModelConfigurationUtils::defaultConfiguration(computeUnits);
    std::exception_ptr first;
    try {
        return loadModelsOnce(repo, modelNames, directory, configuration, loader, variant, config, progressHandler,
                              stop);
    } catch (...) {
        first = std::current_exception();
    }
    if (detail::classifyFirstFailure(first) == detail::FailureAction::rethrow) std::rethrow_exception(first);
    detail::beginRecovery(repo, directory, first);
    try {
        return loadModelsOnce(repo, modelNames, directory, configuration, loader, variant, config, progressHandler,
                              stop);
    } catch (...) {
        auto second = std::current_exception();
        if (!RetryPolicy::isCancellation(second)) {
            auto required = ModelNames::getRequiredModelNames(repo, variant);
            required.insert(modelNames.begin(), modelNames.end());
            logLoadFailureSizeDiagnosis(repo, directory, required);
        }
        throw;
    }
}

void logLoadFailureSizeDiagnosis(const Repo& repo, const fs::path& directory,
                                 const std::set<std::string>& requiredFiles) {
    if (offlineMode()) return;
    if (const auto source = CheckpointSources::source(repo)) {
        // Nothing on the hub has the size of a converted file to compare with.
        logger().warning("Load-failure size diagnosis unavailable: " + repo.folderName() + " is converted from " +
                         source->remotePath + "/" + source->fileName);
        return;
    }
    std::vector<std::string> wanted;
    for (const auto& name : requiredFiles) wanted.push_back(repo.subPath() ? *repo.subPath() + "/" + name : name);
    auto startsWith = [](const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; };
    std::vector<RemoteFile> listing;
    try {
        listing = HFTreeLister::listTree(
            repo.remotePath(), repo.subPath().value_or(""),
            [&](const std::string& path, bool isDirectory) {
                for (const auto& w : wanted) {
                    if (path == w || startsWith(path, w + "/")) return true;
                    if (isDirectory && startsWith(w, path + "/")) return true;
                }
                return false;
            },
            HFTreeLister::fetch(HFClient::session()));
    } catch (...) {
        logger().warning("Load-failure size diagnosis unavailable: " + describeError(std::current_exception()));
        return;
    }
    const fs::path folder = directory / repo.folderName();
    auto shortEntries = ModelCache::undersizedFiles(listing, folder, repo.subPath());
    if (!shortEntries.empty()) {
        logger().error(fmt::format("Load still failing and {} {} file(s) are smaller than their published "
                                   "HuggingFace size — the cache is truncated; clear it (ModelHub.clearCache) and "
                                   "re-download: {}",
                                   shortEntries.size(), repo.folderName(), joined(shortEntries, ", ")));
    } else {
        logger().error(fmt::format("Load still failing but all {} required {} files match their published "
                                   "HuggingFace sizes — the download is intact and re-downloading cannot fix this. "
                                   "The model likely cannot run on this hardware/OS; try a different precision or "
                                   "variant.",
                                   listing.size(), repo.folderName()));
    }
}

}  // namespace sonwright::ModelHub
