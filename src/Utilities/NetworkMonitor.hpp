#pragma once

#include "Core/SerialQueue.hpp"
#include "Platform/Kernel/NetworkPath.hpp"

#include <functional>
#include <memory>
#include <mutex>

namespace quillmere {

// The machine's network path, readable from any thread without waiting: whether it is
// connected, and whether the way out is expensive (a modem or a phone's tethering) or
// constrained. Until the first report it answers connected, not expensive, not constrained.
class NetworkMonitor {
public:
    // Made on first use, never released; follows the kernel's routing state from then on.
    static NetworkMonitor& shared();

    // Starts `source`; its reports are handled on the queue "NetworkMonitor".
    explicit NetworkMonitor(std::shared_ptr<kernel::NetworkPathSource> source);
    ~NetworkMonitor();
    NetworkMonitor(const NetworkMonitor&) = delete;
    NetworkMonitor& operator=(const NetworkMonitor&) = delete;

    // Each read is its own snapshot.
    bool isConnected() const;
    bool isExpensive() const;
    bool isConstrained() const;

    // Called on the monitor's queue when the path goes from not connected to connected;
    // replaces any earlier callback (nullptr removes it).
    void setOnConnectivityRestored(std::function<void()> callback);

private:
    struct NMState {
        bool isConnected = true;
        bool isExpensive = false;
        bool isConstrained = false;
        std::function<void()> onConnectivityRestored;
    };

    void handlePath(const kernel::NetworkPath& path);

    mutable std::mutex lock_;
    NMState state_;
    SerialQueue queue_{"NetworkMonitor"};
    // Declared last: stopped first, so no report reaches a queue or state that is gone.
    std::shared_ptr<kernel::NetworkPathSource> source_;
};

}  // namespace quillmere
