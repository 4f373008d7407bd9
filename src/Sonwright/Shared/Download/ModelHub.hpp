#pragma once

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonwright/Shared/AppLogger.hpp"
#include "Sonwright/Shared/Download/CheckpointSource.hpp"
#include "Sonwright/Shared/Download/ConcurrentProgress.hpp"
#include "Sonwright/Shared/Download/DownloadTypes.hpp"
#include "Sonwright/Shared/Download/FileDownloader.hpp"
#include "Sonwright/Shared/Download/HFTreeLister.hpp"
#include "Sonwright/Shared/Download/RetryPolicy.hpp"
#include "Sonwright/Shared/ModelNames.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>

namespace sonwright {

// A repository listing named a path that would land outside the model folder.
class UnsafeRepositoryPathError : public std::runtime_error {
public:
    explicit UnsafeRepositoryPathError(const std::string& path)
        : std::runtime_error("Refusing repository path that leaves the model folder: " + path) {}
};

// A loaded compiled model.
class CompiledModel {
public:
    virtual ~CompiledModel() = default;
};

// A model of the project's model runtime.
class RuntimeCompiledModel final : public CompiledModel {
public:
    explicit RuntimeCompiledModel(std::shared_ptr<quillmere::runtime::Model> model) : model_(std::move(model)) {}
    const std::shared_ptr<quillmere::runtime::Model>& model() const { return model_; }

private:
    std::shared_ptr<quillmere::runtime::Model> model_;
};

// Loads one compiled model folder; throws on failure.
using CompiledModelLoader = std::function<std::shared_ptr<CompiledModel>(
    const std::filesystem::path& modelFolder, const quillmere::runtime::ModelConfiguration& configuration)>;

// Brings model repositories from the hub into the local model cache and loads them.
namespace ModelHub {

bool offlineMode();
void setOfflineMode(bool on);
const AppLogger& logger();

// Lists the repository, keeps what the required models need, fetches what is not on disk
// (one file at a time) and checks that every required model is present. A repository that this
// platform makes from a public checkpoint (CheckpointSources) fetches that archive instead and
// converts it into whatever is missing; a failed conversion fails like a failed download.
void download(const Repo& repo, const std::filesystem::path& modelsDirectory, const std::optional<std::string>& variant,
              const std::set<std::string>& additionalModelNames, const DownloadConfig& config,
              const ProgressHandler& progressHandler,
              const FileDownloader::SessionConfiguration& configuration = std::nullopt, std::stop_token stop = {});

// Every file below one folder of the repository, several at a time, into `destination`
// (repository paths kept), except what `shouldSkip` rejects.
void download(const Repo& repo, const std::string& subdirectory, const std::filesystem::path& destination,
              const DownloadConfig& config, const ProgressHandler& progressHandler,
              const std::function<bool(const std::string&)>& shouldSkip,
              const FileDownloader::SessionConfiguration& configuration = std::nullopt, std::stop_token stop = {});

HFTreeLister::IncludeFilter repoIncludeRule(const std::optional<std::string>& subPath,
                                            const std::vector<std::string>& patterns);

std::string fetchFile(const std::string& url, const std::string& description, int maxAttempts, double minBackoff,
                      std::stop_token stop = {});
quillmere::http::HttpResponse fetchWithAuth(const std::string& url, std::stop_token stop = {});

void clearCache(const Repo& repo, const std::filesystem::path& directory);
void clearAllCaches();

// Loads through the model runtime.
CompiledModelLoader runtimeModelLoader();

// Loads the named compiled models of a repository, downloading what is missing; a failed
// load that a fresh download may cure purges the cache, downloads again and loads once more.
std::map<std::string, std::shared_ptr<CompiledModel>>
loadModels(const Repo& repo, const std::vector<std::string>& modelNames, const std::filesystem::path& directory,
           quillmere::runtime::ComputeUnits computeUnits, const std::optional<std::string>& variant,
           const DownloadConfig& config, const ProgressHandler& progressHandler,
           const CompiledModelLoader& loader = runtimeModelLoader(), std::stop_token stop = {});

// Makes sure the required files are present and complete, then runs `load`, with the same
// one-time recovery.
template <typename Load>
auto loadWithRecovery(const Repo& repo, const std::filesystem::path& directory,
                      const std::set<std::string>& requiredFiles, const std::optional<std::string>& variant,
                      const DownloadConfig& config, const ProgressHandler& progressHandler, Load&& load,
                      std::stop_token stop = {}) -> decltype(load());

void logLoadFailureSizeDiagnosis(const Repo& repo, const std::filesystem::path& directory,
                                 const std::set<std::string>& requiredFiles);

namespace detail {
// A model or file name (from a listing, a variant or a caller) must name a place inside the
// repository folder: relative, without "." or ".." parts. UnsafeRepositoryPathError otherwise.
void requireRelativeName(const std::string& relative);
enum class FailureAction { rethrow, recover };
// Logs the decision for a failed first load and says whether recovery applies.
FailureAction classifyFirstFailure(const std::exception_ptr& error);
void prepareForLoad(const Repo& repo, const std::filesystem::path& directory,
                    const std::set<std::string>& requiredFiles, const std::optional<std::string>& variant,
                    const DownloadConfig& config, const ProgressHandler& progressHandler, std::stop_token stop);
void beginRecovery(const Repo& repo, const std::filesystem::path& directory, const std::exception_ptr& error);
// The checkpoint road of download(): the archive through the file downloader (resumable, with
// retries and validation), then the registered conversion of the missing files.
void downloadFromCheckpoint(const Repo& repo, const CheckpointSource& source,
                            const std::filesystem::path& modelsDirectory, const std::optional<std::string>& variant,
                            const std::set<std::string>& additionalModelNames, const DownloadConfig& config,
                            const ProgressHandler& progressHandler,
                            const FileDownloader::SessionConfiguration& configuration, std::stop_token stop);
}  // namespace detail

template <typename Load>
auto loadWithRecovery(const Repo& repo, const std::filesystem::path& directory,
                      const std::set<std::string>& requiredFiles, const std::optional<std::string>& variant,
                      const DownloadConfig& config, const ProgressHandler& progressHandler, Load&& load,
                      std::stop_token stop) -> decltype(load()) {
    detail::prepareForLoad(repo, directory, requiredFiles, variant, config, progressHandler, stop);
    std::exception_ptr first;
    try {
        return load();
    } catch (...) {
        first = std::current_exception();
    }
    if (detail::classifyFirstFailure(first) == detail::FailureAction::rethrow) std::rethrow_exception(first);
    detail::beginRecovery(repo, directory, first);
    detail::prepareForLoad(repo, directory, requiredFiles, variant, config, progressHandler, stop);
    try {
        return load();
    } catch (...) {
        auto second = std::current_exception();
        if (!RetryPolicy::isCancellation(second)) logLoadFailureSizeDiagnosis(repo, directory, requiredFiles);
        throw;
    }
}

}  // namespace ModelHub

}  // namespace sonwright
