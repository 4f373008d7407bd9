#pragma once

#include "Core/BlockingCall.hpp"
#include "Core/TimerHandle.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <source_location>
#include <type_traits>

namespace quillmere {

class Clock;

// The main thread's work: in the application the Qt event loop runs it (through an installed
// dispatcher); in tests and headless modes it is a loop the owning thread drains or runs.
// Work runs in post order; delayed work and timers once due, by due time and then post order.
class MainQueue {
public:
    // How the application's event loop is asked to come back to this queue: `post` must run its
    // function soon on the main thread, `postAfter` after the given number of seconds.
    struct Dispatcher {
        std::function<void(std::function<void()>)> post;
        std::function<void(double, std::function<void()>)> postAfter;
    };

    // The process's main queue, owned by the thread that first asks for it; when that is a helper
    // thread, the process's first thread owns it instead.
    static MainQueue& shared();

    // A queue of its own (tests), owned by the constructing thread.
    explicit MainQueue(std::shared_ptr<Clock> clock = nullptr);
    ~MainQueue();
    MainQueue(const MainQueue&) = delete;
    MainQueue& operator=(const MainQueue&) = delete;

    // Makes the calling thread the main thread.
    void bindToCurrentThread();
    // True on the main thread, and on any thread while it drains this queue.
    bool isCurrent() const;

    // An error escaping the work is reported with where it was posted.
    bool post(std::function<void()> work, const std::source_location& postedAt = std::source_location::current());
    bool postAfter(double seconds, std::function<void()> work,
                   const std::source_location& postedAt = std::source_location::current());
    TimerHandle scheduleRepeating(double interval, std::function<void()> work,
                                  const std::source_location& postedAt = std::source_location::current());

    // Routes wake-ups into another event loop; an empty dispatcher returns to the built-in loop.
    // Work already pending is handed over at once.
    void installDispatcher(Dispatcher dispatcher);

    // Runs all ready work, including work posted meanwhile; returns how many items ran. A repeating
    // timer fires at most once per drain (one that fell due again waits for the next drain).
    std::size_t drain();

    // Runs work, waiting for posts and timers, until `predicate` holds or `timeoutSeconds` of real
    // time passed; returns the predicate's last value. A ManualClock does not move this timeout.
    bool runUntil(const std::function<bool()>& predicate, double timeoutSeconds);

    // Runs work until quit() is called.
    void run();
    void quit();

    // Runs `f` on the main queue and waits for it (inline when already there). From another
    // thread this only returns once the main thread drains the queue.
    template <class F>
    auto sync(F&& f) -> std::invoke_result_t<F&> {
        if (isCurrent()) return f();
        return detail::blockingCall([this](std::function<void()> work) { return post(std::move(work)); }, f,
                                    [] { throw std::runtime_error("The main queue no longer accepts work."); });
    }

    Clock& clock() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace quillmere
