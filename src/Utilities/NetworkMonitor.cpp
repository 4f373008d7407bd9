#include "Utilities/NetworkMonitor.hpp"

namespace quillmere {

NetworkMonitor& NetworkMonitor::shared() {
    static NetworkMonitor* monitor = new NetworkMonitor(std::make_shared<kernel::NetlinkNetworkPathSource>());
    return *monitor;
}

NetworkMonitor::NetworkMonitor(std::shared_ptr<kernel::NetworkPathSource> source) : source_(std::move(source)) {
    source_->start([this](const kernel::NetworkPath& path) {
        try {
            queue_.sync([&] { handlePath(path); });
        } catch (const QueueShutDownError&) {
            // Going away: the report no longer matters.
        }
    });
}

NetworkMonitor::~NetworkMonitor() { source_.reset(); }

bool NetworkMonitor::isConnected() const {
    std::lock_guard lock(lock_);
    return state_.isConnected;
}

bool NetworkMonitor::isExpensive() const {
    std::lock_guard lock(lock_);
    return state_.isExpensive;
}

bool NetworkMonitor::isConstrained() const {
    std::lock_guard lock(lock_);
    return state_.isConstrained;
}

void NetworkMonitor::setOnConnectivityRestored(std::function<void()> callback) {
    std::lock_guard lock(lock_);
    state_.onConnectivityRestored = std::move(callback);
}

void NetworkMonitor::handlePath(const kernel::NetworkPath& path) {
    bool wasConnected = false;
    std::function<void()> callback;
    {
        std::lock_guard lock(lock_);
        wasConnected = state_.isConnected;
        state_.isConnected = path.satisfied;
        state_.isExpensive = path.expensive;
        state_.isConstrained = path.constrained;
        callback = state_.onConnectivityRestored;
    }
    if (path.satisfied && !wasConnected && callback) callback();
}

}  // namespace quillmere
