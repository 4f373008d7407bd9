#pragma once

#include <chrono>
#include <stdexcept>
#include <stop_token>

namespace quillmere {

class Clock;

// Thrown where cancelled work stops early; a task cancelled before it started reports it too.
class CancellationError : public std::runtime_error {
public:
    CancellationError();
};

// Throws CancellationError when a stop was requested.
void checkCancellation(const std::stop_token& stop);

// Sleeps on the real clock; wakes at once when `stop` is requested and throws CancellationError.
void sleepFor(double seconds, const std::stop_token& stop);

// The same on the given clock: with a ManualClock it returns once the clock was advanced far enough.
void sleepFor(double seconds, const std::stop_token& stop, Clock& clock);

// Waits on `clock` until `due` without throwing: false when `stop` was requested first.
bool waitUntil(Clock& clock, std::chrono::steady_clock::time_point due, const std::stop_token& stop);

}  // namespace quillmere
