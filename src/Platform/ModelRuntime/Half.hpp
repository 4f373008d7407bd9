#pragma once

#include <cstddef>
#include <cstdint>

namespace quillmere::runtime {

// IEEE 754 binary16 stored as its bit pattern. Conversion rounds to nearest even and keeps
// infinities, NaNs and subnormals.
struct Half {
    std::uint16_t bits = 0;
};

float halfToFloat(std::uint16_t bits) noexcept;
std::uint16_t floatToHalf(float value) noexcept;

// Bulk conversions; they use the processor's conversion instructions where it has them.
void convertFloatToHalf(const float* source, std::uint16_t* destination, std::size_t count) noexcept;
void convertHalfToFloat(const std::uint16_t* source, float* destination, std::size_t count) noexcept;

}  // namespace quillmere::runtime
