#pragma once

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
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
        std::exception_ptr error;
        std::optional<std::conditional_t<std::is_void_v<R>, char, R>> value;
    };
    auto result = std::make_shared<Result>();
    auto* body = &f;
    const bool posted = post([result, body] {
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
    if (!posted) onRefused();
    std::unique_lock lock(result->mutex);
    result->cv.wait(lock, [&] { return result->done; });
    if (result->error) std::rethrow_exception(result->error);
    if constexpr (!std::is_void_v<R>) return std::move(*result->value);
}

} // namespace quillmere::detail
