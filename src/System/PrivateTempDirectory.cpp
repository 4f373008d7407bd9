#include "System/PrivateTempDirectory.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace quillmere::PrivateTempDirectory {

std::optional<std::filesystem::path> pathUnder(const std::filesystem::path& parent) {
    const auto folder = parent / ("quillmere-" + std::to_string(::getuid()));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) return std::nullopt;
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) return std::nullopt;
    if ((info.st_mode & 077) != 0) return std::nullopt;
    return folder;
}

std::optional<std::filesystem::path> path() {
    std::error_code error;
    auto parent = std::filesystem::temp_directory_path(error);
    if (error) parent = "/tmp";
    return pathUnder(parent);
}

}  // namespace quillmere::PrivateTempDirectory
