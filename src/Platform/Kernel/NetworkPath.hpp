#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quillmere::kernel {

// The machine's way out to the network as the routing tables show it.
struct NetworkPath {
    bool satisfied = false;    // a default route leaves through a link that is up
    bool expensive = false;    // that link is a mobile-broadband modem or a phone's USB tethering
    bool constrained = false;  // Linux has no data-saving mode: always false
    bool operator==(const NetworkPath&) const = default;
};

// Reports the path when it starts and again whenever it changes; reports come from the source's
// own thread, one at a time.
class NetworkPathSource {
public:
    using Handler = std::function<void(const NetworkPath&)>;
    virtual ~NetworkPathSource() = default;
    virtual void start(Handler handler) = 0;
};

struct NetworkLink {
    std::string name;
    bool up = false;       // administratively up
    bool running = false;  // carrier present
    bool loopback = false;
    bool expensive = false;
};

struct DefaultRoute {
    int interfaceIndex = 0;
    std::uint32_t metric = 0;
};

// The path over the usable default route with the lowest metric: one whose link exists, is up and
// running and is not the loopback.
NetworkPath evaluateNetworkPath(const std::vector<DefaultRoute>& routes, const std::map<int, NetworkLink>& links);

// Whether a link costs money per byte, from its sysfs folder (/sys/class/net/<name>): a modem
// ("DEVTYPE=wwan" in its uevent) or a phone's USB tethering (drivers rndis_host and ipheth).
bool linkLooksExpensive(const std::filesystem::path& sysfsLink);

// Follows the kernel's routing state over a netlink route socket: link and route changes wake it,
// and each wake-up reads the default routes and links again.
class NetlinkNetworkPathSource final : public NetworkPathSource {
public:
    NetlinkNetworkPathSource();
    ~NetlinkNetworkPathSource() override;
    NetlinkNetworkPathSource(const NetlinkNetworkPathSource&) = delete;
    NetlinkNetworkPathSource& operator=(const NetlinkNetworkPathSource&) = delete;

    void start(Handler handler) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillmere::kernel
