#include "Platform/ModelRuntime/Half.hpp"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quillmere::runtime {

namespace {

std::uint32_t bitsOf(float value) noexcept {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

float floatOf(std::uint32_t bits) noexcept {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

#if defined(__x86_64__)
__attribute__((target("avx2,f16c"))) void floatToHalfF16c(const float* source, std::uint16_t* destination,
                                                          std::size_t count) noexcept {
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        __m256 values = _mm256_loadu_ps(source + i);
        __m128i halves = _mm256_cvtps_ph(values, _MM_FROUND_TO_NEAREST_INT);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i), halves);
    }
    for (; i < count; ++i) destination[i] = floatToHalf(source[i]);
}

__attribute__((target("avx2,f16c"))) void halfToFloatF16c(const std::uint16_t* source, float* destination,
                                                          std::size_t count) noexcept {
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        __m128i halves = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i));
        _mm256_storeu_ps(destination + i, _mm256_cvtph_ps(halves));
    }
    for (; i < count; ++i) destination[i] = halfToFloat(source[i]);
}

bool hasF16c() noexcept {
    static const bool supported = __builtin_cpu_supports("f16c") && __builtin_cpu_supports("avx2");
    return supported;
}
#endif

}  // namespace

float halfToFloat(std::uint16_t h) noexcept {
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    const std::uint32_t exponent = (h >> 10) & 0x1fu;
    std::uint32_t mantissa = h & 0x3ffu;
    if (exponent == 0) {
        if (mantissa == 0) return floatOf(sign);
        // Subnormal: normalise into the wider exponent range.
        int shift = 0;
        while ((mantissa & 0x400u) == 0) {
            mantissa <<= 1;
            ++shift;
        }
        mantissa &= 0x3ffu;
        return floatOf(sign | (static_cast<std::uint32_t>(127 - 15 + 1 - shift) << 23) | (mantissa << 13));
    }
    if (exponent == 0x1f) return floatOf(sign | 0x7f800000u | (mantissa << 13));
    return floatOf(sign | ((exponent + 127 - 15) << 23) | (mantissa << 13));
}

std::uint16_t floatToHalf(float value) noexcept {
    const std::uint32_t bits = bitsOf(value);
    const std::uint16_t sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
    const std::uint32_t exponent = (bits >> 23) & 0xffu;
    const std::uint32_t mantissa = bits & 0x7fffffu;
    if (exponent == 0xff) {
        // Infinity stays infinity; a NaN keeps a quiet payload bit so it stays a NaN.
        return static_cast<std::uint16_t>(sign | 0x7c00u | (mantissa ? 0x200u | (mantissa >> 13) : 0u));
    }
    const int halfExponent = static_cast<int>(exponent) - 127 + 15;
    if (halfExponent >= 0x1f) return static_cast<std::uint16_t>(sign | 0x7c00u);
    if (halfExponent <= 0) {
        if (halfExponent < -10) return sign;  // below half the smallest subnormal
        const std::uint32_t full = mantissa | 0x800000u;
        const int shift = 14 - halfExponent;
        std::uint32_t result = full >> shift;
        const std::uint32_t remainder = full & ((1u << shift) - 1u);
        const std::uint32_t halfway = 1u << (shift - 1);
        if (remainder > halfway || (remainder == halfway && (result & 1u))) ++result;
        return static_cast<std::uint16_t>(sign | result);
    }
    std::uint32_t result = (static_cast<std::uint32_t>(halfExponent) << 10) | (mantissa >> 13);
    const std::uint32_t remainder = mantissa & 0x1fffu;
    // A carry out of the mantissa correctly bumps the exponent, up to infinity.
    if (remainder > 0x1000u || (remainder == 0x1000u && (result & 1u))) ++result;
    return static_cast<std::uint16_t>(sign | result);
}

void convertFloatToHalf(const float* source, std::uint16_t* destination, std::size_t count) noexcept {
#if defined(__x86_64__)
    if (hasF16c()) return floatToHalfF16c(source, destination, count);
#endif
    for (std::size_t i = 0; i < count; ++i) destination[i] = floatToHalf(source[i]);
}

void convertHalfToFloat(const std::uint16_t* source, float* destination, std::size_t count) noexcept {
#if defined(__x86_64__)
    if (hasF16c()) return halfToFloatF16c(source, destination, count);
#endif
    for (std::size_t i = 0; i < count; ++i) destination[i] = halfToFloat(source[i]);
}

}  // namespace quillmere::runtime
