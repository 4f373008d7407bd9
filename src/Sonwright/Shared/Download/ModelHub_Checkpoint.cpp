#include "Sonwright/Shared/Download/HFClient.hpp"
#include "Sonwright/Shared/Download/ModelCache.hpp"
#include "Sonwright/Shared/Download/ModelHub.hpp"
#include "Sonwright/Shared/Download/ProgressReporter.hpp"

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace sonwright::ModelHub::detail {

namespace {

std::string joined(const std::set<std::string>& names) {
    std::string out;
    for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
    return out;
}

}  // namespace

void downloadFromCheckpoint(const Repo& repo, const CheckpointSource& source, const fs::path& modelsDirectory,
                            const std::optional<std::string>& variant,
                            const std::set<std::string>& additionalModelNames, const DownloadConfig& config,
                            const ProgressHandler& progressHandler,
                            const FileDownloader::SessionConfiguration& configuration, std::stop_token stop) {
    const fs::path repoFolder = modelsDirectory / repo.folderName();
    fs::create_directories(repoFolder);
    auto required = ModelNames::getRequiredModelNames(repo, variant);
    required.insert(additionalModelNames.begin(), additionalModelNames.end());
    for (const auto& name : required) requireRelativeName(name);

    std::set<std::string> wanted = required;
    wanted.insert(source.companionFiles.begin(), source.companionFiles.end());
    const auto incomplete = ModelCache::incompleteFiles(repoFolder, wanted);
    const std::set<std::string> toMake(incomplete.begin(), incomplete.end());
    if (toMake.empty()) {
        logger().info("Downloaded all required models for " + repo.folderName());
        return;
    }
    const auto convert = CheckpointSources::converter();
    if (!convert) {
        throw DownloadError::downloadFailed(
            source.fileName,
            std::make_exception_ptr(std::logic_error("no converter for " + source.fileName + " is installed")));
    }

    if (progressHandler) progressHandler(DownloadProgress{0.0, DownloadPhase::listing()});
    const auto session = configuration ? quillmere::http::HttpClient(*configuration) : HFClient::session();
    const auto files = HFTreeLister::listTree(
        source.remotePath, "",
        [&](const std::string& path, bool isDirectory) { return !isDirectory && path == source.fileName; },
        HFTreeLister::fetch(session, stop));
    if (files.empty()) throw DownloadError::modelNotFound(source.remotePath + "/" + source.fileName);

    // The archive is fetched into the repository folder like a model file (resumed from its
    // partial file after an interruption) and removed once converted.
    const fs::path archive = repoFolder / source.fileName;
    logger().info(fmt::format("Found {} to convert into {}", source.fileName, joined(toMake)));
    BytesCallback live;
    if (progressHandler) live = ProgressReporter{progressHandler, 0.5}.liveBytesCallback(0, files[0].size, 0, 1);
    FileDownloader::ensure(files[0], source.remotePath, archive, true, config, configuration, live, stop);
    if (progressHandler) progressHandler(DownloadProgress{0.5, DownloadPhase::downloading(1, 1)});

    try {
        convert(archive, repoFolder, toMake, stop);
    } catch (...) {
        auto error = std::current_exception();
        // A cancelled conversion keeps the archive for the next attempt; one that failed drops
        // it, so the retry fetches a fresh copy rather than converting the same bytes again.
        if (RetryPolicy::isCancellation(error)) throw;
        std::error_code ignored;
        fs::remove(archive, ignored);
        logger().error("Converting " + source.fileName + " failed: " + describeError(error));
        throw DownloadError::downloadFailed(source.fileName, error);
    }
    std::error_code ignored;
    fs::remove(archive, ignored);
    logger().info("Converted " + source.fileName + " into " + joined(toMake));

    ModelCache::verifyModelsPresent(repoFolder, required);
    logger().info("Downloaded all required models for " + repo.folderName());
}

}  // namespace sonwright::ModelHub::detail
