#pragma once

#include "Core/Cancellation.hpp"
#include "Core/Clock.hpp"
#include "Core/Task.hpp"
#include "Utilities/DeadlineWait.hpp"

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <variant>

namespace quillmere {

// A limit on waiting ran out. Callers tell it from other failures by its type.
class AsyncTimeoutError : public std::runtime_error {
public:
    AsyncTimeoutError() : std::runtime_error("Operation timed out") {}
};

// A one-shot cell that settles one waiting caller with the first of several racing outcomes
// (a value or an error); every later outcome is dropped. Producers may resume from any thread.
template <class T>
class FirstResult {
public:
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    struct Outcome {
        std::optional<Stored> value;
        std::exception_ptr error;
    };
    using Continuation = std::function<void(Outcome)>;

    // The first call wins; later calls do nothing. Returns whether this call settled the cell.
    bool resume(Outcome outcome) {
        Continuation waiter;
        {
            std::lock_guard lock(mutex_);
            if (settled_) return false;
            settled_ = true;
            if (!continuation_) {
                pending_ = std::move(outcome);
                cv_.notify_all();
                return true;
            }
            waiter = std::move(continuation_);
            continuation_ = nullptr;
        }
        waiter(std::move(outcome));  // never under the lock
        return true;
    }
    bool resumeValue(Stored value) { return resume(Outcome{std::move(value), nullptr}); }
    bool resumeError(std::exception_ptr error) { return resume(Outcome{std::nullopt, std::move(error)}); }

    // Hands over the waiting side once: called at once when an outcome is already there.
    void attach(Continuation waiter) {
        std::optional<Outcome> ready;
        {
            std::lock_guard lock(mutex_);
            if (pending_) {
                ready = pending_;
            } else {
                continuation_ = std::move(waiter);
                return;
            }
        }
        waiter(std::move(*ready));
    }

    // Blocks the calling thread until settled, then returns the value or rethrows the error.
    // With a deadline, settles the cell with AsyncTimeoutError when it passes first; with a stop
    // token, with CancellationError when the caller is cancelled first.
    T get(const std::stop_token& stop = {}, std::optional<Clock::TimePoint> deadline = std::nullopt,
          Clock* clock = nullptr) {
        std::shared_ptr<Clock> steady;
        if (!clock) {
            steady = Clock::steady();
            clock = steady.get();
        }
        std::unique_lock lock(mutex_);
        const WaitEnd end = waitWithDeadline(cv_, lock, *clock, deadline, stop, [&] { return pending_.has_value(); });
        lock.unlock();
        if (end == WaitEnd::deadline) resumeError(std::make_exception_ptr(AsyncTimeoutError()));
        if (end == WaitEnd::stopped) resumeError(std::make_exception_ptr(CancellationError()));
        lock.lock();
        Outcome outcome = *pending_;
        lock.unlock();
        if (outcome.error) std::rethrow_exception(outcome.error);
        if constexpr (!std::is_void_v<T>) return std::move(*outcome.value);
    }

private:
    std::mutex mutex_;
    std::condition_variable_any cv_;
    bool settled_ = false;
    std::optional<Outcome> pending_;
    Continuation continuation_;
};

namespace detail {
inline Clock& clockOr(const std::shared_ptr<Clock>& clock) {
    static const std::shared_ptr<Clock> steady = Clock::steady();
    return clock ? *clock : *steady;
}
}  // namespace detail

// Waits for a running task's value, but at most `timeoutSeconds`. Throws the task's error,
// AsyncTimeoutError when the limit passes first, or CancellationError when `stop` is triggered
// first. Never cancels the awaited task: it runs on after a time-out.
template <class T>
T awaitValue(const Task<T>& task, double timeoutSeconds, const std::stop_token& stop = {},
             std::shared_ptr<Clock> clock = nullptr) {
    auto cell = std::make_shared<FirstResult<T>>();
    Clock& c = detail::clockOr(clock);
    const auto deadline = c.now() + Clock::seconds(timeoutSeconds > 0 ? timeoutSeconds : 0);
    // The watcher cannot be interrupted while the task runs; it offers the outcome when the task
    // ends, which the cell drops if it was settled before.
    Task<void>::run([task, cell] {
        try {
            if constexpr (std::is_void_v<T>) {
                task.get();
                cell->resumeValue(std::monostate{});
            } else {
                cell->resumeValue(task.get());
            }
        } catch (...) {
            cell->resumeError(std::current_exception());
        }
    });
    return cell->get(stop, deadline, &c);
}

// Runs `operation` (given a stop token) with a limit. When the limit passes first the
// operation is cancelled and AsyncTimeoutError thrown — but only after the operation has
// actually stopped, so an operation that ignores cancellation delays the error until it ends.
// A cancelled caller cancels the operation too, waits for it and throws CancellationError.
template <class F>
auto withTimeout(double seconds, F&& operation, const std::stop_token& stop = {},
                 std::shared_ptr<Clock> clock = nullptr) -> std::invoke_result_t<F&, std::stop_token> {
    using T = std::invoke_result_t<F&, std::stop_token>;
    auto task = Task<T>::runChild(stop, std::forward<F>(operation));
    try {
        return awaitValue(task, seconds, stop, std::move(clock));
    } catch (const AsyncTimeoutError&) {
        task.cancel();
        task.wait();
        throw;
    } catch (const CancellationError&) {
        task.cancel();
        task.wait();
        throw;
    }
}

// Runs `operation` as independent work and waits at most `seconds` for it. On a time-out the
// operation is left running; `onOrphaned`, when given, is called once it has ended.
template <class F>
auto awaitDeadline(double seconds, F&& operation, std::function<void()> onOrphaned = nullptr,
                   const std::stop_token& stop = {}, std::shared_ptr<Clock> clock = nullptr)
    -> std::invoke_result_t<F&, std::stop_token> {
    using T = std::invoke_result_t<F&, std::stop_token>;
    auto task = Task<T>::run(std::forward<F>(operation));
    try {
        return awaitValue(task, seconds, stop, std::move(clock));
    } catch (const AsyncTimeoutError&) {
        if (onOrphaned) {
            Task<void>::run([task, onOrphaned = std::move(onOrphaned)] {
                task.wait();
                onOrphaned();
            });
        }
        throw;
    }
}

}  // namespace quillmere
