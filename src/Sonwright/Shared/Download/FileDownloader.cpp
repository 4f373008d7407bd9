#include "Sonwright/Shared/Download/FileDownloader.hpp"

#include "Core/AtomicFile.hpp"
#include "Core/FileDescriptor.hpp"
#include "Core/SerialQueue.hpp"
#include "Core/Uuid.hpp"
#include "Platform/Http/Url.hpp"
#include "Sonwright/Shared/AppLogger.hpp"
#include "Sonwright/Shared/Download/HFClient.hpp"
#include "Sonwright/Shared/Download/ModelCache.hpp"
#include "Sonwright/Shared/Download/ModelRegistry.hpp"
#include "Sonwright/Shared/Download/RetryPolicy.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>

namespace fs = std::filesystem;
using quillmere::http::HttpClient;
using quillmere::http::HttpRequest;
using quillmere::http::HttpResponseHead;

namespace sonwright::FileDownloader {

namespace {

const AppLogger& logger() {
    static const auto* value = new AppLogger("DownloadUtils");  // outlives late loggers at exit
    return *value;
}

std::int64_t fileSize(const fs::path& at) {
    std::error_code ec;
    auto size = fs::file_size(at, ec);
    return ec ? 0 : static_cast<std::int64_t>(size);
}

void clearPartialDownload(const fs::path& partial) {
    std::error_code ec;
    fs::remove(partial, ec);
    fs::remove(validatorFile(partial), ec);
}

std::optional<std::string> readText(const fs::path& at) {
    std::ifstream in(at, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string trimWhitespace(const std::string& s) {
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    std::size_t b = 0, e = s.size();
    while (b < e && isSpace(s[b])) ++b;
    while (e > b && isSpace(s[e - 1])) --e;
    return s.substr(b, e - b);
}

void writeTextAtomically(const fs::path& at, const std::string& text) {
    try {
        quillmere::writeFileAtomically(
            at, text, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    } catch (...) {
        // Without a validator the next attempt simply starts from byte 0.
    }
}

std::string lower(std::string s) {
    for (auto& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

HttpClient clientFor(const SessionConfiguration& configuration) {
    if (configuration) return HttpClient(*configuration);
    return HFClient::session();
}

std::exception_ptr rateLimitedError(const HttpResponseHead& response, const std::string& verb,
                                    const std::string& what) {
    auto error = std::make_exception_ptr(DownloadError::rateLimited(
        static_cast<int>(response.statusCode),
        "Rate limited while " + verb + " " + what + " (HTTP " + std::to_string(response.statusCode) + ")"));
    if (auto wait = HFClient::retryAfter(response)) {
        return std::make_exception_ptr(RetryPolicy::RetryAfterHint(error, *wait));
    }
    return error;
}

// One transfer's shared state: the HTTP callbacks on the calling thread, the stall
// watchdog on the watchdog queue and a caller's cancellation on any thread.
struct StreamingDownloadDelegate {
    fs::path destination;
    std::int64_t resumeOffset = 0;
    std::string path;
    std::int64_t minStallBytes = 0;
    double stallWindow = 0;
    BytesCallback onProgress;
    std::function<void(const HttpResponseHead&)> onResponse;

    std::mutex lock;
    quillmere::FileDescriptor handle;
    std::int64_t bytesWritten = 0;
    std::int64_t expectedTotal = -1;
    std::exception_ptr writeError;
    bool finished = false;
    std::int64_t bytesAtWindowStart = 0;
    bool stalled = false;
    std::stop_source transferStop;

    // At the end of each window: cancels the transfer when less than minStallBytes arrived in it.
    void checkStall() {
        std::unique_lock guard(lock);
        if (finished || stalled) return;
        const std::int64_t delta = bytesWritten - bytesAtWindowStart;
        bytesAtWindowStart = bytesWritten;
        if (delta >= minStallBytes) return;
        stalled = true;
        guard.unlock();
        logger().warning(fmt::format("Download of {} stalled (<{} bytes in {}s); cancelling for retry.", path,
                                     minStallBytes, static_cast<long long>(stallWindow)));
        transferStop.request_stop();
    }
};

// The first byte position of a "Content-Range: bytes first-last/total" header.
std::optional<std::int64_t> rangeStart(const HttpResponseHead& head) {
    auto range = head.headers.get("Content-Range");
    if (!range) return std::nullopt;
    std::string_view text = *range;
    if (text.rfind("bytes ", 0) != 0) return std::nullopt;
    text.remove_prefix(6);
    const auto dash = text.find('-');
    if (dash == std::string_view::npos || dash == 0) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text.substr(0, dash)) {
        if (c < '0' || c > '9' || value > (std::numeric_limits<std::int64_t>::max() - 9) / 10) return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

struct WriteFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// "com.sonwright.download.stall-watchdog": one serial queue runs every transfer's stall
// watchdog. A transfer keeps the queue it started on, so a test that swaps the clock never
// disturbs a transfer already running.
struct StallWatchdog {
    std::mutex mutex;
    std::shared_ptr<quillmere::Clock> clock;
    std::shared_ptr<quillmere::SerialQueue> queue;

    static StallWatchdog& shared() {
        // Never destroyed: a transfer may still be running while the process exits.
        static auto* watchdog = new StallWatchdog();
        return *watchdog;
    }

    std::shared_ptr<quillmere::SerialQueue> currentQueue() {
        std::lock_guard guard(mutex);
        if (!queue) queue = std::make_shared<quillmere::SerialQueue>("com.sonwright.download.stall-watchdog", clock);
        return queue;
    }

    void useClock(std::shared_ptr<quillmere::Clock> newClock) {
        std::lock_guard guard(mutex);
        clock = std::move(newClock);
        queue.reset();  // the next transfer starts a queue on the new clock
    }
};

}  // namespace

ScopedStallWatchdogClock::ScopedStallWatchdogClock(std::shared_ptr<quillmere::Clock> clock) {
    StallWatchdog::shared().useClock(std::move(clock));
}

ScopedStallWatchdogClock::~ScopedStallWatchdogClock() { StallWatchdog::shared().useClock(nullptr); }

fs::path validatorFile(const fs::path& partialFile) {
    fs::path v = partialFile;
    v += ".etag";
    return v;
}

std::optional<std::string> resumeValidator(const HttpResponseHead& response) {
    if (auto etag = response.headers.get("ETag")) {
        if (etag->rfind("W/", 0) != 0) return etag;
    }
    if (auto modified = response.headers.get("Last-Modified")) return modified;
    return std::nullopt;
}

void validateDownloadedArtifact(const fs::path& at, const std::optional<HttpResponseHead>& response,
                                const std::string& path, std::int64_t expectedSize) {
    if (response) {
        if (auto type = response->headers.get("Content-Type")) {
            std::string lowered = lower(*type);
            if (lowered.find("text/html") != std::string::npos) {
                throw DownloadError::invalidArtifact(path, "server returned Content-Type: " + lowered);
            }
        }
    }
    std::error_code ec;
    auto size = fs::file_size(at, ec);
    if (ec || size == 0) throw DownloadError::invalidArtifact(path, "empty file");
    {
        std::ifstream in(at, std::ios::binary);
        if (in) {
            char head[512];
            in.read(head, sizeof head);
            if (HFClient::looksLikeHTML(std::string_view(head, static_cast<std::size_t>(in.gcount())))) {
                throw DownloadError::invalidArtifact(path, "response body begins with HTML markup");
            }
        }
    }
    if (expectedSize >= 1 && static_cast<std::int64_t>(size) != expectedSize) {
        throw DownloadError::invalidArtifact(
            path, fmt::format("size mismatch (expected {} bytes, got {})", expectedSize, size));
    }
}

HttpResponseHead streamDownload(const HttpRequest& request, const fs::path& to, std::int64_t resumeOffset,
                                const std::string& path, std::int64_t minStallBytes, double stallWindow,
                                const SessionConfiguration& configuration, const BytesCallback& onProgress,
                                const std::function<void(const HttpResponseHead&)>& onResponse, std::stop_token stop) {
    if (stop.stop_requested()) {
        throw quillmere::http::HttpError(quillmere::http::HttpError::Kind::cancelled, "cancelled");
    }
    auto delegate = std::make_shared<StreamingDownloadDelegate>();
    delegate->destination = to;
    delegate->resumeOffset = resumeOffset;
    delegate->path = path;
    delegate->minStallBytes = minStallBytes;
    delegate->stallWindow = stallWindow;
    delegate->onProgress = onProgress;
    delegate->onResponse = onResponse;

    std::stop_callback forwardCancel(stop, [delegate] { delegate->transferStop.request_stop(); });

    // The watchdog's first window starts now, so the wait for the first byte counts too. A check
    // that runs after the transfer finished finds it finished and does nothing.
    std::shared_ptr<quillmere::SerialQueue> watchdogQueue;
    quillmere::TimerHandle watchdog;
    if (minStallBytes >= 1 && stallWindow > 0) {
        watchdogQueue = StallWatchdog::shared().currentQueue();
        std::weak_ptr<StreamingDownloadDelegate> weak = delegate;
        watchdog = watchdogQueue->scheduleRepeating(stallWindow, [weak] {
            if (auto strong = weak.lock()) strong->checkStall();
        });
    }

    quillmere::http::HttpStreamHandler handler;
    handler.onResponse = [delegate](const HttpResponseHead& head) {
        if (!head.isHttp) throw DownloadError::invalidResponse();
        if (delegate->onResponse) delegate->onResponse(head);
        if (head.statusCode < 200 || head.statusCode > 299) return;
        const bool resumed = head.statusCode == 206;
        auto fd = quillmere::FileDescriptor::open(delegate->destination, O_WRONLY | O_CREAT, 0644);
        std::int64_t start = 0;
        if (fd) {
            if (resumed) {
                const off_t end = ::lseek(fd.get(), 0, SEEK_END);
                if (end < 0) {
                    fd.reset();
                } else if (auto first = rangeStart(head); first && *first != end) {
                    // Appending a range that does not start where the partial file ends would
                    // splice the wrong bytes into the file.
                    throw DownloadError::invalidArtifact(delegate->path,
                                                         fmt::format("server resumed from byte {} instead of {}",
                                                                     *first, static_cast<std::int64_t>(end)));
                }
                start = delegate->resumeOffset;
            } else if (::ftruncate(fd.get(), 0) != 0) {
                fd.reset();
            }
        }
        if (!fd) {
            auto error = std::make_exception_ptr(
                std::system_error(errno, std::generic_category(), "Cannot open " + delegate->destination.string()));
            std::lock_guard guard(delegate->lock);
            delegate->writeError = error;
            throw WriteFailure("write failed");
        }
        std::int64_t total = -1;
        auto range = head.headers.get("Content-Range");
        bool fromRange = false;
        if (range) {
            auto slash = range->rfind('/');
            if (slash != std::string::npos) {
                std::string tail = range->substr(slash + 1);
                char* end = nullptr;
                errno = 0;
                long long parsed = std::strtoll(tail.c_str(), &end, 10);
                if (!tail.empty() && end == tail.c_str() + tail.size() && errno == 0) {
                    total = parsed;
                    fromRange = true;
                }
            }
        }
        if (!fromRange) total = head.expectedContentLength < 0 ? -1 : start + head.expectedContentLength;
        std::lock_guard guard(delegate->lock);
        delegate->handle = std::move(fd);
        delegate->bytesWritten = start;
        delegate->expectedTotal = total;
    };
    handler.onData = [delegate](const char* data, std::size_t size) {
        std::int64_t written = 0, total = -1;
        {
            std::lock_guard guard(delegate->lock);
            if (!delegate->handle || delegate->writeError) return;
            if (const int error = delegate->handle.writeAll(data, size)) {
                delegate->writeError = std::make_exception_ptr(
                    std::system_error(error, std::generic_category(), "Cannot write " + delegate->path));
                throw WriteFailure("write failed");
            }
            delegate->bytesWritten += static_cast<std::int64_t>(size);
            written = delegate->bytesWritten;
            total = delegate->expectedTotal;
        }
        if (delegate->onProgress) delegate->onProgress(written, total);
    };

    std::exception_ptr transferError;
    HttpResponseHead head;
    try {
        head = clientFor(configuration).stream(request, handler, delegate->transferStop.get_token());
    } catch (...) {
        transferError = std::current_exception();
    }
    bool stalled;
    std::exception_ptr writeError;
    {
        std::lock_guard guard(delegate->lock);
        delegate->finished = true;
        delegate->handle.reset();
        stalled = delegate->stalled;
        writeError = delegate->writeError;
    }
    watchdog.cancel();
    if (stalled) throw DownloadError::stalled(path, stallWindow);
    if (writeError) std::rethrow_exception(writeError);
    if (transferError) std::rethrow_exception(transferError);
    return head;
}

fs::path download(const HttpRequest& request, const std::string& path, std::int64_t expectedSize,
                  const std::optional<fs::path>& partialFileURL, const BytesCallback& onProgress, int maxAttempts,
                  double minBackoff, const DownloadConfig& config, const SessionConfiguration& configuration,
                  std::stop_token stop) {
    const fs::path partial = partialFileURL
                                 ? *partialFileURL
                                 : fs::temp_directory_path() / (quillmere::Uuid::random().string() + ".partial");
    const fs::path validator = validatorFile(partial);

    return RetryPolicy::withRetry(
        path, maxAttempts, minBackoff, logger(),
        [&](int attempt) -> fs::path {
            if (HFClient::offlineMode()) throw DownloadError::networkDisabled("download(" + path + ")");
            HttpRequest attemptRequest = request;
            const std::int64_t existing = fileSize(partial);
            const auto validatorText = readText(validator);
            std::int64_t startOffset = 0;
            if (!validatorText) {
                if (existing >= 1) clearPartialDownload(partial);
            } else if (existing >= 1) {
                const std::string trimmedValidator = trimWhitespace(*validatorText);
                if (trimmedValidator.empty()) {
                    clearPartialDownload(partial);
                } else if (expectedSize < 1 || existing < expectedSize) {
                    attemptRequest.headers.set("Range", "bytes=" + std::to_string(existing) + "-");
                    attemptRequest.headers.set("If-Range", trimmedValidator);
                    logger().info(fmt::format("Resuming {} from byte {} (attempt {})", path, existing, attempt));
                    startOffset = existing;
                } else {
                    try {
                        validateDownloadedArtifact(partial, std::nullopt, path, expectedSize);
                        std::error_code ec;
                        fs::remove(validator, ec);
                        return partial;
                    } catch (const DownloadError&) {
                        clearPartialDownload(partial);
                    }
                }
            }

            auto onResponse = [&](const HttpResponseHead& head) {
                if (head.statusCode == 206 || head.statusCode < 200 || head.statusCode > 299) return;
                if (auto value = resumeValidator(head)) {
                    writeTextAtomically(validator, *value);
                } else {
                    std::error_code ec;
                    fs::remove(validator, ec);
                }
            };
            HttpResponseHead response;
            try {
                response = streamDownload(attemptRequest, partial, startOffset, path, config.minStallBytes,
                                          config.stallWindow, configuration, onProgress, onResponse, stop);
            } catch (const DownloadError& e) {
                // A resume the server answered from the wrong place: the next attempt starts over.
                if (e.kind() == DownloadError::Kind::invalidArtifact) clearPartialDownload(partial);
                throw;
            }
            const long status = response.statusCode;
            if (status == 429 || status == 503) std::rethrow_exception(rateLimitedError(response, "downloading", path));
            if (status == 416) {
                clearPartialDownload(partial);
                throw DownloadError::invalidArtifact(path, "server rejected resume range (416)");
            }
            if (status < 200 || status > 299) {
                throw DownloadError::downloadFailed(path,
                                                    std::make_exception_ptr(HTTPStatusError(static_cast<int>(status))));
            }
            try {
                validateDownloadedArtifact(partial, response, path, expectedSize);
            } catch (...) {
                clearPartialDownload(partial);
                throw;
            }
            std::error_code ec;
            fs::remove(validator, ec);
            return partial;
        },
        stop);
}

Outcome ensure(const RemoteFile& file, const std::string& repoPath, const fs::path& destination,
               bool recoveringBlockedPaths, const DownloadConfig& config, const SessionConfiguration& configuration,
               const BytesCallback& onBytes, std::stop_token stop) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(destination, ec))) return Outcome::alreadyPresent;
    if (recoveringBlockedPaths) {
        ModelCache::createDirectoryRobustly(destination.parent_path());
    } else {
        fs::create_directories(destination.parent_path());
    }
    if (file.size == 0) {
        std::ofstream touch(destination, std::ios::binary);
        return Outcome::createdEmpty;
    }
    HttpRequest request;
    request.url = ModelRegistry::resolveModel(repoPath, quillmere::http::percentEncodePath(file.path));
    request.timeoutSeconds = config.timeout;
    HFClient::authorize(request);

    fs::path partial = destination;
    partial += ".partial";
    auto finished = download(request, file.path, file.size, partial, onBytes, 4, 1.0, config, configuration, stop);
    if (fs::exists(fs::symlink_status(destination, ec))) fs::remove_all(destination, ec);
    fs::rename(finished, destination);
    return Outcome::downloaded;
}

std::string fetchData(const std::string& url, const std::string& description, int maxAttempts, double minBackoff,
                      const SessionConfiguration& configuration, std::stop_token stop) {
    HttpRequest request;
    request.url = url;
    request.timeoutSeconds = 1800;
    HFClient::authorize(request);
    return RetryPolicy::withRetry(
        description, maxAttempts, minBackoff, logger(),
        [&](int) -> std::string {
            if (HFClient::offlineMode()) throw DownloadError::networkDisabled("fetchFile(" + description + ")");
            auto response = clientFor(configuration).send(request, stop);
            if (!response.isHttp) throw DownloadError::invalidResponse();
            const long status = response.statusCode;
            if (status == 429 || status == 503) {
                std::rethrow_exception(rateLimitedError(response, "fetching", description));
            }
            if (status < 200 || status > 299) {
                throw DownloadError::downloadFailed(description,
                                                    std::make_exception_ptr(HTTPStatusError(static_cast<int>(status))));
            }
            if (auto type = response.headers.get("Content-Type")) {
                std::string lowered = lower(*type);
                if (lowered.find("text/html") != std::string::npos) {
                    throw DownloadError::invalidArtifact(description, "server returned Content-Type: " + *type);
                }
            }
            if (response.body.empty()) throw DownloadError::invalidArtifact(description, "empty file");
            if (HFClient::looksLikeHTML(response.body)) {
                throw DownloadError::invalidArtifact(description, "response body begins with HTML markup");
            }
            return std::move(response.body);
        },
        stop);
}

}  // namespace sonwright::FileDownloader
