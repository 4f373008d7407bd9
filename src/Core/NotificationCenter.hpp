#pragma once

#include "Core/Signal.hpp"

#include <nlohmann/json.hpp>

#include <any>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quillmere {

struct Notification {
    std::string name;
    nlohmann::json userInfo;
    std::any object;
};

// In-process notifications by name. Delivery is synchronous, on the posting thread, to the
// observers of that name in the order they were added.
class NotificationCenter {
public:
    using Observer = std::function<void(const Notification&)>;

    static NotificationCenter& shared();

    NotificationCenter() = default;
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // The observer stays until the connection is disconnected or destroyed.
    [[nodiscard]] SignalConnection addObserver(const std::string& name, Observer observer);

    void post(const std::string& name, nlohmann::json userInfo = {}, std::any object = {});
    void post(const Notification& notification);

private:
    using Channel = Signal<const Notification&>;

    std::shared_ptr<Channel> channelFor(const std::string& name, bool create);

    std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<Channel>> channels_;
};

}  // namespace quillmere
