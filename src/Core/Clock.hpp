#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace quillmere {

// The time source behind queue timers and delayed work. The real clock is the steady clock;
// tests hand a ManualClock to the queues so timing-dependent code runs without waiting.
class Clock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;
    using WakerId = std::uint64_t;

    virtual ~Clock() = default;

    virtual TimePoint now() const = 0;

    // The steady-clock moment a waiter can sleep until to reach `point`, or nullopt when this
    // clock does not follow real time (then waiters sleep until a waker tells them it moved).
    virtual std::optional<TimePoint> toSteady(TimePoint point) const = 0;

    // Called after the clock jumps. The real clock never jumps, so its wakers never run.
    virtual WakerId addWaker(std::function<void()> waker);
    virtual void removeWaker(WakerId id);

    // The process-wide real clock.
    static std::shared_ptr<Clock> steady();

    static Duration seconds(double value);
};

class SteadyClock final : public Clock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    std::optional<TimePoint> toSteady(TimePoint point) const override { return point; }
};

// A clock that only moves when told to. `advance` wakes every queue waiting on it, which then
// runs whatever became due.
class ManualClock final : public Clock {
public:
    ManualClock();

    TimePoint now() const override;
    std::optional<TimePoint> toSteady(TimePoint) const override { return std::nullopt; }
    WakerId addWaker(std::function<void()> waker) override;
    void removeWaker(WakerId id) override;

    void advance(double seconds);
    void advance(Duration by);

private:
    mutable std::mutex mutex_;
    TimePoint now_;
    WakerId nextWaker_ = 1;
    std::vector<std::pair<WakerId, std::shared_ptr<std::function<void()>>>> wakers_;
};

}  // namespace quillmere
