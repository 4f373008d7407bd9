#include "Core/NotificationCenter.hpp"

namespace quillmere {

NotificationCenter& NotificationCenter::shared() {
    // Never destroyed: observers may be removed during static destruction.
    static NotificationCenter* center = new NotificationCenter();
    return *center;
}

std::shared_ptr<NotificationCenter::Channel> NotificationCenter::channelFor(const std::string& name, bool create) {
    std::lock_guard lock(mutex_);
    auto it = channels_.find(name);
    if (it != channels_.end()) return it->second;
    if (!create) return nullptr;
    auto channel = std::make_shared<Channel>();
    channels_.emplace(name, channel);
    return channel;
}

SignalConnection NotificationCenter::addObserver(const std::string& name, Observer observer) {
    return channelFor(name, true)->connect(std::move(observer));
}

void NotificationCenter::post(const std::string& name, nlohmann::json userInfo, std::any object) {
    post(Notification{name, std::move(userInfo), std::move(object)});
}

void NotificationCenter::post(const Notification& notification) {
    if (auto channel = channelFor(notification.name, false)) channel->emit(notification);
}

}  // namespace quillmere
