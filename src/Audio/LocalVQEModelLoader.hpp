#pragma once

#include "Core/Task.hpp"
#include "Services/NetworkLogStore.hpp"
#include "Services/RetryWithBackoff.hpp"
#include "Services/TelemetryService.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>

namespace quillmere {

namespace http {
class HttpClient;
}

// Failures of the echo-cancellation model download.
class LocalVQEModelLoaderError : public std::runtime_error {
public:
    enum class Kind { badResponse, sha256Mismatch, dataDirectoryUnavailable };

    static LocalVQEModelLoaderError badResponse(long status);
    static LocalVQEModelLoaderError sha256Mismatch(const std::string& expected, const std::string& actual);
    static LocalVQEModelLoaderError dataDirectoryUnavailable();

    Kind kind() const { return kind_; }
    long status() const { return status_; }
    const std::string& expected() const { return expected_; }
    const std::string& actual() const { return actual_; }

private:
    LocalVQEModelLoaderError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind_;
    long status_ = 0;
    std::string expected_, actual_;
};

// Where the echo canceller's model file lives, and its one-time download from the model hub,
// verified against a fixed SHA-256 before it is installed. Downloads run one at a time; callers
// that ask while one runs wait for the same one.
class LocalVQEModelLoader {
public:
    static constexpr const char* fileName = "localvqe-v1.2-1.3M-f32.gguf";

    using RetryRunner = std::function<void(int maxAttempts, int baseDelayMs, int maxDelayMs, const std::string& label,
                                           const RetryWithBackoff::ShouldRetry& shouldRetry,
                                           const std::function<void()>& operation, std::stop_token stop)>;

    struct Dependencies {
        std::string modelURL;                                               // the built-in hub address when empty
        std::string expectedSha256;                                         // the first released digest when empty
        std::function<std::filesystem::path()> dataDirectory;               // AppPaths::dataDirectory
        std::shared_ptr<const http::HttpClient> client;                     // a default client
        RetryRunner retry;                                                  // RetryWithBackoff::run
        std::function<void(const NetworkLogStore::Record&)> recordRequest;  // NetworkLogStore::record
        std::function<void(const std::string&, const TelemetryService::Properties&)> signal;  // telemetry
    };

    static LocalVQEModelLoader& shared();
    explicit LocalVQEModelLoader(Dependencies dependencies);
    ~LocalVQEModelLoader();
    LocalVQEModelLoader(const LocalVQEModelLoader&) = delete;
    LocalVQEModelLoader& operator=(const LocalVQEModelLoader&) = delete;

    // The built-in address of the file on the model hub.
    static std::string builtInModelURL();

    // Whether the installed file exists (the environment override is not looked at).
    static bool isPresent();
    // The model to run: QUILLMERE_LOCALVQE_MODEL_PATH when set (a development switch; nothing
    // when that file does not exist), else the installed file when it exists. Never downloads.
    static std::optional<std::string> resolveModelPath();

    // The installed file, downloaded and verified first when missing.
    std::string ensureAvailable();
    // Downloads the file again; on failure the previous file is put back.
    std::string redownload();

    // Lowercase hexadecimal SHA-256 of a file, read 64 KiB at a time.
    static std::string sha256Hex(const std::filesystem::path& path);

private:
    std::string performDownload(const std::filesystem::path& target, std::stop_token stop);
    std::string performDownloadInner(const std::filesystem::path& target, std::stop_token stop);
    std::filesystem::path installedPath() const;

    Dependencies deps_;
    std::mutex mutex_;
    Task<std::string> downloadTask_;
};

}  // namespace quillmere
