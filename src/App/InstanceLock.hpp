#pragma once

#include "Core/FileDescriptor.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

namespace quillmere {

// "An instance is running" for one data folder: an exclusive lock on a file that the running
// process holds for as long as it lives, so that it ends with the process however the process
// ends, and a launch that loses the race never mistakes a slow instance for none. The local
// socket beside it only carries the hand-over of links and files.
class InstanceLock {
public:
    struct Paths {
        std::filesystem::path lockFile;
        std::filesystem::path socket;
    };

    // Both keyed by the data folder, in "$XDG_RUNTIME_DIR/quillmere" when that is a private
    // folder of this user, else in the application's private temporary folder, else in the
    // data folder itself (the socket there only when its path fits a socket address).
    static Paths pathsFor(const std::filesystem::path& dataFolder);
    // The same under a given runtime folder (none: skip it), for tests.
    static Paths pathsFor(const std::filesystem::path& dataFolder,
                          const std::optional<std::filesystem::path>& runtimeFolder);

    // The lock when no other process holds it; nullptr while another does (or when the file
    // cannot be opened at all, which `openFailed` reports).
    static std::unique_ptr<InstanceLock> tryAcquire(const std::filesystem::path& lockFile, bool* openFailed = nullptr);

    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

private:
    explicit InstanceLock(FileDescriptor fd) : fd_(std::move(fd)) {}
    FileDescriptor fd_;
};

}  // namespace quillmere
