#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace quillmere::kernel {

// The bytes an ordinary process may still write on the volume that holds `path` (statvfs:
// available blocks times the fragment size); nothing when the volume cannot be asked.
std::optional<std::int64_t> availableVolumeBytes(const std::filesystem::path& path);

}  // namespace quillmere::kernel
