#pragma once

#include <atomic>
#include <memory>

namespace quillmere {

namespace detail {
// Shared between a repeating timer and its handle.
struct TimerControl {
    std::atomic<bool> cancelled{false};
    virtual ~TimerControl() = default;
    // Drops the timer's pending firing and its work from the queue that holds it.
    virtual void unschedule() {}
};
}  // namespace detail

// Owns a repeating timer: destroying the handle or calling cancel() stops it. Once cancel()
// returns the timer does not fire again, even if it was already due; only a firing already
// running on the queue's thread completes.
class TimerHandle {
public:
    TimerHandle() = default;
    explicit TimerHandle(std::shared_ptr<detail::TimerControl> control) : control_(std::move(control)) {}
    TimerHandle(TimerHandle&&) noexcept = default;
    TimerHandle& operator=(TimerHandle&& other) noexcept {
        if (this != &other) {
            cancel();
            control_ = std::move(other.control_);
        }
        return *this;
    }
    TimerHandle(const TimerHandle&) = delete;
    TimerHandle& operator=(const TimerHandle&) = delete;
    ~TimerHandle() { cancel(); }

    void cancel() {
        if (auto control = std::move(control_)) {
            control->cancelled.store(true);
            control->unschedule();
        }
    }
    bool isActive() const { return control_ && !control_->cancelled.load(); }
    // Lets the timer run for the life of its queue.
    void release() { control_.reset(); }

private:
    std::shared_ptr<detail::TimerControl> control_;
};

}  // namespace quillmere
