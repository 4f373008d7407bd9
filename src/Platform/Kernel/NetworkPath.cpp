#include "Platform/Kernel/NetworkPath.hpp"

#include "Core/FileDescriptor.hpp"
#include "Core/Task.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

namespace quillmere::kernel {

namespace fs = std::filesystem;

NetworkPath evaluateNetworkPath(const std::vector<DefaultRoute>& routes, const std::map<int, NetworkLink>& links) {
    const NetworkLink* best = nullptr;
    std::uint32_t bestMetric = 0;
    for (const auto& route : routes) {
        const auto link = links.find(route.interfaceIndex);
        if (link == links.end()) continue;
        const auto& l = link->second;
        if (!l.up || !l.running || l.loopback) continue;
        if (!best || route.metric < bestMetric) {
            best = &l;
            bestMetric = route.metric;
        }
    }
    NetworkPath path;
    path.satisfied = best != nullptr;
    path.expensive = best && best->expensive;
    return path;
}

bool linkLooksExpensive(const fs::path& sysfsLink) {
    std::ifstream uevent(sysfsLink / "uevent");
    for (std::string line; std::getline(uevent, line);) {
        if (line == "DEVTYPE=wwan") return true;
    }
    std::error_code error;
    const auto driver = fs::read_symlink(sysfsLink / "device" / "driver", error);
    if (error) return false;
    const auto name = driver.filename().string();
    return name == "rndis_host" || name == "ipheth";
}

namespace {

class Socket {
public:
    explicit Socket(unsigned groups) : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {
        if (!fd_) throw std::system_error(errno, std::generic_category(), "netlink socket");
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        address.nl_groups = groups;
        if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::system_error(errno, std::generic_category(), "netlink bind");
        }
    }
    int fd() const { return fd_.get(); }

private:
    FileDescriptor fd_;
};

// Sends one dump request and hands every answer message to `onMessage`.
template <class Body, class OnMessage>
bool dump(int fd, std::uint16_t type, const Body& body, std::uint32_t sequence, OnMessage&& onMessage) {
    struct {
        nlmsghdr header;
        Body body;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(Body));
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = sequence;
    request.body = body;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        return false;
    }
    alignas(nlmsghdr) char buffer[16384];
    while (true) {
        const ssize_t received = ::recv(fd, buffer, sizeof buffer, 0);
        if (received < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        int remaining = static_cast<int>(received);
        for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, remaining);
             message = NLMSG_NEXT(message, remaining)) {
            if (message->nlmsg_seq != sequence) continue;
            if (message->nlmsg_type == NLMSG_DONE) return true;
            if (message->nlmsg_type == NLMSG_ERROR) return false;
            onMessage(message);
        }
    }
}

void readLink(const nlmsghdr* message, std::map<int, NetworkLink>& links) {
    if (message->nlmsg_type != RTM_NEWLINK) return;
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(message));
    NetworkLink link;
    link.up = (info->ifi_flags & IFF_UP) != 0;
    link.running = (info->ifi_flags & IFF_RUNNING) != 0;
    link.loopback = (info->ifi_flags & IFF_LOOPBACK) != 0;
    int length = static_cast<int>(IFLA_PAYLOAD(message));
    for (const auto* attribute = IFLA_RTA(info); RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
        if (attribute->rta_type == IFLA_IFNAME) {
            const auto* text = static_cast<const char*>(RTA_DATA(attribute));
            link.name.assign(text, ::strnlen(text, RTA_PAYLOAD(attribute)));
        }
    }
    if (!link.name.empty()) link.expensive = linkLooksExpensive(fs::path("/sys/class/net") / link.name);
    links[info->ifi_index] = std::move(link);
}

