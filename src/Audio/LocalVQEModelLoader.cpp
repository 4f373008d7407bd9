#include "Audio/LocalVQEModelLoader.hpp"

#include "Audio/LocalVQE/ReleasedModels.hpp"
#include "Core/Cancellation.hpp"
#include "Core/FileDescriptor.hpp"
#include "Core/Instant.hpp"
#include "Platform/Crypto/Crypto.hpp"
#include "Platform/Http/HttpClient.hpp"
#include "Platform/Http/Url.hpp"
#include "Utilities/AppPaths.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <vector>

#ifndef QUILLMERE_LOCALVQE_MODEL_BASE_URL
#define QUILLMERE_LOCALVQE_MODEL_BASE_URL "https://huggingface.co/quillmere"
#endif

namespace quillmere {

namespace {

constexpr const char* kPurpose = "Model download (echo canceller)";

// A temporary file that is removed when the object goes away.
class TemporaryFile {
public:
    TemporaryFile() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quillmere-localvqe-XXXXXX").string();
        fd_.reset(::mkstemp(pattern.data()));
        if (!fd_) throw std::system_error(errno, std::generic_category(), "cannot create a temporary file");
        path_ = pattern;
    }
    ~TemporaryFile() {
        fd_.reset();
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    void write(const char* data, std::size_t size) {
        if (const int error = fd_.writeAll(data, size)) {
            throw std::system_error(error, std::generic_category(), "cannot write the download");
        }
    }
    void close() {
        if (const int error = fd_.close()) {
            throw std::system_error(error, std::generic_category(), "cannot write the download");
        }
    }
    const std::filesystem::path& path() const { return path_; }

private:
    FileDescriptor fd_;
    std::filesystem::path path_;
};

std::int64_t sizeOf(const std::filesystem::path& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    return error ? 0 : static_cast<std::int64_t>(size);
}

std::filesystem::path withExtension(const std::filesystem::path& path, const char* extension) {
    return path.string() + "." + extension;
}

}  // namespace

LocalVQEModelLoaderError LocalVQEModelLoaderError::badResponse(long status) {
    LocalVQEModelLoaderError error(Kind::badResponse, "HuggingFace returned HTTP " + std::to_string(status));
    error.status_ = status;
    return error;
}

LocalVQEModelLoaderError LocalVQEModelLoaderError::sha256Mismatch(const std::string& expected,
                                                                  const std::string& actual) {
    LocalVQEModelLoaderError error(Kind::sha256Mismatch, "SHA-256 mismatch (expected " + expected.substr(0, 12) +
                                                             "…, got " + actual.substr(0, 12) + "…)");
    error.expected_ = expected;
    error.actual_ = actual;
    return error;
}

LocalVQEModelLoaderError LocalVQEModelLoaderError::dataDirectoryUnavailable() {
    return LocalVQEModelLoaderError(Kind::dataDirectoryUnavailable, "Data directory unavailable");
}

std::string LocalVQEModelLoader::builtInModelURL() {
    return std::string(QUILLMERE_LOCALVQE_MODEL_BASE_URL) + "/LocalVQE/resolve/main/" + fileName;
}

LocalVQEModelLoader& LocalVQEModelLoader::shared() {
    static LocalVQEModelLoader loader{Dependencies{}};
    return loader;
}

LocalVQEModelLoader::LocalVQEModelLoader(Dependencies dependencies) : deps_(std::move(dependencies)) {
    if (deps_.modelURL.empty()) deps_.modelURL = builtInModelURL();
    if (deps_.expectedSha256.empty() && !localvqe::releasedModelDigests().empty()) {
        deps_.expectedSha256 = localvqe::digestHex(localvqe::releasedModelDigests().front());
    }
    if (!deps_.dataDirectory) deps_.dataDirectory = [] { return AppPaths::dataDirectory(); };
    if (!deps_.client) {
        // Nothing of the transfer is kept beyond the temporary file it lands in.
        deps_.client = std::make_shared<http::HttpClient>();
    }
    if (!deps_.retry) deps_.retry = RetryWithBackoff::run;
    if (!deps_.recordRequest)
        deps_.recordRequest = [](const NetworkLogStore::Record& r) { NetworkLogStore::record(r); };
    if (!deps_.signal) {
        deps_.signal = [](const std::string& event, const TelemetryService::Properties& properties) {
            TelemetryService::shared().signal(event, properties);
        };
    }
}

LocalVQEModelLoader::~LocalVQEModelLoader() {
    Task<std::string> running;
    {
        std::lock_guard lock(mutex_);
        running = downloadTask_;
    }
    if (running.valid()) {
        running.cancel();
        running.wait();
    }
}

bool LocalVQEModelLoader::isPresent() {
    try {
        return std::filesystem::exists(AppPaths::dataDirectory() / fileName);
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<std::string> LocalVQEModelLoader::resolveModelPath() {
    if (const char* override = std::getenv("QUILLMERE_LOCALVQE_MODEL_PATH"); override && *override) {
        const std::string path(override);
        const bool exists = std::filesystem::exists(path);
        Log::audio().warning([&] {
            return "[LocalVQEModelLoader] QUILLMERE_LOCALVQE_MODEL_PATH overrides the echo-cancellation model with " +
                   path + (exists ? "" : " (no such file: no model)") + " — a development switch";
        });
        return exists ? std::optional<std::string>(path) : std::nullopt;
    }
    try {
        const auto installed = AppPaths::dataDirectory() / fileName;
        if (std::filesystem::exists(installed)) return installed.string();
    } catch (const std::exception&) {}
    return std::nullopt;
}

std::filesystem::path LocalVQEModelLoader::installedPath() const { return deps_.dataDirectory() / fileName; }

std::string LocalVQEModelLoader::ensureAvailable() {
    const auto installed = installedPath();
    if (std::filesystem::exists(installed)) return installed.string();
    Task<std::string> task;
    {
        std::lock_guard lock(mutex_);
        if (!downloadTask_.valid()) {
            downloadTask_ = Task<std::string>::run(
                [this, installed](std::stop_token stop) { return performDownload(installed, stop); });
        }
        task = downloadTask_;
    }
    const auto clear = [&] {
        std::lock_guard lock(mutex_);
        if (downloadTask_ == task) downloadTask_ = Task<std::string>();
    };
    try {
        auto path = task.get();
        clear();
        return path;
    } catch (...) {
        clear();
        throw;
    }
}

std::string LocalVQEModelLoader::redownload() {
    {
        std::lock_guard lock(mutex_);
        if (downloadTask_.valid()) {
            downloadTask_.cancel();
            downloadTask_ = Task<std::string>();
        }
    }
    const auto installed = installedPath();
    const auto backup = withExtension(installed, "redownload-backup");
    std::error_code ignored;
    std::filesystem::remove(backup, ignored);
    const bool existed = std::filesystem::exists(installed);
    if (existed) std::filesystem::rename(installed, backup, ignored);
    try {
        auto path = ensureAvailable();
        std::filesystem::remove(backup, ignored);
        return path;
    } catch (...) {
        std::filesystem::remove(installed, ignored);
        if (existed) std::filesystem::rename(backup, installed, ignored);
        throw;
    }
}

std::string LocalVQEModelLoader::performDownload(const std::filesystem::path& target, std::stop_token stop) {
    const auto shouldRetry = [](const std::exception_ptr& error) {
        if (RetryWithBackoff::isTransientURLError(error)) return true;
        try {
            std::rethrow_exception(error);
        } catch (const LocalVQEModelLoaderError& loader) {
            return loader.kind() == LocalVQEModelLoaderError::Kind::badResponse && loader.status() >= 500 &&
                   loader.status() <= 599;
        } catch (...) {
            return false;
        }
    };
    std::string path;
    try {
        deps_.retry(
            3, 500, 8000, "LocalVQE.download", shouldRetry, [&] { path = performDownloadInner(target, stop); }, stop);
    } catch (const std::exception& error) {
        deps_.signal("model.load.failed",
                     {{"model", "localvqe"}, {"op", "download"}, {"error_type", telemetryTypeName(error)}});
        throw;
    }
    return path;
}

std::string LocalVQEModelLoader::performDownloadInner(const std::filesystem::path& target, std::stop_token stop) {
    const auto startedAt = Instant::now();
    const auto started = std::chrono::steady_clock::now();
    const auto host = http::parseUrl(deps_.modelURL);
    Log::audio().debug([&] {
        return std::string("⏱️  [LocalVQEModelLoader] downloading ") + fileName + " from " +
               (host ? host->host : deps_.modelURL) + "…";
    });
    NetworkLogStore::Record record;
    record.purpose = kPurpose;
    record.content = NetworkContentClass::metadataOnly;
    record.method = "GET";
    record.url = deps_.modelURL;
    record.startedAt = startedAt;

    TemporaryFile download;
    http::HttpResponseHead head;
    try {
        http::HttpRequest request;
        request.url = deps_.modelURL;
        request.timeoutSeconds = 60.0;
        http::HttpStreamHandler handler;
        handler.onData = [&](const char* data, std::size_t size) {
            // The whole transfer may take ten minutes at most.
            if (std::chrono::steady_clock::now() - started > std::chrono::seconds(600)) {
                throw http::HttpError(http::HttpError::Kind::timedOut, "The request timed out.");
            }
            download.write(data, size);
        };
        head = deps_.client->stream(request, handler, stop);
        download.close();
    } catch (const std::exception& error) {
        record.errorDescription = error.what();
        deps_.recordRequest(record);
        throw;
    }
    record.statusCode = head.isHttp ? std::optional<std::int64_t>(head.statusCode) : std::nullopt;
    record.responseBytes = sizeOf(download.path());
    deps_.recordRequest(record);
    if (head.isHttp && head.statusCode != 200) throw LocalVQEModelLoaderError::badResponse(head.statusCode);

    const auto actual = sha256Hex(download.path());
    if (actual != deps_.expectedSha256) throw LocalVQEModelLoaderError::sha256Mismatch(deps_.expectedSha256, actual);
    checkCancellation(stop);

    const auto staging = withExtension(target, "partial");
    if (std::filesystem::exists(staging)) std::filesystem::remove(staging);
    std::filesystem::copy_file(download.path(), staging);
    if (std::filesystem::exists(target)) std::filesystem::remove(target);
    std::filesystem::rename(staging, target);
    Log::audio().debug([&] {
        return fmt::format(
            "⏱️  [LocalVQEModelLoader] downloaded {} bytes in {:.0f}ms → {}", sizeOf(target),
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count(),
            target.string());
    });
    return target.string();
}

std::string LocalVQEModelLoader::sha256Hex(const std::filesystem::path& path) {
    const auto fd = FileDescriptor::open(path, O_RDONLY);
    if (!fd) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
    crypto::Sha256 hash;
    std::vector<std::uint8_t> block(65536);
    while (true) {
        const ssize_t n = ::read(fd.get(), block.data(), block.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
        }
        if (n == 0) break;
        hash.update(std::span<const std::uint8_t>(block.data(), static_cast<std::size_t>(n)));
    }
    return localvqe::digestHex(hash.finish());
}

}  // namespace quillmere
