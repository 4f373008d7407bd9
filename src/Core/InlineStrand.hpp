#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

namespace quillmere {

// A serial executor for an object whose every operation blocks its caller anyway (the streaming
// recognition worker): a section runs on the calling thread once every section that asked before
// it has finished. Sections never overlap, run in the order they were asked for, and one asked
// from inside a section runs at once. A SerialQueue would hand each section to its own thread,
// costing two thread wake-ups for work that is mostly shorter than one.
class InlineStrand {
public:
    InlineStrand() = default;
    InlineStrand(const InlineStrand&) = delete;
    InlineStrand& operator=(const InlineStrand&) = delete;

    // Runs `work` as a section and returns its value or rethrows its exception.
    template <class F>
    auto sync(F&& work) {
        if (isCurrent()) return work();
        const Turn turn(*this);
        return work();
    }

    // True while the calling thread runs a section.
    bool isCurrent() const { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

private:
    struct Turn {
        explicit Turn(InlineStrand& strand) : strand(strand) { strand.enter(); }
        ~Turn() { strand.leave(); }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        InlineStrand& strand;
    };
    void enter();
    void leave();

    std::mutex mutex_;
    std::condition_variable turnChanged_;
    std::uint64_t nextTicket_ = 0;  // guarded by mutex_
    std::uint64_t serving_ = 0;     // guarded by mutex_
    std::atomic<std::thread::id> owner_;
};

}  // namespace quillmere
