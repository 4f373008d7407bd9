#include "Utilities/Signposts.hpp"

#include <atomic>
#include <mutex>

namespace quillmere::Signposts {

namespace {
std::mutex& sinkMutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<Sink>& sinkSlot() {
    static std::shared_ptr<Sink> sink;
    return sink;
}
std::atomic<bool> enabled{false};

std::shared_ptr<Sink> currentSink() {
    if (!enabled.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard lock(sinkMutex());
    return sinkSlot();
}
}  // namespace

void setSink(std::shared_ptr<Sink> sink) {
    std::lock_guard lock(sinkMutex());
    enabled = static_cast<bool>(sink);
    sinkSlot() = std::move(sink);
}

bool isEnabled() { return enabled.load(std::memory_order_acquire); }

Interval::Interval(std::string name) : name_(std::move(name)), sink_(currentSink()) {
    if (sink_) {
        start_ = std::chrono::steady_clock::now();
        sink_->intervalBegan(name_);
    }
}

Interval::~Interval() { end(); }

void Interval::end() {
    if (!sink_) return;
    auto sink = std::move(sink_);
    sink_.reset();
    sink->intervalEnded(name_, std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
}

}  // namespace quillmere::Signposts
