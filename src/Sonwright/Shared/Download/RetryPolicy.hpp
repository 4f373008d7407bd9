#pragma once

#include "Sonwright/Shared/AppLogger.hpp"
#include "Sonwright/Shared/Cancellation.hpp"
#include "Sonwright/Shared/Download/DownloadTypes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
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

// Whether another attempt is worth making: a transfer that timed out, could not reach or find
// its host (not being connected lands here too), lost its connection, failed its DNS lookup or
// secure connection, or found the resource unavailable; a rate limit, a stall or an invalid
// artifact; a failed download whose cause is an HTTP status from 500 to 599. Nothing else, and
// never a cancellation. A RetryAfterHint itself is not retryable: withRetry unwraps it first.
bool isRetryable(const std::exception_ptr& error);

// Task cancellation, or, anywhere in the chain of underlying errors (download errors, retry
// hints, nested exceptions), a cancelled transfer or an operation-cancelled system error. Each
// error is visited once, so a chain that loops ends with false.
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

}  // namespace sonwright
