#include "Core/Cancellation.hpp"

#include "Core/Clock.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace quillmere {

CancellationError::CancellationError() : std::runtime_error("The operation was cancelled.") {}

void checkCancellation(const std::stop_token& stop) {
    if (stop.stop_requested()) throw CancellationError();
}

void sleepFor(double seconds, const std::stop_token& stop) {
    checkCancellation(stop);
    if (!(seconds > 0)) return;
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    const auto deadline = std::chrono::steady_clock::now() + Clock::seconds(seconds);
    cv.wait_until(lock, stop, deadline, [] { return false; });
    checkCancellation(stop);
}

void sleepFor(double seconds, const std::stop_token& stop, Clock& clock) {
    checkCancellation(stop);
    if (!(seconds > 0)) return;
    waitUntil(clock, clock.now() + Clock::seconds(seconds), stop);
    checkCancellation(stop);
}

bool waitUntil(Clock& clock, Clock::TimePoint due, const std::stop_token& stop) {
    if (auto steadyDue = clock.toSteady(due)) {
        std::mutex mutex;
        std::condition_variable_any cv;
        std::unique_lock lock(mutex);
        cv.wait_until(lock, stop, *steadyDue, [] { return false; });
        return !stop.stop_requested();
    }
    // A clock that does not follow real time tells us when it moves.
    struct Waiter {
        std::mutex mutex;
        std::condition_variable_any cv;
    };
    auto waiter = std::make_shared<Waiter>();
    const auto id = clock.addWaker([weak = std::weak_ptr<Waiter>(waiter)] {
        if (auto w = weak.lock()) {
            { std::lock_guard lock(w->mutex); }
            w->cv.notify_all();
        }
    });
    {
        std::unique_lock lock(waiter->mutex);
        waiter->cv.wait(lock, stop, [&] { return clock.now() >= due; });
    }
    clock.removeWaker(id);
    return !stop.stop_requested();
}

}  // namespace quillmere
