#pragma once

#include <cstdint>
#include <span>

namespace quillmere::compression {

// The CRC-32 of zip and gzip (polynomial 0xEDB88320), continued from `crc` so that a long
// block can be checked piece by piece (0 starts a new sum).
std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);

}  // namespace quillmere::compression