void readRoute(const nlmsghdr* message, std::vector<DefaultRoute>& routes) {
    if (message->nlmsg_type != RTM_NEWROUTE) return;
    const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(message));
    if (route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST) return;
    std::uint32_t table = route->rtm_table;
    std::uint32_t metric = 0;
    std::vector<int> interfaces;
    int length = static_cast<int>(RTM_PAYLOAD(message));
    for (const auto* attribute = RTM_RTA(route); RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
        switch (attribute->rta_type) {
        case RTA_TABLE:
            std::memcpy(&table, RTA_DATA(attribute), sizeof table);
            break;
        case RTA_PRIORITY:
            std::memcpy(&metric, RTA_DATA(attribute), sizeof metric);
            break;
        case RTA_OIF: {
            int index = 0;
            std::memcpy(&index, RTA_DATA(attribute), sizeof index);
            interfaces.push_back(index);
            break;
        }
        case RTA_MULTIPATH: {
            int hopsLength = static_cast<int>(RTA_PAYLOAD(attribute));
            const auto* hop = static_cast<const rtnexthop*>(RTA_DATA(attribute));
            while (hopsLength >= static_cast<int>(sizeof(rtnexthop)) && hop->rtnh_len >= sizeof(rtnexthop) &&
                   hop->rtnh_len <= hopsLength) {
                interfaces.push_back(hop->rtnh_ifindex);
                hopsLength -= RTNH_ALIGN(hop->rtnh_len);
                hop = RTNH_NEXT(hop);
            }
            break;
        }
        default:
            break;
        }
    }
    if (table != RT_TABLE_MAIN) return;
    for (int index : interfaces) routes.push_back({index, metric});
}

}  // namespace

struct NetlinkNetworkPathSource::Impl {
    FileDescriptor stopFd;
    // Runs loop() until stopFd is written.
    Task<void> watcher;
    std::uint32_t sequence = 0;

    std::optional<NetworkPath> readPath(int fd) {
        std::map<int, NetworkLink> links;
        std::vector<DefaultRoute> routes;
        ifinfomsg linkRequest{};
        linkRequest.ifi_family = AF_UNSPEC;
        if (!dump(fd, RTM_GETLINK, linkRequest, ++sequence, [&](const nlmsghdr* m) { readLink(m, links); })) {
            return std::nullopt;
        }
        for (const unsigned char family : {AF_INET, AF_INET6}) {
            rtmsg routeRequest{};
            routeRequest.rtm_family = family;
            if (!dump(fd, RTM_GETROUTE, routeRequest, ++sequence, [&](const nlmsghdr* m) { readRoute(m, routes); })) {
                return std::nullopt;
            }
        }
        return evaluateNetworkPath(routes, links);
    }

    void loop(const Handler& handler) {
        std::optional<Socket> events;
        std::optional<Socket> queries;
        try {
            events.emplace(RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE);
            queries.emplace(0u);
        } catch (const std::system_error&) {
            return;
        }
        std::optional<NetworkPath> last;
        while (true) {
            if (const auto path = readPath(queries->fd()); path && path != last) {
                last = path;
                handler(*path);
            }
            pollfd fds[] = {{stopFd.get(), POLLIN, 0}, {events->fd(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
            if (fds[0].revents != 0) return;
            // One reading for a burst of changes: drain what is queued first.
            alignas(nlmsghdr) char buffer[16384];
            while (::recv(events->fd(), buffer, sizeof buffer, MSG_DONTWAIT) > 0) {}
        }
    }
};

NetlinkNetworkPathSource::NetlinkNetworkPathSource() : impl_(std::make_unique<Impl>()) {}

NetlinkNetworkPathSource::~NetlinkNetworkPathSource() {
    if (impl_->watcher.valid()) {
        const std::uint64_t one = 1;
        (void)impl_->stopFd.writeAll(&one, sizeof one);
        impl_->watcher.wait();
    }
}

void NetlinkNetworkPathSource::start(Handler handler) {
    if (impl_->watcher.valid()) return;
    impl_->stopFd.reset(::eventfd(0, EFD_CLOEXEC));
    if (!impl_->stopFd) return;
    impl_->watcher = Task<void>::run([impl = impl_.get(), handler = std::move(handler)] { impl->loop(handler); });
}

}  // namespace quillmere::kernel
