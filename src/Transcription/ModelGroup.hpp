#pragma once

#include "Transcription/SharedLoad.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace quillmere {

// One group of models the manager loads once: the value once loaded, and the load in flight.
// Guarded by the manager's mutex.
template <class T>
struct ModelGroup {
    std::optional<T> cached;
    std::shared_ptr<SharedLoad<T>> loading;
    // Tells the load in flight from one a re-download abandoned: only the current one may touch
    // the group when it ends.
    std::uint64_t generation = 0;

    // Forgets the value and cancels the load in flight (a re-download); returns that load.
    std::shared_ptr<SharedLoad<T>> discard() {
        auto abandoned = std::exchange(loading, nullptr);
        if (abandoned) abandoned->cancel();
        ++generation;
        cached.reset();
        return abandoned;
    }
};

// How one call of a group's getter went.
enum class GroupRole { cached, joined, created };

// What a new load of a group runs, and what it does when it ends (with its outcome and whether
// it was still the group's current load).
template <class T>
struct GroupLoadPlan {
    std::function<T(std::stop_token)> body;
    std::function<void(const std::optional<T>&, const std::exception_ptr&, bool current)> onFinish;

    // The load of an owner that is going away: it ends at once, cancelled.
    static GroupLoadPlan cancelled() {
        return {[](std::stop_token) -> T { throw CancellationError(); }, nullptr};
    }
};

// The group's value: the cached one, the one of the load in flight (joined), or that of a new
// load planned by `plan` (called under the lock, only when a load must start). When the load
// ends, and before its waiters wake, the group takes its value and forgets the load (if it is
// still the group's current load), then the plan's `onFinish` runs. `onRole` runs outside the
// lock once the role is known. A caller whose `stop` is requested stops waiting with
// CancellationError and leaves the load running.
template <class T>
T loadModelGroup(std::mutex& mutex, ModelGroup<T>& group, const std::function<GroupLoadPlan<T>()>& plan,
                 const std::function<void(GroupRole)>& onRole, const std::stop_token& stop) {
    std::shared_ptr<SharedLoad<T>> load;
    std::optional<T> cached;
    GroupRole role = GroupRole::created;
    {
        std::lock_guard lock(mutex);
        if (group.cached) {
            role = GroupRole::cached;
            cached = group.cached;
        } else if (group.loading) {
            role = GroupRole::joined;
            load = group.loading;
        } else {
            const std::uint64_t generation = ++group.generation;
            auto planned = plan();
            load = SharedLoad<T>::start(std::move(planned.body),
                                        [&mutex, &group, generation, onFinish = std::move(planned.onFinish)](
                                            const std::optional<T>& value, const std::exception_ptr& error) {
                                            bool current = false;
                                            {
                                                std::lock_guard lock(mutex);
                                                current = group.generation == generation;
                                                if (current) {
                                                    if (value) group.cached = *value;
                                                    group.loading.reset();
                                                }
                                            }
                                            if (onFinish) onFinish(value, error, current);
                                        });
            group.loading = load;
        }
    }
    if (onRole) onRole(role);
    if (cached) return std::move(*cached);
    return load->wait(stop);
}

}  // namespace quillmere
