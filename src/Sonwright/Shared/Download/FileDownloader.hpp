#pragma once

#include "Platform/Http/HttpClient.hpp"
#include "Sonwright/Shared/Download/DownloadTypes.hpp"
#include "Sonwright/Shared/Download/HFTreeLister.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace quillmere {
class Clock;
}

namespace sonwright {

// Brings single files from the model hub onto disk (resumable, with a stall watchdog,
// validation and retries) or into memory. A transfer in progress lives in D + ".partial",
// its resume validator in D + ".partial.etag".
namespace FileDownloader {

enum class Outcome { alreadyPresent, createdEmpty, downloaded };

// Client options for a transfer; none means the hub client's shared session.
using SessionConfiguration = std::optional<quillmere::http::HttpClientOptions>;

Outcome ensure(const RemoteFile& file, const std::string& repoPath, const std::filesystem::path& destination,
               bool recoveringBlockedPaths, const DownloadConfig& config,
               const SessionConfiguration& configuration = std::nullopt, const BytesCallback& onBytes = nullptr,
               std::stop_token stop = {});

// Downloads into the partial file (a temporary one when none is given) and returns its
// location once complete and validated.
std::filesystem::path download(const quillmere::http::HttpRequest& request, const std::string& path,
                               std::int64_t expectedSize, const std::optional<std::filesystem::path>& partialFileURL,
                               const BytesCallback& onProgress, int maxAttempts, double minBackoff,
                               const DownloadConfig& config, const SessionConfiguration& configuration = std::nullopt,
                               std::stop_token stop = {});

std::string fetchData(const std::string& url, const std::string& description, int maxAttempts, double minBackoff,
                      const SessionConfiguration& configuration = std::nullopt, std::stop_token stop = {});

// One HTTP transfer into `to`, resuming at `resumeOffset` when the server answers 206.
quillmere::http::HttpResponseHead
streamDownload(const quillmere::http::HttpRequest& request, const std::filesystem::path& to, std::int64_t resumeOffset,
               const std::string& path, std::int64_t minStallBytes, double stallWindow,
               const SessionConfiguration& configuration, const BytesCallback& onProgress,
               const std::function<void(const quillmere::http::HttpResponseHead&)>& onResponse,
               std::stop_token stop = {});

// Throws DownloadError::invalidArtifact when a downloaded file may not enter the cache.
void validateDownloadedArtifact(const std::filesystem::path& at,
                                const std::optional<quillmere::http::HttpResponseHead>& response,
                                const std::string& path, std::int64_t expectedSize);

// The validator a response offers for resuming: a strong ETag, else Last-Modified.
std::optional<std::string> resumeValidator(const quillmere::http::HttpResponseHead& response);

std::filesystem::path validatorFile(const std::filesystem::path& partialFile);

// For tests: the stall watchdog's timers run on `clock` (a ManualClock makes a window end when
// the test says so) for the transfers started while the object lives.
class ScopedStallWatchdogClock {
public:
    explicit ScopedStallWatchdogClock(std::shared_ptr<quillmere::Clock> clock);
    ~ScopedStallWatchdogClock();
    ScopedStallWatchdogClock(const ScopedStallWatchdogClock&) = delete;
    ScopedStallWatchdogClock& operator=(const ScopedStallWatchdogClock&) = delete;
};

}  // namespace FileDownloader

}  // namespace sonwright
