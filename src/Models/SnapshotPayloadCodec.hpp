#pragma once

#include "Platform/Compression/LengthPrefixedDeflate.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillmere {

struct MeetingFullSnapshot;

// Turns a full meeting snapshot into a compact, self-checking blob and back. The blob is an
// 8-byte little-endian length of the uncompressed data followed by a raw DEFLATE stream (no
// zlib or gzip header); `compress`/`decompress` also serve other stored payloads.
namespace SnapshotPayloadCodec {

using Bytes = std::vector<std::uint8_t>;

// Blobs never declare more than this many uncompressed bytes (256 MiB).
inline constexpr std::uint64_t maxDecompressedSize = compression::maxInflatedSize;

struct EncodedPayload {
    Bytes payload;
    // SHA-256 of the uncompressed sorted-key JSON, 64 lower-case hexadecimal digits.
    std::string contentHash;
};

class SnapshotCodecError : public std::runtime_error {
public:
    enum class Kind { contentHashMismatch, compressionFailed, decompressionFailed };

    static SnapshotCodecError contentHashMismatch(std::string expected, std::string actual);
    static SnapshotCodecError compressionFailed();
    static SnapshotCodecError decompressionFailed();

    Kind kind() const { return kind_; }
    const std::string& expectedHash() const { return expected_; }
    const std::string& actualHash() const { return actual_; }

private:
    SnapshotCodecError(Kind kind, const std::string& message, std::string expected = {}, std::string actual = {})
        : std::runtime_error(message), kind_(kind), expected_(std::move(expected)), actual_(std::move(actual)) {}
    Kind kind_;
    std::string expected_;
    std::string actual_;
};

EncodedPayload encode(const MeetingFullSnapshot& snapshot);
MeetingFullSnapshot decode(std::span<const std::uint8_t> payload, const std::string& expectedHash);

// The snapshot's JSON with keys sorted at every level: the bytes that are hashed and compressed.
std::string sortedKeyJson(const MeetingFullSnapshot& snapshot);
std::string contentHash(std::span<const std::uint8_t> bytes);

Bytes compress(std::span<const std::uint8_t> data);
Bytes decompress(std::span<const std::uint8_t> blob);

}  // namespace SnapshotPayloadCodec
}  // namespace quillmere
