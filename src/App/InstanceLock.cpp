#include "App/InstanceLock.hpp"

#include "Core/FileDescriptor.hpp"
#include "Platform/Crypto/Crypto.hpp"
#include "System/PrivateTempDirectory.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace quillmere {

namespace fs = std::filesystem;

namespace {

// A folder only this user can enter: a real folder (not a link), owned by us, closed to others.
bool isPrivateFolder(const fs::path& folder) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) return false;
    return S_ISDIR(info.st_mode) && info.st_uid == ::getuid() && (info.st_mode & 077) == 0;
}

std::optional<fs::path> privateSubfolder(const fs::path& parent) {
    if (!isPrivateFolder(parent)) return std::nullopt;
    const fs::path folder = parent / "quillmere";
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    if (!isPrivateFolder(folder)) return std::nullopt;
    return folder;
}

// The same folder reached by another spelling gets the same key.
std::string folderKey(const fs::path& dataFolder) {
    std::error_code error;
    fs::path canonical = fs::weakly_canonical(fs::absolute(dataFolder, error), error);
    if (error) canonical = dataFolder.lexically_normal();
    return crypto::sha256Hex(canonical.string()).substr(0, 16);
}

bool fitsSocketAddress(const fs::path& path) { return path.string().size() < sizeof(sockaddr_un{}.sun_path); }

}  // namespace

InstanceLock::Paths InstanceLock::pathsFor(const fs::path& dataFolder) {
    std::optional<fs::path> runtime;
    if (const char* value = std::getenv("XDG_RUNTIME_DIR"); value != nullptr && value[0] == '/') runtime = value;
    return pathsFor(dataFolder, runtime);
}

InstanceLock::Paths InstanceLock::pathsFor(const fs::path& dataFolder, const std::optional<fs::path>& runtimeFolder) {
    const std::string key = folderKey(dataFolder);
    std::optional<fs::path> folder;
    if (runtimeFolder) folder = privateSubfolder(*runtimeFolder);
    if (!folder) folder = PrivateTempDirectory::path();
    if (folder) {
        const Paths paths{*folder / ("instance-" + key + ".lock"), *folder / ("instance-" + key + ".sock")};
        if (fitsSocketAddress(paths.socket)) return paths;
    }
    // The data folder is this user's own whatever else is planted around it.
    Paths paths{dataFolder / ".instance.lock", dataFolder / ".instance.sock"};
    if (!fitsSocketAddress(paths.socket)) paths.socket.clear();
    return paths;
}

std::unique_ptr<InstanceLock> InstanceLock::tryAcquire(const fs::path& lockFile, bool* openFailed) {
    if (openFailed != nullptr) *openFailed = false;
    auto fd = FileDescriptor::open(lockFile, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
    if (!fd) {
        if (openFailed != nullptr) *openFailed = true;
        return nullptr;
    }
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        return nullptr;
    }
    return std::unique_ptr<InstanceLock>(new InstanceLock(std::move(fd)));
}

InstanceLock::~InstanceLock() = default;

}  // namespace quillmere
