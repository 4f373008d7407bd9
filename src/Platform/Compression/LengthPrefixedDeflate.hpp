#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quillmere::compression {

// Stored payloads (meeting snapshots, journal backfills) are the uncompressed length as 8
// little-endian bytes followed by a raw DEFLATE stream, with no zlib or gzip header.

// No payload declares more uncompressed bytes than this (256 MiB).
inline constexpr std::uint64_t maxInflatedSize = 268'435'456;

// The level the platform's one-shot encoder uses.
inline constexpr int defaultLevel = 5;

// Nothing when zlib fails or the input is too large for zlib's 32-bit counters.
std::optional<std::vector<std::uint8_t>> deflateLengthPrefixed(std::span<const std::uint8_t> data,
                                                               int level = defaultLevel);

// Nothing when the payload is shorter than its header, declares more than maxInflatedSize, or
// does not inflate to exactly the length it declares (shorter is truncated, longer is not the
// data the header describes).
std::optional<std::vector<std::uint8_t>> inflateLengthPrefixed(std::span<const std::uint8_t> payload);

}  // namespace quillmere::compression
