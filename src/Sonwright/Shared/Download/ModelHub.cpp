#include "Sonwright/Shared/Download/ModelHub.hpp"

#include "Core/Task.hpp"
#include "Sonwright/Shared/Download/HFClient.hpp"
#include "Sonwright/Shared/Download/ModelCache.hpp"
#include "Sonwright/Shared/MLModelConfigurationUtils.hpp"
#include "Sonwright/Shared/SystemInfo.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>

namespace fs = std::filesystem;

namespace sonwright::ModelHub {

namespace {

bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}
bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

std::string lastComponent(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The destination of a listed path inside `root`. Listings come from the network: a path
// that is absolute, climbs with "..", or runs through a link out of `root` is refused.
fs::path safeDestination(const fs::path& root, const std::string& relative) {
    detail::requireRelativeName(relative);
    return root / fs::path(relative);
}

void checkInside(const fs::path& root, const fs::path& destination, const std::string& relative) {
    std::error_code ec;
    auto realRoot = fs::weakly_canonical(root, ec);
    if (ec) return;
    auto realParent = fs::weakly_canonical(destination.parent_path(), ec);
    if (ec) return;
    auto rootText = realRoot.string();
    auto parentText = realParent.string();
    if (parentText != rootText && !startsWith(parentText, rootText + "/")) throw UnsafeRepositoryPathError(relative);
    if (fs::is_symlink(fs::symlink_status(destination, ec))) throw UnsafeRepositoryPathError(relative);
}

quillmere::http::HttpClient sessionFor(const FileDownloader::SessionConfiguration& configuration) {
    if (configuration) return quillmere::http::HttpClient(*configuration);
    return HFClient::session();
}

std::int64_t nonNegative(std::int64_t size) { return size < 0 ? 0 : size; }

}  // namespace

void detail::requireRelativeName(const std::string& relative) {
    if (relative.empty() || relative.front() == '/') throw UnsafeRepositoryPathError(relative);
    for (const auto& part : fs::path(relative)) {
        if (part == ".." || part == "." || part.empty()) throw UnsafeRepositoryPathError(relative);
    }
}

bool offlineMode() { return HFClient::offlineMode(); }
void setOfflineMode(bool on) { HFClient::setOfflineMode(on); }

const AppLogger& logger() {
    static const auto* value = new AppLogger("DownloadUtils");  // outlives late loggers at exit
    return *value;
}

HFTreeLister::IncludeFilter repoIncludeRule(const std::optional<std::string>& subPath,
                                            const std::vector<std::string>& patterns) {
    return [subPath, patterns](const std::string& path, bool isDirectory) {
        auto inBundle = endsWith(path, ".mlmodelc") || endsWith(path, ".mlpackage") ||
                        path.find(".mlmodelc/") != std::string::npos || path.find(".mlpackage/") != std::string::npos;
        auto patternMatches = [&] {
            return std::any_of(patterns.begin(), patterns.end(), [&](const auto& p) { return startsWith(path, p); });
        };
        auto patternBelow = [&] {
            return std::any_of(patterns.begin(), patterns.end(),
                               [&](const auto& p) { return startsWith(p, path + "/"); });
        };
        if (!isDirectory) {
            if (!subPath)
                return patterns.empty() || patternMatches() || endsWith(path, ".json") || endsWith(path, ".txt");
            if (!startsWith(path, *subPath + "/")) return false;
            if (inBundle) return patterns.empty() || patternMatches();
            return patterns.empty() || patternMatches() || endsWith(path, ".json") || endsWith(path, ".model") ||
                   endsWith(path, ".bin");
        }
        if (!subPath) return patterns.empty() || patternMatches() || patternBelow();
        if (inBundle && !patterns.empty()) {
            const std::string withSlash = path + "/";
            return std::any_of(patterns.begin(), patterns.end(),
                               [&](const auto& p) { return startsWith(withSlash, p); }) ||
                   patternBelow();
        }
        return path == *subPath || startsWith(path, *subPath + "/") || patternMatches() || patternBelow();
    };
}

void download(const Repo& repo, const fs::path& modelsDirectory, const std::optional<std::string>& variant,
              const std::set<std::string>& additionalModelNames, const DownloadConfig& config,
              const ProgressHandler& progressHandler, const FileDownloader::SessionConfiguration& configuration,
              std::stop_token stop) {
    const std::string operation = "download(" + repo.folderName() + ")";
    if (offlineMode()) throw DownloadError::networkDisabled(operation);
    logger().info("Downloading " + repo.folderName() + " from HuggingFace...");
    if (const auto source = CheckpointSources::source(repo)) {
        detail::downloadFromCheckpoint(repo, *source, modelsDirectory, variant, additionalModelNames, config,
                                       progressHandler, configuration, stop);
        return;
    }
    const auto session = sessionFor(configuration);

    const fs::path repoFolder = modelsDirectory / repo.folderName();
    fs::create_directories(repoFolder);

    auto required = ModelNames::getRequiredModelNames(repo, variant);
    required.insert(additionalModelNames.begin(), additionalModelNames.end());
    for (const auto& name : required) detail::requireRelativeName(name);
    std::vector<std::string> patterns;
    for (const auto& name : required)
        patterns.push_back(repo.subPath() ? *repo.subPath() + "/" + name + "/" : name + "/");

    if (progressHandler) progressHandler(DownloadProgress{0.0, DownloadPhase::listing()});

    auto fetcher = HFTreeLister::fetch(session, stop);
    auto files = HFTreeLister::listTree(repo.remotePath(), repo.subPath().value_or(""),
                                        repoIncludeRule(repo.subPath(), patterns), fetcher);

    if (repo.subPath()) {
        std::set<std::string> present;
        for (const auto& f : files) present.insert(lastComponent(f.path));
        std::set<std::string> missing;
        for (const auto& name : required) {
            if (endsWith(name, ".mlmodelc") || endsWith(name, ".mlpackage")) continue;
            if (!present.count(lastComponent(name))) missing.insert(lastComponent(name));
        }
        if (!missing.empty()) {
            auto rootFiles = HFTreeLister::listTree(
                repo.remotePath(), "",
                [&](const std::string& path, bool isDirectory) {
                    return !isDirectory && missing.count(lastComponent(path)) > 0;
                },
                fetcher);
            files.insert(files.end(), rootFiles.begin(), rootFiles.end());
        }
    }

    logger().info(fmt::format("Found {} files to download", files.size()));
    std::int64_t totalBytes = 0;
    for (const auto& f : files) totalBytes += nonNegative(f.size);

    const int count = static_cast<int>(files.size());
    std::int64_t counted = 0;
    for (int i = 0; i < count; ++i) {
        const auto& file = files[static_cast<std::size_t>(i)];
        std::string relative = file.path;
        if (repo.subPath() && startsWith(relative, *repo.subPath() + "/"))
            relative = relative.substr(repo.subPath()->size() + 1);
        const fs::path destination = safeDestination(repoFolder, relative);

        BytesCallback live;
        if (progressHandler) {
            live = ProgressReporter{progressHandler, 0.5}.liveBytesCallback(counted, totalBytes, i, count);
        }
        // Checked before and after the folders are made: a link already inside the model
        // folder must not lead the creation out of it.
        checkInside(repoFolder, destination, relative);
        ModelCache::createDirectoryRobustly(destination.parent_path());
        checkInside(repoFolder, destination, relative);
        auto outcome =
            FileDownloader::ensure(file, repo.remotePath(), destination, true, config, configuration, live, stop);
        counted += nonNegative(file.size);
        if (outcome != FileDownloader::Outcome::downloaded) continue;
        if ((i + 1) % 10 == 0 || i == count - 1) logger().info(fmt::format("Downloaded {}/{} files", i + 1, count));
        if (progressHandler) {
            double f = count == 0        ? 1.0
                       : totalBytes >= 1 ? static_cast<double>(counted) / static_cast<double>(totalBytes)
                                         : static_cast<double>(i + 1) / count;
            progressHandler(DownloadProgress{0.5 * std::min(1.0, f), DownloadPhase::downloading(i + 1, count)});
        }
    }

    ModelCache::verifyModelsPresent(repoFolder, required);
    logger().info("Downloaded all required models for " + repo.folderName());
}

void download(const Repo& repo, const std::string& subdirectory, const fs::path& destination,
              const DownloadConfig& config, const ProgressHandler& progressHandler,
              const std::function<bool(const std::string&)>& shouldSkip,
              const FileDownloader::SessionConfiguration& configuration, std::stop_token stop) {
    const std::string operation = "download(" + repo.folderName() + "/" + subdirectory + ")";
    if (offlineMode()) throw DownloadError::networkDisabled(operation);
    const auto session = sessionFor(configuration);
    if (progressHandler) progressHandler(DownloadProgress{0.0, DownloadPhase::listing()});

    auto files = HFTreeLister::listTree(
        repo.remotePath(), subdirectory,
        [&](const std::string& path, bool) { return !shouldSkip || !shouldSkip(path); },
        HFTreeLister::fetch(session, stop));
    const int count = static_cast<int>(files.size());
    logger().info(fmt::format("Found {} files in {}", count, subdirectory));
    std::int64_t totalBytes = 0;
    for (const auto& f : files) totalBytes += nonNegative(f.size);
    if (progressHandler) {
        progressHandler(DownloadProgress{count == 0 ? 1.0 : 0.0, DownloadPhase::downloading(0, count)});
    }

    // Resolve every destination first, so an unsafe listing is refused before any transfer.
    std::vector<fs::path> destinations;
    for (const auto& f : files) destinations.push_back(safeDestination(destination, f.path));

    ConcurrentProgress progress(ProgressReporter{progressHandler, 1.0}, totalBytes, count);
    int width = config.maxConcurrentFiles < 1 ? 1 : std::min(count, config.maxConcurrentFiles);
    std::stop_source groupStop;
    std::stop_callback forward(stop, [&] { groupStop.request_stop(); });
    std::atomic<int> next{0};
    std::mutex errorMutex;
    std::exception_ptr firstError;

    auto worker = [&] {
        while (!groupStop.stop_requested()) {
            const int i = next.fetch_add(1);
            if (i >= count) return;
            const auto& file = files[static_cast<std::size_t>(i)];
            try {
                BytesCallback live;
                if (file.size > 0 && progressHandler) live = progress.liveBytesCallback(i);
                const auto& target = destinations[static_cast<std::size_t>(i)];
                checkInside(destination, target, file.path);
                fs::create_directories(target.parent_path());
                checkInside(destination, target, file.path);
                auto outcome = FileDownloader::ensure(file, repo.remotePath(), target, false, config, configuration,
                                                      live, groupStop.get_token());
                const int completed = progress.fileFinished(i, file.size);
                if (outcome != FileDownloader::Outcome::alreadyPresent && (completed % 5 == 0 || completed == count)) {
                    logger().info(fmt::format("Downloaded {}/{} {} files", completed, count, subdirectory));
                }
            } catch (...) {
                std::lock_guard lock(errorMutex);
                if (!firstError) firstError = std::current_exception();
                groupStop.request_stop();
                return;
            }
        }
    };
    {
        // The workers use this frame, so every one that started is waited for on every way out.
        struct WaitForAll {
            std::vector<quillmere::Task<void>> tasks;
            ~WaitForAll() {
                for (const auto& task : tasks) task.wait();
            }
        } children;
        for (int k = 0; k < width; ++k) children.tasks.push_back(quillmere::Task<void>::run(worker));
    }
    if (firstError) std::rethrow_exception(firstError);
    checkCancellation(stop);
    logger().info("Downloaded " + subdirectory + " from " + repo.folderName());
}

std::string fetchFile(const std::string& url, const std::string& description, int maxAttempts, double minBackoff,
                      std::stop_token stop) {
    if (offlineMode()) throw DownloadError::networkDisabled("fetchFile(" + description + ")");
    return FileDownloader::fetchData(url, description, maxAttempts, minBackoff, std::nullopt, stop);
}

quillmere::http::HttpResponse fetchWithAuth(const std::string& url, std::stop_token stop) {
    if (offlineMode()) throw DownloadError::networkDisabled("fetchWithAuth(" + url + ")");
    quillmere::http::HttpRequest request;
    request.url = url;
    request.timeoutSeconds = 1800;
    HFClient::authorize(request);
    return HFClient::session().send(request, stop);
}

void clearCache(const Repo& repo, const fs::path& directory) {
    const fs::path folder = directory / repo.folderName();
    if (!fs::exists(fs::symlink_status(folder))) {
        throw fs::filesystem_error("No such folder", folder,
                                   std::make_error_code(std::errc::no_such_file_or_directory));
    }
    fs::remove_all(folder);
}

void clearAllCaches() {
    std::error_code ec;
    fs::remove_all(MLModelConfigurationUtils::defaultModelsDirectory(), ec);
    if (const char* home = std::getenv("HOME")) fs::remove_all(fs::path(home) / ".cache" / "sonwright", ec);
    logger().info("All model caches cleared");
}

}  // namespace sonwright::ModelHub
