#pragma once

#include "Core/BlockingCall.hpp"
#include "Core/TimerHandle.hpp"

#include <functional>
#include <memory>
#include <source_location>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace quillmere {

class Clock;

// Thrown by SerialQueue::sync when the queue no longer accepts work.
class QueueShutDownError : public std::runtime_error {
public:
    explicit QueueShutDownError(const std::string& label);
};

// A private sequence of work on one thread (an actor's executor). Work runs one item at a time in
// post order; delayed work and timers run once due, by due time and then by post order.
// Exceptions escaping posted work go to the uncaught-work handler (Core/WorkErrors.hpp) and the
// queue keeps running.
class SerialQueue {
public:
    explicit SerialQueue(std::string label, std::shared_ptr<Clock> clock = nullptr);
    ~SerialQueue();  // shutdown()
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const;

    // False when the queue was shut down (the work is dropped). An error escaping the work is
    // reported with where it was posted.
    bool post(std::function<void()> work, const std::source_location& postedAt = std::source_location::current());
    bool postAfter(double seconds, std::function<void()> work,
                   const std::source_location& postedAt = std::source_location::current());

    // Fires every `interval` seconds until the handle is cancelled or destroyed.
    TimerHandle scheduleRepeating(double interval, std::function<void()> work,
                                  const std::source_location& postedAt = std::source_location::current());

    // Runs `f` on the queue and waits for it; returns its value or rethrows its exception.
    // Runs inline when called from the queue itself. Throws QueueShutDownError after shutdown.
    template <class F>
    auto sync(F&& f) -> std::invoke_result_t<F&>;

    // True while the calling thread runs this queue's work.
    bool isCurrent() const;

    // Stops accepting work, drops delayed work and timers, lets already queued immediate work
    // finish and joins the thread: no work runs after it returns. Called from the queue's own
    // work, it returns at once and the queue winds down after the current item.
    void shutdown();

    Clock& clock() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

template <class F>
auto SerialQueue::sync(F&& f) -> std::invoke_result_t<F&> {
    if (isCurrent()) return f();
    // Whatever the work throws goes back to the caller, so its posting place never needs telling.
    return detail::blockingCall([this](std::function<void()> work) { return post(std::move(work)); }, f,
                                [this] { throw QueueShutDownError(label()); });
}

}  // namespace quillmere
