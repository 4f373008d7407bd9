#pragma once

#include "Core/Clock.hpp"
#include "Core/TimerHandle.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>

namespace quillmere::detail {

// The pending work of one queue: immediate work in post order, delayed work and repeating
// timers by due time and then by post order, all on one clock. One consumer takes work out;
// SerialQueue runs it on its thread, MainQueue on the main thread.
class WorkLoop : public std::enable_shared_from_this<WorkLoop> {
public:
    using Work = std::function<void()>;
    using TimePoint = Clock::TimePoint;
    // Work with the place it was posted from, which an error escaping it reports.
    struct Item {
        Work work;
        std::source_location postedAt;
        explicit operator bool() const { return static_cast<bool>(work); }
    };

    enum class WaitResult { ready, closed, interrupted, timedOut };

    static std::shared_ptr<WorkLoop> create(std::shared_ptr<Clock> clock);
    ~WorkLoop();
    WorkLoop(const WorkLoop&) = delete;
    WorkLoop& operator=(const WorkLoop&) = delete;

    // False once closed (the work is dropped).
    bool post(Work work, const std::source_location& postedAt);
    bool postAfter(double seconds, Work work, const std::source_location& postedAt);
    TimerHandle scheduleRepeating(double interval, Work work, const std::source_location& postedAt);

    // The next runnable work (moving everything now due into line), or an empty item.
    Item tryTake();

    // Blocks until work is runnable, the loop is closed with nothing left to run, `interrupted`
    // returns true (checked after every wake-up) or the real-time deadline passes.
    WaitResult wait(std::optional<std::chrono::steady_clock::time_point> realDeadline,
                    const std::function<bool()>& interrupted);

    // Wakes a waiter so it re-checks its interruption condition.
    void wake();

    // Starts a pass of tryTake calls in which each repeating timer fires at most once, so a timer
    // whose work outlasts its period cannot keep one pass going. Without passes (the default) a
    // timer fires whenever it is due.
    void beginPass();

    // Stops accepting work and drops delayed work and timers; immediate work stays runnable.
    void close();
    bool isClosed() const;

    // When the earliest delayed work or timer is due, if any.
    std::optional<TimePoint> nextDue() const;

    Clock& clock() const { return *clock_; }

private:
    struct LoopTimer;
    struct Key {
        TimePoint due;
        std::uint64_t sequence;
        bool operator<(const Key& other) const {
            return due != other.due ? due < other.due : sequence < other.sequence;
        }
    };
    struct Delayed {
        Item item;                         // one-shot work
        std::shared_ptr<LoopTimer> timer;  // or a repeating timer
    };

    explicit WorkLoop(std::shared_ptr<Clock> clock);
    // `limitTimers`: skip timers that already fired in the current pass.
    void moveDueLocked(TimePoint now, bool limitTimers);
    void unschedule(LoopTimer& timer);

    std::shared_ptr<Clock> clock_;
    Clock::WakerId wakerId_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Item> immediate_;
    std::map<Key, Delayed> delayed_;
    std::uint64_t sequence_ = 0;
    std::atomic<std::uint64_t> pass_{0};
    std::size_t waiters_ = 0;
    bool closed_ = false;
};

}  // namespace quillmere::detail
