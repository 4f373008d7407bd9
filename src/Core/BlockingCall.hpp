#pragma once

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace quillmere::detail {

// Hands `f` to `post` (which runs it on another thread) and blocks until it ran; returns its
// value or rethrows its exception. `onRefused` runs (and should throw) when `post` does not
// accept the work.
template <class Post, class F, class Refused>
auto blockingCall(Post&& post, F& f, Refused&& onRefused) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    struct Result {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        // The queue dropped the work without running it (it was destroyed with work pending).
        bool dropped = false;
        std::exception_ptr error;
        std::optional<std::conditional_t<std::is_void_v<R>, char, R>> value;
    };
    // Wakes the caller when every copy of the work is destroyed without having run, so a queue
    // that goes away with the call pending fails it instead of leaving the caller blocked forever.
    struct DropGuard {
        std::shared_ptr<Result> result;
        bool ran = false;
        ~DropGuard() {
            if (ran) return;
            {
                std::lock_guard lock(result->mutex);
                if (result->done) return;
                result->dropped = true;
                result->done = true;
            }
            result->cv.notify_all();
        }
    };
    auto result = std::make_shared<Result>();
    auto guard = std::make_shared<DropGuard>();
    guard->result = result;
    auto* body = &f;
    const bool posted = post([result, guard, body] {
        guard->ran = true;
        std::exception_ptr error;
        try {
            if constexpr (std::is_void_v<R>) {
                (*body)();
            } else {
                result->value.emplace((*body)());
            }
        } catch (...) {
            error = std::current_exception();
        }
        {
            std::lock_guard lock(result->mutex);
            result->error = error;
            result->done = true;
        }
        result->cv.notify_all();
    });
    guard.reset();
    if (!posted) onRefused();
    {
        std::unique_lock lock(result->mutex);
        result->cv.wait(lock, [&] { return result->done; });
    }
    if (result->dropped) {
        onRefused();
        throw std::runtime_error("The queue dropped the work without running it.");
    }
    if (result->error) std::rethrow_exception(result->error);
    if constexpr (!std::is_void_v<R>) return std::move(*result->value);
}

}  // namespace quillmere::detail
