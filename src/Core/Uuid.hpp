#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere {

/// A 128-bit universally unique identifier (RFC 4122). `random()` makes version 4 identifiers
/// from the kernel's cryptographically strong source. Text form: 36 characters, 8-4-4-4-12
/// hexadecimal digits; `string()` writes upper case, which is how identifiers are stored and
/// exchanged everywhere in the application.
class Uuid {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    /// The nil identifier (all zero).
    constexpr Uuid() noexcept = default;
    constexpr explicit Uuid(const Bytes& bytes) noexcept : bytes_(bytes) {}

    /// A new random version-4 identifier.
    static Uuid random();

    /// Parses exactly 8-4-4-4-12 hexadecimal digits in either case; nothing else is accepted
    /// (no braces, no surrounding white space, no "urn:uuid:" prefix).
    static std::optional<Uuid> parse(std::string_view text) noexcept;

    /// Upper-case 36-character text.
    std::string string() const;
    std::string lowercaseString() const;

    const Bytes& bytes() const noexcept { return bytes_; }
    bool isNil() const noexcept;

    friend constexpr bool operator==(const Uuid&, const Uuid&) noexcept = default;
    friend constexpr std::strong_ordering operator<=>(const Uuid&, const Uuid&) noexcept = default;

private:
    Bytes bytes_{};
};

/// JSON form: the upper-case text. Decoding accepts either case and throws on anything else.
template <class BasicJson>
void to_json(BasicJson& j, const Uuid& uuid) {
    j = uuid.string();
}

/// Throws std::invalid_argument when the value is not a string holding a UUID.
[[noreturn]] void throwInvalidUuidJson();

template <class BasicJson>
void from_json(const BasicJson& j, Uuid& uuid) {
    if (!j.is_string()) throwInvalidUuidJson();
    auto parsed = Uuid::parse(j.template get_ref<const std::string&>());
    if (!parsed) throwInvalidUuidJson();
    uuid = *parsed;
}

}  // namespace quillmere

template <>
struct std::hash<quillmere::Uuid> {
    std::size_t operator()(const quillmere::Uuid& uuid) const noexcept {
        std::uint64_t a = 0, b = 0;
        for (int i = 0; i < 8; ++i) a = (a << 8) | uuid.bytes()[i];
        for (int i = 8; i < 16; ++i) b = (b << 8) | uuid.bytes()[i];
        return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ULL));
    }
};
