#pragma once

#include "Core/Cancellation.hpp"
#include "Core/Clock.hpp"
#include "Core/TaskPool.hpp"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <variant>

namespace quillmere {

namespace detail {

template <class T>
struct TaskState {
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    struct ForwardStop {
        std::stop_source target;
        void operator()() const { target.request_stop(); }
    };

    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::optional<Stored> value;
    std::exception_ptr error;
    std::stop_source stop;
    // Cancels this task when its parent is cancelled.
    std::optional<std::stop_callback<ForwardStop>> parentLink;

    void finish(std::optional<Stored> result, std::exception_ptr failure) {
        {
            std::lock_guard lock(mutex);
            value = std::move(result);
            error = std::move(failure);
            done = true;
        }
        cv.notify_all();
    }
};

[[noreturn]] void throwInvalidTask();

}  // namespace detail

// A unit of work running on the shared TaskPool, with its result. Copies share the same task.
// Cancellation is cooperative: cancel() requests a stop through the task's stop token; a task
// cancelled before it started does not run its body and reports CancellationError.
template <class T>
class Task {
public:
    using Value = T;

    // An empty handle; valid() is false.
    Task() = default;

    // Starts `body` (callable as `T(std::stop_token)` or `T()`) on the shared pool.
    template <class F>
    static Task run(F&& body) {
        return start(std::forward<F>(body), nullptr);
    }

    // The same, cancelled as well when `parent` is.
    template <class F>
    static Task runChild(const std::stop_token& parent, F&& body) {
        return start(std::forward<F>(body), &parent);
    }

    bool valid() const { return state_ != nullptr; }

    // Waits for the task; returns a copy of its value or rethrows what it threw.
    T get() const {
        wait();
        auto& s = checked();
        if (s.error) std::rethrow_exception(s.error);
        if constexpr (!std::is_void_v<T>) return *s.value;
    }

    // Waits for the task and moves its value out (for values that cannot be copied). Only one
    // holder may take; later get()/take() calls see a moved-from value.
    T take() {
        wait();
        auto& s = checked();
        if (s.error) std::rethrow_exception(s.error);
        if constexpr (!std::is_void_v<T>) return std::move(*s.value);
    }

    void wait() const {
        auto& s = checked();
        std::unique_lock lock(s.mutex);
        s.cv.wait(lock, [&] { return s.done; });
    }

    // True when the task finished within `seconds`.
    bool waitFor(double seconds) const {
        auto& s = checked();
        std::unique_lock lock(s.mutex);
        const auto limit = std::chrono::steady_clock::now() + Clock::seconds(seconds);
        return s.cv.wait_until(lock, limit, [&] { return s.done; });
    }

    bool isReady() const {
        auto& s = checked();
        std::lock_guard lock(s.mutex);
        return s.done;
    }

    void cancel() const { checked().stop.request_stop(); }
    bool isCancelled() const { return checked().stop.stop_requested(); }
    std::stop_token stopToken() const { return checked().stop.get_token(); }

    friend bool operator==(const Task& a, const Task& b) { return a.state_ == b.state_; }

private:
    using State = detail::TaskState<T>;

    explicit Task(std::shared_ptr<State> state) : state_(std::move(state)) {}

    State& checked() const {
        if (!state_) detail::throwInvalidTask();
        return *state_;
    }

    template <class F>
    static Task start(F&& body, const std::stop_token* parent) {
        using Fn = std::decay_t<F>;
        static_assert(std::is_invocable_v<Fn&, std::stop_token> || std::is_invocable_v<Fn&>,
                      "a task body takes a std::stop_token or nothing");
        auto state = std::make_shared<State>();
        if (parent) {
            if (parent->stop_requested()) {
                state->stop.request_stop();
            } else {
                state->parentLink.emplace(*parent, typename State::ForwardStop{state->stop});
            }
        }
        // The pool takes copyable work; the body may be move-only.
        auto fn = std::make_shared<Fn>(std::forward<F>(body));
        TaskPool::shared().submit([state, fn]() mutable {
            if (state->stop.stop_requested()) {
                fn.reset();
                state->finish(std::nullopt, std::make_exception_ptr(CancellationError()));
                return;
            }
            std::optional<typename State::Stored> result;
            std::exception_ptr error;
            try {
                if constexpr (std::is_invocable_v<Fn&, std::stop_token>) {
                    if constexpr (std::is_void_v<T>) {
                        (*fn)(state->stop.get_token());
                        result.emplace();
                    } else {
                        result.emplace((*fn)(state->stop.get_token()));
                    }
                } else {
                    if constexpr (std::is_void_v<T>) {
                        (*fn)();
                        result.emplace();
                    } else {
                        result.emplace((*fn)());
                    }
                }
            } catch (...) {
                error = std::current_exception();
            }
            // Release what the body captured before waiters wake.
            fn.reset();
            state->finish(std::move(result), std::move(error));
        });
        return Task(std::move(state));
    }

    std::shared_ptr<State> state_;
};

}  // namespace quillmere
