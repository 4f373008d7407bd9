#include "Core/Clock.hpp"

#include <algorithm>

namespace quillmere {

Clock::WakerId Clock::addWaker(std::function<void()>) { return 0; }

void Clock::removeWaker(WakerId) {}

std::shared_ptr<Clock> Clock::steady() {
    static const std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
    return clock;
}

Clock::Duration Clock::seconds(double value) {
    if (!(value > 0)) return Duration::zero();
    // Far-future delays saturate at a century instead of overflowing the tick count.
    constexpr double limit = 100.0 * 365 * 24 * 60 * 60;
    if (value > limit) value = limit;
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(value));
}

ManualClock::ManualClock() : now_(TimePoint{} + std::chrono::hours(1)) {}

Clock::TimePoint ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

Clock::WakerId ManualClock::addWaker(std::function<void()> waker) {
    std::lock_guard lock(mutex_);
    const WakerId id = nextWaker_++;
    wakers_.emplace_back(id, std::make_shared<std::function<void()>>(std::move(waker)));
    return id;
}

void ManualClock::removeWaker(WakerId id) {
    std::lock_guard lock(mutex_);
    std::erase_if(wakers_, [id](const auto& entry) { return entry.first == id; });
}

void ManualClock::advance(double seconds) { advance(Clock::seconds(seconds)); }

void ManualClock::advance(Duration by) {
    std::vector<std::shared_ptr<std::function<void()>>> toWake;
    {
        std::lock_guard lock(mutex_);
        if (by > Duration::zero()) now_ += by;
        toWake.reserve(wakers_.size());
        for (auto& entry : wakers_) toWake.push_back(entry.second);
    }
    // Wakers take their queue's lock; never call them while holding ours.
    for (auto& waker : toWake) (*waker)();
}

}  // namespace quillmere
