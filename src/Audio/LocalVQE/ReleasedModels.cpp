#include "Audio/LocalVQE/ReleasedModels.hpp"

#include "Platform/Crypto/Crypto.hpp"
#include "Utilities/DevLogger.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>

#ifndef QUILLMERE_LOCALVQE_RELEASED_SHA256
#define QUILLMERE_LOCALVQE_RELEASED_SHA256 ""
#endif

namespace quillmere::localvqe {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

std::string digestHex(const ModelDigest& digest) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(64);
    for (const auto byte : digest) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0f]);
    }
    return text;
}

bool parseDigestHex(const std::string& text, ModelDigest& digest) {
    if (text.size() != 64) return false;
    for (std::size_t i = 0; i < 32; ++i) {
        const int high = hexValue(text[2 * i]), low = hexValue(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        digest[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return true;
}

const std::vector<ModelDigest>& releasedModelDigests() {
    static const std::vector<ModelDigest> digests = [] {
        std::vector<ModelDigest> list;
        std::stringstream entries(QUILLMERE_LOCALVQE_RELEASED_SHA256);
        std::string entry;
        while (std::getline(entries, entry, ',')) {
            ModelDigest digest{};
            if (parseDigestHex(entry, digest)) list.push_back(digest);
        }
        return list;
    }();
    return digests;
}

bool verifyModelHash(const std::string& path, const std::vector<ModelDigest>& allowlist) {
    const char* bypass = std::getenv("LOCALVQE_ALLOW_UNHASHED");
    if (bypass && bypass[0] == '1') {
        Log::audio().warning([&] {
            return "localvqe: LOCALVQE_ALLOW_UNHASHED is set: loading '" + path +
                   "' without checking it against the released-models allowlist (development only)";
        });
        return true;
    }
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        Log::audio().warning([&] { return "localvqe: cannot open '" + path + "'"; });
        return false;
    }
    crypto::Sha256 hash;
    std::vector<std::uint8_t> block(64 * 1024);
    while (true) {
        const std::size_t got = std::fread(block.data(), 1, block.size(), file.get());
        if (got > 0) hash.update(std::span<const std::uint8_t>(block.data(), got));
        if (got < block.size()) {
            if (std::ferror(file.get())) {
                Log::audio().warning([&] { return "localvqe: read error on '" + path + "'"; });
                return false;
            }
            break;
        }
    }
    const ModelDigest digest = hash.finish();
    if (std::find(allowlist.begin(), allowlist.end(), digest) != allowlist.end()) return true;
    Log::audio().warning([&] {
        return "localvqe: model file '" + path + "' (sha256=" + digestHex(digest) +
               ") is not on the released-models allowlist. Set LOCALVQE_ALLOW_UNHASHED=1 for development.";
    });
    return false;
}

}  // namespace quillmere::localvqe
