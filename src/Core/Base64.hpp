#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

/// Standard base64 (RFC 4648 alphabet "+/", "=" padding), the form binary data takes in JSON.
struct Base64 {
    static std::string encode(std::span<const std::uint8_t> bytes);
    static std::string encode(std::string_view bytes);

    /// Strict decoding: length a multiple of 4, only alphabet characters, padding only at the end
    /// and only as much as needed, no white space. Anything else gives nullopt.
    static std::optional<std::vector<std::uint8_t>> decode(std::string_view text);
    /// Same rules, bytes returned as a string.
    static std::optional<std::string> decodeToString(std::string_view text);
};

}  // namespace quillmere
