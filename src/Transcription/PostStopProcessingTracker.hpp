#pragma once

#include <atomic>

namespace quillmere {

// How many finished meetings are still being processed after their stop (refinement, summaries).
// The meeting recorder counts them; background model work waits while any runs. It lives here,
// below the meeting recorder, so that the models manager can read it.
class PostStopProcessingTracker {
public:
    static int activeCount() { return count().load(); }
    static void begin() { ++count(); }
    // Never below zero.
    static void end() {
        int current = count().load();
        while (current > 0 && !count().compare_exchange_weak(current, current - 1)) {}
    }

private:
    static std::atomic<int>& count() {
        static std::atomic<int> value{0};
        return value;
    }
};

}  // namespace quillmere
