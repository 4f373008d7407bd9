#include "Platform/Crypto/Crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

namespace quillmere::crypto {

namespace {

[[noreturn]] void fail(CryptoError::Kind kind, const char* what) {
    const unsigned long code = ERR_get_error();
    char reason[256] = "unknown error";
    if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
    throw CryptoError(kind, std::string(what) + ": " + reason);
}

EVP_MD_CTX* asContext(void* p) { return static_cast<EVP_MD_CTX*>(p); }

}  // namespace

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    if (!context_) fail(CryptoError::Kind::hashFailed, "EVP_MD_CTX_new");
    if (EVP_DigestInit_ex(asContext(context_), EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(asContext(context_));
        fail(CryptoError::Kind::hashFailed, "EVP_DigestInit_ex");
    }
}

Sha256::~Sha256() { EVP_MD_CTX_free(asContext(context_)); }

void Sha256::update(std::span<const std::uint8_t> bytes) {
    if (finished_) throw CryptoError(CryptoError::Kind::hashFailed, "SHA-256 updated after finish");
    if (bytes.empty()) return;
    if (EVP_DigestUpdate(asContext(context_), bytes.data(), bytes.size()) != 1)
        fail(CryptoError::Kind::hashFailed, "EVP_DigestUpdate");
}

Sha256Digest Sha256::finish() {
    if (finished_) throw CryptoError(CryptoError::Kind::hashFailed, "SHA-256 finished twice");
    finished_ = true;
    Sha256Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(asContext(context_), digest.data(), &length) != 1 || length != digest.size())
        fail(CryptoError::Kind::hashFailed, "EVP_DigestFinal_ex");
    return digest;
}

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
    Sha256Digest digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size())
        fail(CryptoError::Kind::hashFailed, "EVP_Digest");
    return digest;
}

std::string sha256Hex(std::span<const std::uint8_t> bytes) { return hexEncode(sha256(bytes)); }

Sha256Digest hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
    if (key.size() > static_cast<std::size_t>(INT_MAX))
        throw CryptoError(CryptoError::Kind::hashFailed, "HMAC key too long");
    Sha256Digest mac{};
    unsigned int length = 0;
    static const std::uint8_t emptyKey = 0;
    const void* keyData = key.empty() ? &emptyKey : key.data();
    if (!HMAC(EVP_sha256(), keyData, static_cast<int>(key.size()), data.data(), data.size(), mac.data(), &length) ||
        length != mac.size())
        fail(CryptoError::Kind::hashFailed, "HMAC");
    return mac;
}

std::vector<std::uint8_t> randomBytes(std::size_t count) {
    std::vector<std::uint8_t> out(count);
    std::size_t done = 0;
    while (done < count) {
        const std::size_t chunk = std::min<std::size_t>(count - done, INT_MAX);
        if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1)
            fail(CryptoError::Kind::randomFailed, "RAND_bytes");
        done += chunk;
    }
    return out;
}

std::string hexEncode(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> hexDecode(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<std::uint8_t> out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = value(hex[i]), lo = value(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
    }
    return out;
}

bool constantTimeEquals(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quillmere::crypto
