#include "Utilities/DeadlineWait.hpp"

#include <memory>

namespace quillmere {

WaitEnd waitWithDeadline(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, Clock& clock,
                         std::optional<Clock::TimePoint> deadline, const std::stop_token& stop,
                         const std::function<bool()>& ready) {
    // A clock that does not follow real time tells us when it moves. A waker may still be
    // running after it was removed, so it reaches the wait only through a guard that the wait
    // switches off before it returns.
    struct Guard {
        std::mutex mutex;
        bool alive = true;
        std::mutex* target = nullptr;
        std::condition_variable_any* cv = nullptr;
    };
    auto guard = std::make_shared<Guard>();
    guard->target = lock.mutex();
    guard->cv = &cv;
    const auto waker = clock.addWaker([guard] {
        std::lock_guard g(guard->mutex);
        if (!guard->alive) return;
        { std::lock_guard target(*guard->target); }
        guard->cv->notify_all();
    });
    struct RemoveWaker {
        Clock& clock;
        Clock::WakerId id;
        std::unique_lock<std::mutex>& lock;
        std::shared_ptr<Guard> guard;
        ~RemoveWaker() {
            // Unlocked here: a running waker takes the guard and then our mutex.
            lock.unlock();
            {
                std::lock_guard g(guard->mutex);
                guard->alive = false;
            }
            clock.removeWaker(id);
            lock.lock();
        }
    } removeWaker{clock, waker, lock, guard};

    for (;;) {
        // Read once, before the deadline test: a move of a manual clock after this read is seen by
        // the wait below, so it can never slip in between the test and the sleep.
        const auto before = clock.now();
        if (ready()) return WaitEnd::ready;
        if (stop.stop_requested()) return WaitEnd::stopped;
        if (deadline && before >= *deadline) return WaitEnd::deadline;
        const auto steady = deadline ? clock.toSteady(*deadline) : std::nullopt;
        if (steady) {
            cv.wait_until(lock, stop, *steady, [&] { return ready(); });
        } else if (deadline) {
            // Manual clock: sleep until a waker or a notify; re-check everything after.
            cv.wait(lock, stop, [&] { return ready() || clock.now() != before; });
        } else {
            cv.wait(lock, stop, [&] { return ready(); });
        }
    }
}

}  // namespace quillmere
