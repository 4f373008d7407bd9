#pragma once

#include "Core/Clock.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>

namespace quillmere {

// At most one holder at a time; later callers wait first-in-first-out. A wait can be bounded by
// a time-out and ends at once when the caller's stop token is triggered. Not re-entrant, and it
// does not know who holds it: whoever returned normally from `wait` must call `signal` exactly
// once; a caller whose wait threw does not hold the gate and must not signal.
class AsyncSerialGate {
public:
    class TimedOut : public std::runtime_error {
    public:
        TimedOut() : std::runtime_error("Timed out waiting for the serial gate") {}
    };

    AsyncSerialGate();
    explicit AsyncSerialGate(std::shared_ptr<Clock> clock);
    AsyncSerialGate(const AsyncSerialGate&) = delete;
    AsyncSerialGate& operator=(const AsyncSerialGate&) = delete;

    // Blocks until the caller holds the gate. Throws CancellationError when `stop` is requested
    // before the gate is handed over (also when it already was on entry).
    void wait(const std::stop_token& stop = {});
    // As above; throws TimedOut when still queued after `timeoutSeconds`.
    void wait(double timeoutSeconds, const std::stop_token& stop = {});
    // Hands the gate to the longest-waiting caller, or frees it.
    void signal();

    bool isBusy() const;
    std::size_t waitingCount() const;

private:
    struct Waiter {
        std::uint64_t id;
        bool granted = false;
    };
    void waitImpl(std::optional<double> timeoutSeconds, const std::stop_token& stop);

    std::shared_ptr<Clock> clock_;
    mutable std::mutex mutex_;
    std::condition_variable_any cv_;
    bool busy_ = false;
    std::deque<std::shared_ptr<Waiter>> waiters_;
    std::uint64_t nextID_ = 0;
};

}  // namespace quillmere
