#pragma once

#include "Core/Task.hpp"
#include "Utilities/TimeLimits.hpp"

#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

namespace quillmere {

// Child tasks of one step of the post-stop work. They are cancelled with their parent; awaiting one
// ends early when the parent is cancelled; and when any wait fails (the child's error, the parent's
// cancellation) every child is cancelled and waited for before the error goes on, so no child ever
// outlives the group or the data it reads.
class ChildTaskGroup {
public:
    explicit ChildTaskGroup(std::stop_token parent) : parent_(std::move(parent)), link_(parent_, Forward{&source_}) {}
    ~ChildTaskGroup() { cancelAndJoin(); }
    ChildTaskGroup(const ChildTaskGroup&) = delete;
    ChildTaskGroup& operator=(const ChildTaskGroup&) = delete;

    template <class T, class F>
    Task<T> start(F&& body) {
        auto task = Task<T>::runChild(source_.get_token(), std::forward<F>(body));
        std::lock_guard lock(mutex_);
        joins_.push_back([task] { task.wait(); });
        return task;
    }

    // The child's value; its error, or CancellationError when the parent is cancelled first, after
    // every child has been cancelled and has ended.
    template <class T>
    T await(const Task<T>& task) {
        try {
            return awaitValue(task, kNoLimit, parent_);
        } catch (...) {
            cancelAndJoin();
            throw;
        }
    }

    void cancelAndJoin() {
        source_.request_stop();
        std::vector<std::function<void()>> joins;
        {
            std::lock_guard lock(mutex_);
            joins.swap(joins_);
        }
        for (auto& join : joins) join();
    }

private:
    // The whole operation carries the time limit; a group's waits end with it through the parent.
    static constexpr double kNoLimit = 1.0e9;

    struct Forward {
        std::stop_source* target;
        void operator()() const { target->request_stop(); }
    };

    std::stop_token parent_;
    std::stop_source source_;
    std::stop_callback<Forward> link_;
    std::mutex mutex_;
    std::vector<std::function<void()>> joins_;
};

}  // namespace quillmere
