#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {

// One running application per user: a second plain launch hands its links and files to the
// running one over a local socket in the application's private temporary folder and ends.
// Only a peer running as the same user is listened to.
class SingleInstanceChannel {
public:
    using ItemsHandler = std::function<void(const std::vector<std::string>& urls)>;

    SingleInstanceChannel();
    ~SingleInstanceChannel();
    SingleInstanceChannel(const SingleInstanceChannel&) = delete;
    SingleInstanceChannel& operator=(const SingleInstanceChannel&) = delete;

    // "<private temporary folder>/instance.sock"; empty when that folder is unusable.
    static std::optional<std::string> defaultSocketPath();

    // Hands `urls` to the instance listening at `socketPath`; true once it confirmed receipt.
    static bool forwardToRunningInstance(const std::string& socketPath, const std::vector<std::string>& urls,
                                         int timeoutMilliseconds = 2000);

    // Listens at `socketPath` (replacing a stale socket, never a live one); `handler` runs on
    // the GUI thread.
    bool listen(const std::string& socketPath, ItemsHandler handler);

    // Command-line arguments as URLs: links kept, file paths made absolute file URLs;
    // anything that begins with "-" is not an item.
    static std::vector<std::string> itemsFromArguments(const std::vector<std::string>& arguments);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillmere
