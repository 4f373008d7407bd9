#pragma once

#include <exception>
#include <functional>
#include <stop_token>
#include <string>

namespace quillmere {

// Running an operation again after transient failures, with growing waits between attempts.
// The retry policy belongs to the OpenAI-compatible client, which is not built yet: until it is,
// `run` makes one attempt and `isTransientURLError` counts no error as transient (both say so
// once in the log).
namespace RetryWithBackoff {

using ShouldRetry = std::function<bool(const std::exception_ptr& error)>;

// Runs `operation` until it returns without throwing, at most `maxAttempts` times while
// `shouldRetry` accepts the failure; rethrows the last failure.
void run(int maxAttempts, int baseDelayMs, int maxDelayMs, const std::string& label, const ShouldRetry& shouldRetry,
         const std::function<void()>& operation, std::stop_token stop = {});

// Timed out, cannot connect to host, network connection lost, not connected, DNS lookup failed,
// cannot find host.
bool isTransientURLError(const std::exception_ptr& error);

}  // namespace RetryWithBackoff
}  // namespace quillmere
