#include "Core/InlineStrand.hpp"

namespace quillmere {

void InlineStrand::enter() {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = nextTicket_++;
    turnChanged_.wait(lock, [&] { return serving_ == ticket; });
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

void InlineStrand::leave() {
    bool waiting = false;
    {
        std::lock_guard lock(mutex_);
        owner_.store(std::thread::id(), std::memory_order_relaxed);
        ++serving_;
        waiting = nextTicket_ != serving_;
    }
    if (waiting) turnChanged_.notify_all();
}

}  // namespace quillmere
