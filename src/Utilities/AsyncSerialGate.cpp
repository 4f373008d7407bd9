#include "Utilities/AsyncSerialGate.hpp"

#include "Core/Cancellation.hpp"
#include "Utilities/DeadlineWait.hpp"

#include <algorithm>

namespace quillmere {

AsyncSerialGate::AsyncSerialGate() : AsyncSerialGate(Clock::steady()) {}
AsyncSerialGate::AsyncSerialGate(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

void AsyncSerialGate::wait(const std::stop_token& stop) { waitImpl(std::nullopt, stop); }
void AsyncSerialGate::wait(double timeoutSeconds, const std::stop_token& stop) { waitImpl(timeoutSeconds, stop); }

void AsyncSerialGate::waitImpl(std::optional<double> timeoutSeconds, const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    auto waiter = std::make_shared<Waiter>(Waiter{nextID_++});
    if (stop.stop_requested()) throw CancellationError();
    if (!busy_) {
        busy_ = true;
        return;
    }
    waiters_.push_back(waiter);
    std::optional<Clock::TimePoint> deadline;
    if (timeoutSeconds) deadline = clock_->now() + Clock::seconds(std::max(0.0, *timeoutSeconds));

    const WaitEnd end = waitWithDeadline(cv_, lock, *clock_, deadline, stop, [&] { return waiter->granted; });
    // Handed the gate: the caller holds it, even if cancelled or out of time right afterwards.
    if (end == WaitEnd::ready || waiter->granted) return;
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), waiter), waiters_.end());
    if (end == WaitEnd::stopped) throw CancellationError();
    throw TimedOut();
}

void AsyncSerialGate::signal() {
    {
        std::lock_guard lock(mutex_);
        if (waiters_.empty()) {
            busy_ = false;
            return;
        }
        waiters_.front()->granted = true;  // ownership passes straight on: busy stays true
        waiters_.pop_front();
    }
    cv_.notify_all();
}

bool AsyncSerialGate::isBusy() const {
    std::lock_guard lock(mutex_);
    return busy_;
}

std::size_t AsyncSerialGate::waitingCount() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

}  // namespace quillmere
