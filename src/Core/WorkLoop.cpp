#include "Core/WorkLoop.hpp"

#include <algorithm>

namespace quillmere::detail {

struct WorkLoop::LoopTimer final : TimerControl {
    std::weak_ptr<WorkLoop> loop;
    Clock::Duration interval{};
    std::shared_ptr<Work> work;
    std::source_location postedAt;
    // Guarded by the loop's mutex.
    std::optional<Key> key;
    // The pass in which the timer's work last ran.
    std::atomic<std::uint64_t> ranInPass{0};

    void unschedule() override {
        if (auto owner = loop.lock()) owner->unschedule(*this);
    }
};

std::shared_ptr<WorkLoop> WorkLoop::create(std::shared_ptr<Clock> clock) {
    if (!clock) clock = Clock::steady();
    std::shared_ptr<WorkLoop> loop(new WorkLoop(std::move(clock)));
    loop->wakerId_ = loop->clock_->addWaker([weak = std::weak_ptr<WorkLoop>(loop)] {
        if (auto strong = weak.lock()) strong->wake();
    });
    return loop;
}

WorkLoop::WorkLoop(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

WorkLoop::~WorkLoop() { clock_->removeWaker(wakerId_); }

bool WorkLoop::post(Work work, const std::source_location& postedAt) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        // Work that fell due before this post goes ahead of it.
        moveDueLocked(clock_->now(), true);
        immediate_.push_back(Item{std::move(work), postedAt});
        if (waiters_ == 0) return true;
    }
    cv_.notify_all();
    return true;
}

bool WorkLoop::postAfter(double seconds, Work work, const std::source_location& postedAt) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        const Key key{clock_->now() + Clock::seconds(seconds), sequence_++};
        delayed_.emplace(key, Delayed{Item{std::move(work), postedAt}, nullptr});
    }
    cv_.notify_all();
    return true;
}

TimerHandle WorkLoop::scheduleRepeating(double interval, Work work, const std::source_location& postedAt) {
    auto timer = std::make_shared<LoopTimer>();
    timer->postedAt = postedAt;
    timer->loop = weak_from_this();
    // A zero interval would spin; the shortest period is a tenth of a millisecond.
    timer->interval = std::max(Clock::seconds(interval), Clock::Duration(std::chrono::microseconds(100)));
    timer->work = std::make_shared<Work>(std::move(work));
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            timer->cancelled.store(true);
            return TimerHandle(timer);
        }
        const Key key{clock_->now() + timer->interval, sequence_++};
        timer->key = key;
        delayed_.emplace(key, Delayed{{}, timer});
    }
    cv_.notify_all();
    return TimerHandle(timer);
}

void WorkLoop::unschedule(LoopTimer& timer) {
    std::optional<decltype(delayed_)::node_type> node;
    {
        std::lock_guard lock(mutex_);
        if (timer.key) {
            node = delayed_.extract(*timer.key);
            timer.key.reset();
        }
    }
    // `node` (and whatever the timer captured) is destroyed here, outside the lock.
}

void WorkLoop::beginPass() {
    std::lock_guard lock(mutex_);
    pass_.fetch_add(1);
}

void WorkLoop::moveDueLocked(TimePoint now, bool limitTimers) {
    auto it = delayed_.begin();
    while (it != delayed_.end() && it->first.due <= now) {
        const auto current = it++;
        const auto* pending = current->second.timer.get();
        if (limitTimers && pending && !pending->cancelled.load() && pass_.load() != 0 &&
            pending->ranInPass.load() == pass_.load()) {
            continue;  // stays due; the next pass fires it
        }
        auto node = delayed_.extract(current);
        Delayed& entry = node.mapped();
        if (!entry.timer) {
            immediate_.push_back(std::move(entry.item));
            continue;
        }
        auto timer = entry.timer;
        timer->key.reset();
        if (timer->cancelled.load()) continue;
        // Next firing keeps the timer's phase; firings missed while late collapse into this one.
        const Key fired = node.key();
        const auto behind = now - fired.due;
        const auto periods = behind / timer->interval + 1;
        const Key next{fired.due + periods * timer->interval, sequence_++};
        timer->key = next;
        node.key() = next;
        delayed_.insert(std::move(node));
        immediate_.push_back(Item{[this, timer, work = timer->work] {
                                      if (timer->cancelled.load()) return;
                                      // Only the loop's owner runs its work, so the loop is alive here.
                                      timer->ranInPass.store(pass_.load());
                                      (*work)();
                                  },
                                  timer->postedAt});
    }
}

WorkLoop::Item WorkLoop::tryTake() {
    std::lock_guard lock(mutex_);
    moveDueLocked(clock_->now(), true);
    if (immediate_.empty()) return {};
    Item item = std::move(immediate_.front());
    immediate_.pop_front();
    return item;
}

WorkLoop::WaitResult WorkLoop::wait(std::optional<std::chrono::steady_clock::time_point> realDeadline,
                                    const std::function<bool()>& interrupted) {
    std::unique_lock lock(mutex_);
    for (;;) {
        // Waiting means the pass is over: every due timer may fire again.
        moveDueLocked(clock_->now(), false);
        if (!immediate_.empty()) return WaitResult::ready;
        if (closed_) return WaitResult::closed;
        if (interrupted && interrupted()) return WaitResult::interrupted;
        auto until = realDeadline;
        if (!delayed_.empty()) {
            if (auto steadyDue = clock_->toSteady(delayed_.begin()->first.due)) {
                if (!until || *steadyDue < *until) until = steadyDue;
            }
        }
        ++waiters_;
        if (until) {
            cv_.wait_until(lock, *until);
            --waiters_;
            if (realDeadline && std::chrono::steady_clock::now() >= *realDeadline) {
                moveDueLocked(clock_->now(), false);
                if (!immediate_.empty()) return WaitResult::ready;
                return WaitResult::timedOut;
            }
        } else {
            cv_.wait(lock);
            --waiters_;
        }
    }
}

void WorkLoop::wake() {
    { std::lock_guard lock(mutex_); }
    cv_.notify_all();
}

void WorkLoop::close() {
    std::map<Key, Delayed> dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(delayed_);
        for (auto& [key, entry] : dropped) {
            if (entry.timer) entry.timer->key.reset();
        }
    }
    cv_.notify_all();
    // Dropped work is destroyed here, outside the lock: its captures may post to this loop.
}

bool WorkLoop::isClosed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

std::optional<WorkLoop::TimePoint> WorkLoop::nextDue() const {
    std::lock_guard lock(mutex_);
    if (delayed_.empty()) return std::nullopt;
    return delayed_.begin()->first.due;
}

}  // namespace quillmere::detail
