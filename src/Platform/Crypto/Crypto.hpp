#pragma once

// Hashes, message authentication and secure random bytes (OpenSSL underneath; no OpenSSL header
// leaks out of this layer).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::crypto {

class CryptoError : public std::runtime_error {
public:
    enum class Kind { randomFailed, hashFailed };
    CryptoError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

using Sha256Digest = std::array<std::uint8_t, 32>;

/// Views of text as bytes, so every function takes either.
inline std::span<const std::uint8_t> bytesOf(std::string_view s) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
inline Sha256Digest sha256(std::string_view bytes) { return sha256(bytesOf(bytes)); }
/// Lower-case hexadecimal, 64 digits.
std::string sha256Hex(std::span<const std::uint8_t> bytes);
inline std::string sha256Hex(std::string_view bytes) { return sha256Hex(bytesOf(bytes)); }

/// Incremental SHA-256 for data that arrives in pieces (files, streams).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view bytes) { update(bytesOf(bytes)); }
    /// The digest; the object can not be updated afterwards.
    Sha256Digest finish();

private:
    void* context_;
    bool finished_ = false;
};

Sha256Digest hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
inline Sha256Digest hmacSha256(std::string_view key, std::string_view data) {
    return hmacSha256(bytesOf(key), bytesOf(data));
}

/// `count` bytes from a cryptographically strong generator; throws CryptoError when it fails.
std::vector<std::uint8_t> randomBytes(std::size_t count);

/// Lower-case hexadecimal.
std::string hexEncode(std::span<const std::uint8_t> bytes);
inline std::string hexEncode(std::string_view bytes) { return hexEncode(bytesOf(bytes)); }
/// Accepts either case; nullopt for an odd length or a non-hex digit.
std::optional<std::vector<std::uint8_t>> hexDecode(std::string_view hex);

/// Equality whose running time depends only on the lengths, for comparing secrets and MACs.
bool constantTimeEquals(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;

}  // namespace quillmere::crypto
