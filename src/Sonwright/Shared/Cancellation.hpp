#pragma once

#include <stdexcept>
#include <stop_token>

namespace sonwright {

// Thrown when the work it interrupts was cancelled through its stop token.
class CancellationError : public std::runtime_error {
public:
    CancellationError() : std::runtime_error("The operation was cancelled.") {}
};

inline void checkCancellation(const std::stop_token& stop) {
    if (stop.stop_requested()) throw CancellationError();
}

// Sleeps for the given seconds, or throws CancellationError as soon as a stop is requested.
void sleepFor(double seconds, const std::stop_token& stop);

}  // namespace sonwright
