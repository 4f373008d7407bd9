#include "Transcription/ModelsManager.hpp"

#include "Audio/Streaming/Accelerate/AccelerateTdtDecoder.hpp"
#include "Platform/Kernel/VolumeCapacity.hpp"
#include "Services/RetryWithBackoff.hpp"
#include "Sonwright/Shared/Download/ModelHub.hpp"
#include "Sonwright/Shared/Repo.hpp"
#include "Transcription/ModelsManagerError.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <system_error>

namespace quillmere {

namespace fs = std::filesystem;

namespace {

const std::string kJointName(AccelerateTdtDecoder::jointModelFileName);
const std::string kStagingPrefix = "." + kJointName + ".installing-";

}  // namespace

ModelsManager::JointModelSources ModelsManager::JointModelSources::standard() {
    JointModelSources sources;
    sources.looksComplete = [](const fs::path& joint) { return AccelerateTdtDecoder::jointBundleLooksComplete(joint); };
    sources.bundledJoint = AccelerateTdtDecoder::defaultJointRepairServices().bundledJoint;
    sources.fetchJoint = [](const fs::path& modelsDirectory, const std::string& variant, std::stop_token stop) {
        sonwright::ModelHub::download(sonwright::Repo::parakeetV3, modelsDirectory, variant, {kJointName},
                                      sonwright::DownloadConfig::defaultConfig(), nullptr, std::nullopt, stop);
    };
    sources.retry = [](int maxAttempts, int baseDelayMs, int maxDelayMs, const std::string& label,
                       const RetryWithBackoff::ShouldRetry& shouldRetry, const std::function<void()>& operation,
                       std::stop_token stop) {
        RetryWithBackoff::run(maxAttempts, baseDelayMs, maxDelayMs, label, shouldRetry, operation, std::move(stop));
    };
    return sources;
}

void ModelsManager::ensureDecoderJointModel(const fs::path& folder, sonwright::ParakeetEncoderPrecision precision,
                                            const JointModelSources& sources, const std::stop_token& stop) {
    const fs::path joint = folder / kJointName;
    if (sources.looksComplete(joint)) return;
    std::error_code ignored;
    fs::remove_all(joint, ignored);
    if (const auto bundled = sources.bundledJoint()) {
        try {
            installBundledJointModel(*bundled, folder, sources.looksComplete);
            Log::models().info("\U0001F4E6 Installed " + kJointName + " from the app bundle");
            return;
        } catch (const std::exception& error) {
            Log::models().warning("\U0001F4E6 could not install bundled " + kJointName + ": " + error.what() +
                                      "; fetching instead",
                                  true);
        }
    }
    Log::models().info("\u2B07\uFE0F " + kJointName + " is missing and not bundled; fetching it");
    const auto start = std::chrono::steady_clock::now();
    const std::string variant = precision.rawValue();
    sources.retry(
        3, 500, 8000, "ASRModels.jointDecision",
        [](const std::exception_ptr& error) { return RetryWithBackoff::isTransientURLError(error); },
        [&] { sources.fetchJoint(folder.parent_path(), variant, stop); }, stop);
    Log::models().info(fmt::format("\u2B07\uFE0F Fetched {} in {:.1f}s", kJointName,
                                   std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()));
}

void ModelsManager::installBundledJointModel(const fs::path& source, const fs::path& destination,
                                             const std::function<bool(const fs::path&)>& looksComplete) {
    const auto complete = looksComplete ? looksComplete : [](const fs::path& joint) {
        return AccelerateTdtDecoder::jointBundleLooksComplete(joint);
    };
    const fs::path dest = destination / kJointName;
    fs::create_directories(destination);
    std::error_code error;
    for (fs::directory_iterator it(destination, error), end; !error && it != end; it.increment(error)) {
        if (it->path().filename().string().starts_with(kStagingPrefix)) {
            std::error_code ignored;
            fs::remove_all(it->path(), ignored);
        }
    }
    const fs::path staging = destination / (kStagingPrefix + std::to_string(::getpid()));
    const auto fail = [&](std::exception_ptr failure) {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        std::rethrow_exception(failure);
    };
    try {
        fs::copy(source, staging, fs::copy_options::recursive);
    } catch (...) {
        fail(std::current_exception());
    }
    if (!complete(staging)) fail(std::make_exception_ptr(ModelsManagerError::fileReadCorruptFile()));
    try {
        std::error_code ignored;
        fs::remove_all(dest, ignored);
        // One move: a reader never sees a half-copied joint folder.
        fs::rename(staging, dest);
    } catch (...) {
        fail(std::current_exception());
    }
}

void ModelsManager::reloadWithRollback(const fs::path& directory, const std::function<void()>& fetch) {
    const fs::path backup = directory.string() + ".redownload-backup";
    std::error_code error;
    if (fs::exists(backup, error)) {
        // A backup without its folder is the only copy left by a run that could not put it back:
        // restore it rather than throw it away.
        if (!fs::exists(fs::symlink_status(directory, error))) fs::rename(backup, directory, error);
        if (fs::exists(fs::symlink_status(directory, error))) fs::remove_all(backup, error);
    }
    const bool existed = fs::exists(fs::symlink_status(directory, error));
    bool movedAside = false;
    if (existed) {
        fs::rename(directory, backup, error);
        movedAside = !error;
    }
    try {
        fetch();
    } catch (...) {
        // Whatever the failed fetch left goes, unless it is the old folder that never moved.
        if (!existed || movedAside) fs::remove_all(directory, error);
        if (movedAside) fs::rename(backup, directory, error);
        throw;
    }
    fs::remove_all(backup, error);
}

std::optional<std::int64_t> ModelsManager::freeBytes(const fs::path& url) {
    return kernel::availableVolumeBytes(url.parent_path());
}

}  // namespace quillmere
