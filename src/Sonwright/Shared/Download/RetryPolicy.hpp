#pragma once

#include "Sonwright/Shared/AppLogger.hpp"
#include "Sonwright/Shared/Cancellation.hpp"
#include "Sonwright/Shared/Download/DownloadTypes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

namespace sonwright {

namespace RetryPolicy {

// Wraps an attempt's error with the wait the server asked for.
class RetryAfterHint : public std::runtime_error {
public:
    RetryAfterHint(std::exception_ptr underlying, double retryAfter)
        : std::runtime_error(describeError(underlying)), underlying_(std::move(underlying)), retryAfter_(retryAfter) {}
    const std::exception_ptr& underlying() const { return underlying_; }
    double retryAfter() const { return retryAfter_; }

private:
    std::exception_ptr underlying_;
    double retryAfter_;
};

// Whether another attempt is worth making: transient network failures, rate limits, stalls,
// invalid artifacts and server errors (HTTP 500 to 599). Never cancellation.
bool isRetryable(const std::exception_ptr& error);

// Task cancellation, or a cancelled transfer anywhere in the chain of underlying errors.
bool isCancellation(const std::exception_ptr& error);

// Scales every wait of withRetry (not the delays it logs). For tests only: 1 by default.
void setBackoffScaleForTesting(double scale);
double backoffScale();

// Runs `operation(attempt)` up to `maxAttempts` times, waiting minBackoff × 2^(attempt−1)
// between attempts, or the server's Retry-After (at most 30 s) when that is longer.
template <typename Operation>
auto withRetry(const std::string& label, int maxAttempts, double minBackoff, const AppLogger& logger,
               Operation&& operation, const std::stop_token& stop = {}) -> decltype(operation(1)) {
    int attempt = 1;
    while (true) {
        std::exception_ptr underlying;
        std::optional<double> hint;
        try {
            return operation(attempt);
        } catch (const RetryAfterHint& wrapped) {
            underlying = wrapped.underlying();
            hint = wrapped.retryAfter();
        } catch (...) {
            underlying = std::current_exception();
        }
        if (attempt >= maxAttempts || !isRetryable(underlying)) std::rethrow_exception(underlying);

        const double backoff = minBackoff * std::pow(2.0, attempt - 1);
        const double serverWait = hint ? std::min(*hint, 30.0) : 0.0;
        const double delay = std::max(backoff, serverWait);
        const char* suffix = backoff < serverWait ? " (server Retry-After)" : "";
        logger.warning(fmt::format("Download attempt {} for {} failed: {}. Retrying in {:.1f}s{}.", attempt, label,
                                   describeError(underlying), delay, suffix));
        sleepFor(delay * backoffScale(), stop);
        ++attempt;
    }
}

}  // namespace RetryPolicy

// Progress of one repository download, reported through a handler.
struct ProgressReporter {
    ProgressHandler handler;
    double downloadPhaseWeight = 0.5;

    // None without a handler; otherwise reports downloadPhaseWeight × (base + written) ÷ total.
    BytesCallback liveBytesCallback(std::int64_t baseBytes, std::int64_t totalBytes, int fileIndex,
                                    int totalFiles) const;
};

// Progress shared by the concurrent transfers of a sub-folder download; reported fractions
// never decrease.
class ConcurrentProgress {
public:
    ConcurrentProgress(ProgressReporter reporter, std::int64_t totalBytes, int totalFiles);

    BytesCallback liveBytesCallback(int fileIndex);
    // A file finished: its bytes move from in-flight to completed; returns completedFiles.
    int fileFinished(int fileIndex, std::int64_t size);

private:
    void emitLocked(int finishedFiles);

    std::mutex mutex_;
    std::map<int, std::int64_t> inFlightBytes_;
    std::int64_t completedBytes_ = 0;
    int completedFiles_ = 0;
    double maxFraction_ = 0;
    ProgressReporter reporter_;
    std::int64_t totalBytes_;
    int totalFiles_;
};

}  // namespace sonwright
