#pragma once

// Internal to the kernels. Hot loops are compiled twice, for AVX2/FMA processors and a plain
// x86-64 fallback, and the loader picks one at start-up.
#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__)
#define QM_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define QM_VECTOR_CLONES
#endif

#include "Platform/ModelRuntime/RuntimeError.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

namespace quillmere::runtime::kernels::detail {

[[noreturn]] inline void badArgument(const std::string& message) {
    throw RuntimeError(RuntimeError::Kind::invalidArgument, message);
}

// A light kernel (a few operations per element) gives each thread at least this many elements:
// below it, waking another thread costs more than the work it would take, so small kernels run
// on one thread.
inline constexpr std::int64_t kMinElementsPerThread = 32768;

// The parallelFor grain, in items of `elementsPerItem` elements each, that keeps that share.
inline std::int64_t elementGrain(std::int64_t elementsPerItem) {
    return std::max<std::int64_t>(1, kMinElementsPerThread / std::max<std::int64_t>(elementsPerItem, 1));
}

// Reductions over explicit lanes. The compiler may not reorder floating-point additions, so a
// loop with one running sum (or maximum) stays scalar, one dependent step per element; eight
// independent partial results vectorise. Inlined into the callers' vector clones.

// The sum of x in double.
inline double sumInDouble(const float* x, std::int64_t n) {
    double lanes[8] = {};
    std::int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        for (int j = 0; j < 8; ++j) lanes[j] += x[i + j];
    }
    double sum = 0;
    for (; i < n; ++i) sum += x[i];
    for (double lane : lanes) sum += lane;
    return sum;
}

// The sum of (x - mean)^2 in double.
inline double squaredDeviations(const float* x, std::int64_t n, double mean) {
    double lanes[8] = {};
    std::int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        for (int j = 0; j < 8; ++j) {
            const double d = x[i + j] - mean;
            lanes[j] += d * d;
        }
    }
    double sum = 0;
    for (; i < n; ++i) sum += (x[i] - mean) * (x[i] - mean);
    for (double lane : lanes) sum += lane;
    return sum;
}

// The sum of x in single precision.
inline float sumOf(const float* x, std::int64_t n) {
    float lanes[16] = {};
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        for (int j = 0; j < 16; ++j) lanes[j] += x[i + j];
    }
    float sum = 0;
    for (; i < n; ++i) sum += x[i];
    for (float lane : lanes) sum += lane;
    return sum;
}

// The largest |x|, and whether every x is finite (x * 0 is 0 for a finite x and NaN otherwise).
struct Magnitude {
    float maximum;
    bool finite;
};
inline Magnitude magnitudeOf(const float* x, std::int64_t n) {
    float lanes[16] = {}, poison[16] = {};
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        for (int j = 0; j < 16; ++j) {
            const float a = x[i + j] < 0.0f ? -x[i + j] : x[i + j];
            lanes[j] = a > lanes[j] ? a : lanes[j];
            poison[j] += x[i + j] * 0.0f;
        }
    }
    Magnitude m{0.0f, true};
    for (; i < n; ++i) {
        const float a = x[i] < 0.0f ? -x[i] : x[i];
        m.maximum = a > m.maximum ? a : m.maximum;
        m.finite = m.finite && x[i] * 0.0f == 0.0f;
    }
    for (int j = 0; j < 16; ++j) {
        m.maximum = lanes[j] > m.maximum ? lanes[j] : m.maximum;
        m.finite = m.finite && poison[j] == 0.0f;
    }
    return m;
}

}  // namespace quillmere::runtime::kernels::detail

#include <cstdint>
#include <cstring>

namespace quillmere::runtime::kernels::detail {

// e^x in single precision, written so loops around it vectorise (no calls, no branches):
// x = n ln2 + r with |r| <= ln2/2, e^r from a degree-6 polynomial, 2^n put into the exponent.
// Relative error about 2e-7 over the normal range; below -87.3 it gives 0 and above 88.7 it
// stays at e^88.7 (the argument is clamped), so callers never see a NaN from overflow. A NaN
// argument gives a NaN; the arithmetic then runs on 0 so that no NaN is converted to an integer.
inline float fastExp(float x) {
    const float clamped = x > 88.7f ? 88.7f : (x < -87.3f ? -87.3f : (x == x ? x : 0.0f));
    const float n = __builtin_floorf(clamped * 1.44269504088896341f + 0.5f);
    float r = clamped - n * 0.693359375f;
    r = r - n * -2.12194440e-4f;
    const float r2 = r * r;
    float p = 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    const float e = p * r2 + r + 1.0f;
    const std::int32_t bits = (static_cast<std::int32_t>(n) + 127) << 23;
    const float scale = __builtin_bit_cast(float, bits);
    return x < -87.3f ? 0.0f : (x == x ? e * scale : x);
}

// tanh(x) = 1 - 2 / (e^{2x} + 1) through fastExp, so loops around it vectorise. Absolute error
// about 2e-7 (the relative error grows near zero, where the difference cancels); it saturates
// to +-1 without a NaN and passes a NaN through.
inline float fastTanh(float x) { return 1.0f - 2.0f / (fastExp(2.0f * x) + 1.0f); }

// The logistic function through fastExp.
inline float fastSigmoid(float x) { return 1.0f / (1.0f + fastExp(-x)); }

}  // namespace quillmere::runtime::kernels::detail
