#pragma once

#include "Core/Cancellation.hpp"
#include "Core/Task.hpp"

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace quillmere {

// One model load that every caller asking while it runs waits for. The load runs on the task
// pool and ends only by finishing, failing or being cancelled through `cancel()`; a waiter that
// gives up (its own stop token) leaves the load running. `onFinish` runs on the loading thread
// after the body has ended and before any waiter wakes, so the bookkeeping of a load (caching
// its value, clearing its slot) happens exactly once whoever waits and whoever gave up.
template <class T>
class SharedLoad {
public:
    using Body = std::function<T(std::stop_token)>;
    using OnFinish = std::function<void(const std::optional<T>& value, const std::exception_ptr& error)>;

    static std::shared_ptr<SharedLoad> start(Body body, OnFinish onFinish) {
        auto load = std::shared_ptr<SharedLoad>(new SharedLoad());
        Task<void>::run([load, body = std::move(body), onFinish = std::move(onFinish)] {
            std::optional<T> value;
            std::exception_ptr error;
            try {
                checkCancellation(load->stop_.get_token());
                value.emplace(body(load->stop_.get_token()));
            } catch (...) {
                error = std::current_exception();
            }
            if (onFinish) onFinish(value, error);
            {
                std::lock_guard lock(load->mutex_);
                load->value_ = std::move(value);
                load->error_ = error;
                load->done_ = true;
            }
            load->cv_.notify_all();
        });
        return load;
    }

    // The load's value or its error; CancellationError when `stop` is requested first.
    T wait(const std::stop_token& stop = {}) const {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, stop, [this] { return done_; });
        if (!done_) throw CancellationError();
        if (error_) std::rethrow_exception(error_);
        return *value_;
    }

    // Waits for the end whatever it is, ignoring its outcome.
    void join() const {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return done_; });
    }

    void cancel() { stop_.request_stop(); }
    bool isCancelled() const { return stop_.stop_requested(); }
    bool isDone() const {
        std::lock_guard lock(mutex_);
        return done_;
    }

private:
    SharedLoad() = default;

    mutable std::mutex mutex_;
    mutable std::condition_variable_any cv_;
    bool done_ = false;
    std::optional<T> value_;
    std::exception_ptr error_;
    std::stop_source stop_;
};

}  // namespace quillmere
