#include "Platform/Kernel/VolumeCapacity.hpp"

#include <sys/statvfs.h>

#include <limits>

namespace quillmere::kernel {

std::optional<std::int64_t> availableVolumeBytes(const std::filesystem::path& path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
    const unsigned long long bytes =
        static_cast<unsigned long long>(info.f_bavail) * static_cast<unsigned long long>(info.f_frsize);
    if (bytes > static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max())) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return static_cast<std::int64_t>(bytes);
}

}  // namespace quillmere::kernel
