#include "Utilities/DeadlineWait.hpp"

namespace quillmere {

WaitEnd waitWithDeadline(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, Clock& clock,
                         std::optional<Clock::TimePoint> deadline, const std::stop_token& stop,
                         const std::function<bool()>& ready) {
    // A clock that does not follow real time tells us when it moves.
    std::mutex* mutex = lock.mutex();
    const auto waker = clock.addWaker([mutex, &cv] {
        { std::lock_guard guard(*mutex); }
        cv.notify_all();
    });
    struct RemoveWaker {
        Clock& clock;
        Clock::WakerId id;
        std::unique_lock<std::mutex>& lock;
        ~RemoveWaker() {
            // Removing may wait for a running waker, which takes our mutex: do it unlocked.
            lock.unlock();
            clock.removeWaker(id);
            lock.lock();
        }
    } removeWaker{clock, waker, lock};

    for (;;) {
        if (ready()) return WaitEnd::ready;
        if (stop.stop_requested()) return WaitEnd::stopped;
        if (deadline && clock.now() >= *deadline) return WaitEnd::deadline;
        const auto steady = deadline ? clock.toSteady(*deadline) : std::nullopt;
        if (steady) {
            cv.wait_until(lock, stop, *steady, [&] { return ready(); });
        } else if (deadline) {
            // Manual clock: sleep until a waker or a notify; re-check everything after.
            const auto before = clock.now();
            cv.wait(lock, stop, [&] { return ready() || clock.now() != before; });
        } else {
            cv.wait(lock, stop, [&] { return ready(); });
        }
    }
}

}  // namespace quillmere
