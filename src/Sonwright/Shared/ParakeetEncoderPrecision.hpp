#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sonwright {

// Encoder precisions of the third-version transducer model; each has its own encoder bundle.
class ParakeetEncoderPrecision {
public:
    enum class Value : unsigned char { int8, int8V2, int4 };
    static const ParakeetEncoderPrecision int8;
    static const ParakeetEncoderPrecision int8V2;
    static const ParakeetEncoderPrecision int4;

    constexpr explicit ParakeetEncoderPrecision(Value value) : value_(value) {}
    constexpr operator Value() const { return value_; }
    friend constexpr bool operator==(ParakeetEncoderPrecision, ParakeetEncoderPrecision) = default;

    // "int8", "int8-v2", "int4".
    std::string rawValue() const;
    // "Encoder.mlmodelc", "Encoder_v2.mlmodelc", "EncoderInt4.mlmodelc".
    std::string encoderFileName() const;

    // Exactly one of the raw values, else nothing.
    static std::optional<ParakeetEncoderPrecision> fromRawValue(std::string_view rawValue);
    static const std::array<ParakeetEncoderPrecision, 3>& allCases();

private:
    Value value_;
};

inline constexpr ParakeetEncoderPrecision ParakeetEncoderPrecision::int8{Value::int8};
inline constexpr ParakeetEncoderPrecision ParakeetEncoderPrecision::int8V2{Value::int8V2};
inline constexpr ParakeetEncoderPrecision ParakeetEncoderPrecision::int4{Value::int4};

}  // namespace sonwright

template <>
struct std::hash<sonwright::ParakeetEncoderPrecision> {
    std::size_t operator()(const sonwright::ParakeetEncoderPrecision& precision) const noexcept {
        return std::hash<std::string>()(precision.rawValue());
    }
};
