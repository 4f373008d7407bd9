#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace quillmere::localvqe {

using ModelDigest = std::array<std::uint8_t, 32>;

// The SHA-256 digests of the echo-cancellation model files this build accepts. They are set at
// build time (CMake cache variable QUILLMERE_LOCALVQE_RELEASED_SHA256, a list of 64-digit
// lowercase hexadecimal digests); the first one is also the digest the model download expects.
const std::vector<ModelDigest>& releasedModelDigests();

// Whether the file may be loaded: its digest is on `allowlist`, or the development switch
// LOCALVQE_ALLOW_UNHASHED starts with "1" (then the file is not read, and a warning says so).
// Refusals are logged with their reason.
bool verifyModelHash(const std::string& path, const std::vector<ModelDigest>& allowlist);
inline bool verifyModelHash(const std::string& path) { return verifyModelHash(path, releasedModelDigests()); }

// "%02x" per byte, 64 characters.
std::string digestHex(const ModelDigest& digest);
// The digest of 64 hexadecimal digits (either case); false for anything else.
bool parseDigestHex(const std::string& text, ModelDigest& digest);

}  // namespace quillmere::localvqe
