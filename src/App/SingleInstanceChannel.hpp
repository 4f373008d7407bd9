#pragma once

#include "App/InstanceLock.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {

// One running application per data folder: the running instance holds the folder's
// `InstanceLock`; a later launch for the same folder hands its links and files to it over a
// local socket beside the lock and ends. Only a peer running as the same user is listened to.
class SingleInstanceChannel {
public:
    using ItemsHandler = std::function<void(const std::vector<std::string>& urls)>;

    // A hand-over larger than this is cut to the items that fit; a connection that sends more
    // is dropped.
    static constexpr std::int64_t kMaxMessageBytes = 1 << 20;
    // How long one connection may take to deliver its message.
    static constexpr int kConnectionTimeLimitMilliseconds = 2000;
    // Connections served at once; more are closed at once.
    static constexpr int kMaxConnections = 16;

    SingleInstanceChannel();
    ~SingleInstanceChannel();
    SingleInstanceChannel(const SingleInstanceChannel&) = delete;
    SingleInstanceChannel& operator=(const SingleInstanceChannel&) = delete;

    // What a launch found for its data folder.
    struct Claim {
        std::unique_ptr<InstanceLock> lock;  // this process is the instance
        bool handedOver = false;             // the running instance took the items
        bool lockUnavailable = false;        // no lock file could be opened: run unguarded
    };
    // Takes the folder's lock, or hands `urls` to the instance that holds it, retrying while
    // that instance is still starting to listen, for at most `waitMilliseconds`. Neither set:
    // an instance holds the lock but never answered.
    static Claim claimOrHandOver(const InstanceLock::Paths& paths, const std::vector<std::string>& urls,
                                 int waitMilliseconds = 10000);

    // Hands `urls` to the instance listening at `socketPath`; true once it confirmed receipt.
    static bool forwardToRunningInstance(const std::string& socketPath, const std::vector<std::string>& urls,
                                         int timeoutMilliseconds = 2000);

    // Listens at `socketPath`. Only the holder of the folder's lock calls this, so a socket
    // file found there was left by an instance that has ended and is replaced. `handler` runs
    // on the GUI thread.
    bool listen(const std::string& socketPath, ItemsHandler handler);

    // Command-line arguments as URLs: links kept, file paths made absolute file URLs;
    // anything that begins with "-" is not an item.
    static std::vector<std::string> itemsFromArguments(const std::vector<std::string>& arguments);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillmere
