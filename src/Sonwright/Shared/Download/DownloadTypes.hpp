#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace sonwright {

// Tunables of a repository download.
struct DownloadConfig {
    double timeout;              // seconds without progress before a file request fails
    std::int64_t minStallBytes;  // bytes a transfer must move per stall window; < 1: no watchdog
    double stallWindow;          // seconds; <= 0: no watchdog
    int maxConcurrentFiles;      // width of the sub-folder download

    static const DownloadConfig& defaultConfig();
};

// An HTTP status seen as an error of the "HTTP" domain, its code the status.
class HTTPStatusError : public std::runtime_error {
public:
    explicit HTTPStatusError(int statusCode);
    int statusCode() const { return statusCode_; }
    static constexpr const char* domain = "HTTP";

private:
    int statusCode_;
};

class DownloadError : public std::runtime_error {
public:
    enum class Kind {
        rateLimited,
        downloadFailed,
        modelNotFound,
        htmlErrorResponse,
        invalidArtifact,
        stalled,
        networkDisabled,
        modelMissing,
        invalidResponse,
    };

    static DownloadError rateLimited(int statusCode, std::string message);
    static DownloadError downloadFailed(std::string path, std::exception_ptr underlying);
    static DownloadError modelNotFound(std::string path);
    static DownloadError htmlErrorResponse(std::string path, std::string snippet);
    static DownloadError invalidArtifact(std::string path, std::string reason);
    static DownloadError stalled(std::string path, double window);
    static DownloadError networkDisabled(std::string operation);
    static DownloadError modelMissing(std::string repo, std::vector<std::string> missing);
    static DownloadError invalidResponse();

    Kind kind() const { return kind_; }
    int statusCode() const { return statusCode_; }
    const std::string& message() const { return message_; }
    const std::string& path() const { return path_; }
    const std::string& snippet() const { return detail_; }
    const std::string& reason() const { return detail_; }
    const std::string& operation() const { return detail_; }
    const std::string& repo() const { return path_; }
    const std::vector<std::string>& missing() const { return missing_; }
    double window() const { return window_; }
    const std::exception_ptr& underlying() const { return underlying_; }

private:
    DownloadError(Kind kind, std::string description) : std::runtime_error(std::move(description)), kind_(kind) {}

    Kind kind_;
    int statusCode_ = 0;
    std::string message_;
    std::string path_;
    std::string detail_;
    std::vector<std::string> missing_;
    double window_ = 0;
    std::exception_ptr underlying_;
};

struct DownloadPhase {
    enum class Kind { downloading, compiling, listing };
    Kind kind = Kind::listing;
    int completedFiles = 0;  // downloading
    int totalFiles = 0;      // downloading
    std::string modelName;   // compiling

    static DownloadPhase downloading(int completedFiles, int totalFiles) {
        return {Kind::downloading, completedFiles, totalFiles, {}};
    }
    static DownloadPhase compiling(std::string modelName) { return {Kind::compiling, 0, 0, std::move(modelName)}; }
    static DownloadPhase listing() { return {Kind::listing, 0, 0, {}}; }
    bool operator==(const DownloadPhase&) const = default;
};

struct DownloadProgress {
    double fractionCompleted = 0;
    DownloadPhase phase;
    bool operator==(const DownloadProgress&) const = default;
};

using ProgressHandler = std::function<void(const DownloadProgress&)>;
// Bytes written of the current file, and its expected total (-1 when unknown).
using BytesCallback = std::function<void(std::int64_t written, std::int64_t expected)>;

// The user-facing description of any error, as the engine's log lines print it.
std::string describeError(const std::exception_ptr& error);

}  // namespace sonwright
