#include "Platform/ModelRuntime/MatrixVector.hpp"

#include "Platform/ModelRuntime/Half.hpp"
#include "Platform/ModelRuntime/KernelSupport.hpp"

#include <cblas.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>

namespace quillmere::runtime::kernels {

void matrixVector(const Compute& compute, std::int64_t N, std::int64_t K, const float* W, std::int64_t ldw,
                  const float* x, float beta, float* y) {
    if (N <= 0) return;
    if (K <= 0) {
        for (std::int64_t i = 0; i < N; ++i) y[i] = beta == 0.0f ? 0.0f : beta * y[i];
        return;
    }
    constexpr std::int64_t kMaxBlas = std::numeric_limits<blasint>::max();
    if (ldw < K || N > kMaxBlas || K > kMaxBlas || ldw > kMaxBlas) {
        detail::badArgument("Matrix-vector product of " + std::to_string(N) + "x" + std::to_string(K) +
                            " with row stride " + std::to_string(ldw) + " is not possible");
    }
    // One row reads each weight once: waking other threads costs more than they save (measured:
    // an 8198 x 640 joint output ran 3.6 times slower on 16 threads than on one), so the
    // product runs on the caller's thread whatever its budget.
    (void)compute;
    // As for every product of the runtime, the library itself stays on one thread.
    static std::once_flag once;
    std::call_once(once, [] { openblas_set_num_threads(1); });
    cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<blasint>(N), static_cast<blasint>(K), 1.0f, W,
                static_cast<blasint>(ldw), x, 1, beta, y, 1);
}

namespace {

// Rows [first, last) of y = W x + beta y, one row at a time, widening each weight as it goes.
void halfRowsPlain(std::int64_t first, std::int64_t last, std::int64_t K, const std::uint16_t* W, std::int64_t ldw,
                   const float* x, float beta, float* y) {
    for (std::int64_t i = first; i < last; ++i) {
        const std::uint16_t* row = W + i * ldw;
        float sum = 0.0f;
        for (std::int64_t k = 0; k < K; ++k) sum += halfToFloat(row[k]) * x[k];
        y[i] = beta == 0.0f ? sum : sum + beta * y[i];
    }
}

#if defined(__x86_64__)
__attribute__((target("avx2,fma,f16c"))) inline float horizontalSum(__m256 v) {
    const __m128 pair = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 quad = _mm_add_ps(pair, _mm_movehl_ps(pair, pair));
    return _mm_cvtss_f32(_mm_add_ss(quad, _mm_shuffle_ps(quad, quad, 1)));
}

__attribute__((target("avx2,fma,f16c"))) inline __m256 widen(const std::uint16_t* p) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// Four rows at a time share each load of x; two accumulators per row keep the multiply-add
// units busy while the weights stream in.
__attribute__((target("avx2,fma,f16c"))) void halfRowsF16c(std::int64_t N, std::int64_t K, const std::uint16_t* W,
                                                           std::int64_t ldw, const float* x, float beta, float* y) {
    const std::int64_t wide = K / 16 * 16;
    std::int64_t i = 0;
    for (; i + 4 <= N; i += 4) {
        const std::uint16_t* rows[4] = {W + i * ldw, W + (i + 1) * ldw, W + (i + 2) * ldw, W + (i + 3) * ldw};
        __m256 a[4][2];
        for (auto& r : a) r[0] = r[1] = _mm256_setzero_ps();
        for (std::int64_t k = 0; k < wide; k += 16) {
            const __m256 x0 = _mm256_loadu_ps(x + k), x1 = _mm256_loadu_ps(x + k + 8);
            for (int r = 0; r < 4; ++r) {
                a[r][0] = _mm256_fmadd_ps(widen(rows[r] + k), x0, a[r][0]);
                a[r][1] = _mm256_fmadd_ps(widen(rows[r] + k + 8), x1, a[r][1]);
            }
        }
        for (int r = 0; r < 4; ++r) {
            float sum = horizontalSum(_mm256_add_ps(a[r][0], a[r][1]));
            for (std::int64_t k = wide; k < K; ++k) sum += halfToFloat(rows[r][k]) * x[k];
            y[i + r] = beta == 0.0f ? sum : sum + beta * y[i + r];
        }
    }
    halfRowsPlain(i, N, K, W, ldw, x, beta, y);
}

__attribute__((target("avx512f"))) inline __m512 widen16(const std::uint16_t* p) {
    // The all-lanes masked forms: the plain ones start from an undefined register, which g++ 12
    // reports as maybe uninitialised.
    return _mm512_maskz_cvtph_ps(0xffff, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

// The same with sixteen weights a step, on processors with AVX-512 (measured: 1.5 times as fast
// on the joint's 8198 x 640 output matrix, the same on the 2560 x 640 gate matrices).
__attribute__((target("avx512f,avx2,fma,f16c"))) void halfRowsAvx512(std::int64_t N, std::int64_t K,
                                                                     const std::uint16_t* W, std::int64_t ldw,
                                                                     const float* x, float beta, float* y) {
    const std::int64_t wide = K / 32 * 32;
    std::int64_t i = 0;
    for (; i + 4 <= N; i += 4) {
        const std::uint16_t* rows[4] = {W + i * ldw, W + (i + 1) * ldw, W + (i + 2) * ldw, W + (i + 3) * ldw};
        __m512 a[4][2];
        for (auto& r : a) r[0] = r[1] = _mm512_setzero_ps();
        for (std::int64_t k = 0; k < wide; k += 32) {
            const __m512 x0 = _mm512_loadu_ps(x + k), x1 = _mm512_loadu_ps(x + k + 16);
            for (int r = 0; r < 4; ++r) {
                a[r][0] = _mm512_fmadd_ps(widen16(rows[r] + k), x0, a[r][0]);
                a[r][1] = _mm512_fmadd_ps(widen16(rows[r] + k + 16), x1, a[r][1]);
            }
        }
        for (int r = 0; r < 4; ++r) {
            alignas(64) float lanes[16];
            _mm512_store_ps(lanes, _mm512_add_ps(a[r][0], a[r][1]));
            float sum = 0.0f;
            for (float lane : lanes) sum += lane;
            for (std::int64_t k = wide; k < K; ++k) sum += halfToFloat(rows[r][k]) * x[k];
            y[i + r] = beta == 0.0f ? sum : sum + beta * y[i + r];
        }
    }
    halfRowsPlain(i, N, K, W, ldw, x, beta, y);
}

bool hasAvx512() {
    static const bool supported = __builtin_cpu_supports("avx512f");
    return supported;
}

bool hasF16c() {
    static const bool supported =
        __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
    return supported;
}
#endif

}  // namespace

void matrixVectorHalf(const Compute& compute, std::int64_t N, std::int64_t K, const std::uint16_t* W, std::int64_t ldw,
                      const float* x, float beta, float* y) {
    (void)compute;  // one row reads each weight once: the caller's thread alone, as above
    if (N <= 0) return;
    if (ldw < K) {
        detail::badArgument("Matrix-vector product of " + std::to_string(N) + "x" + std::to_string(K) +
                            " with row stride " + std::to_string(ldw) + " is not possible");
    }
#if defined(__x86_64__)
    if (hasAvx512()) return halfRowsAvx512(N, std::max<std::int64_t>(K, 0), W, ldw, x, beta, y);
    if (hasF16c()) return halfRowsF16c(N, std::max<std::int64_t>(K, 0), W, ldw, x, beta, y);
#endif
    halfRowsPlain(0, N, std::max<std::int64_t>(K, 0), W, ldw, x, beta, y);
}

namespace {

// The input rows of one product: row r at xq + r * ldx, scale xScales[r], outputs at y + r * ldy.
struct Int8Rows {
    std::int64_t count;
    const std::int16_t* xq;
    std::int64_t ldx;
    const float* xScales;
    float* y;
    std::int64_t ldy;
};

void int8RowsPlain(std::int64_t first, std::int64_t last, std::int64_t K, const std::int8_t* W, std::int64_t ldw,
                   const float* scales, const Int8Rows& in, float beta) {
    for (std::int64_t i = first; i < last; ++i) {
        const std::int8_t* row = W + i * ldw;
        for (std::int64_t m = 0; m < in.count; ++m) {
            const std::int16_t* xq = in.xq + m * in.ldx;
            float* y = in.y + m * in.ldy;
            std::int32_t sum = 0;
            for (std::int64_t k = 0; k < K; ++k) sum += static_cast<std::int32_t>(row[k]) * xq[k];
            const float value = scales[i] * in.xScales[m] * static_cast<float>(sum);
            y[i] = beta == 0.0f ? value : value + beta * y[i];
        }
    }
}

#if defined(__x86_64__)
__attribute__((target("avx512f,avx512bw"))) inline __m512i widenedProducts(const std::int8_t* w, __m512i x) {
    return _mm512_madd_epi16(_mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w))), x);
}

// Four rows at a time share each load of x; 32 weights a step widened to 16 bits and multiplied
// pairwise into 32-bit sums. The four sums are named, not an array, so they stay in registers.
// Every input row runs over the same four weight rows while they are in the first-level cache.
__attribute__((target("avx512f,avx512bw"))) void int8RowsAvx512(std::int64_t N, std::int64_t K, const std::int8_t* W,
                                                                std::int64_t ldw, const float* scales,
                                                                const Int8Rows& in, float beta) {
    const std::int64_t wide = K / 32 * 32;
    std::int64_t i = 0;
    for (; i + 4 <= N; i += 4) {
        const std::int8_t *r0 = W + i * ldw, *r1 = r0 + ldw, *r2 = r1 + ldw, *r3 = r2 + ldw;
        for (std::int64_t m = 0; m < in.count; ++m) {
            const std::int16_t* xq = in.xq + m * in.ldx;
            float* y = in.y + m * in.ldy;
            __m512i a0 = _mm512_setzero_si512(), a1 = _mm512_setzero_si512(), a2 = _mm512_setzero_si512(),
                    a3 = _mm512_setzero_si512();
            for (std::int64_t k = 0; k < wide; k += 32) {
                const __m512i x = _mm512_loadu_si512(xq + k);
                a0 = _mm512_add_epi32(a0, widenedProducts(r0 + k, x));
                a1 = _mm512_add_epi32(a1, widenedProducts(r1 + k, x));
                a2 = _mm512_add_epi32(a2, widenedProducts(r2 + k, x));
                a3 = _mm512_add_epi32(a3, widenedProducts(r3 + k, x));
            }
            const std::int32_t sums[4] = {_mm512_reduce_add_epi32(a0), _mm512_reduce_add_epi32(a1),
                                          _mm512_reduce_add_epi32(a2), _mm512_reduce_add_epi32(a3)};
            const std::int8_t* rows[4] = {r0, r1, r2, r3};
            for (int r = 0; r < 4; ++r) {
                std::int32_t sum = sums[r];
                for (std::int64_t k = wide; k < K; ++k) sum += static_cast<std::int32_t>(rows[r][k]) * xq[k];
                const float value = scales[i + r] * in.xScales[m] * static_cast<float>(sum);
                y[i + r] = beta == 0.0f ? value : value + beta * y[i + r];
            }
        }
    }
    int8RowsPlain(i, N, K, W, ldw, scales, in, beta);
}

bool hasAvx512Bw() {
    static const bool supported = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    return supported;
}
#endif

}  // namespace

float quantiseStepInput(std::int64_t K, const float* x, std::int16_t* xq) {
    const auto magnitude = detail::magnitudeOf(x, K);
    if (!(magnitude.maximum > 0.0f) || !magnitude.finite) {
        std::fill(xq, xq + std::max<std::int64_t>(K, 0), std::int16_t{0});
        // A broken input must not pass for a zero one: NaN carries through as a float32 product would.
        return magnitude.finite ? 0.0f : std::numeric_limits<float>::quiet_NaN();
    }
    const float scale = magnitude.maximum / kInt8StepInputLevels;
    const float inverse = 1.0f / scale;
    for (std::int64_t k = 0; k < K; ++k) xq[k] = static_cast<std::int16_t>(std::nearbyint(x[k] * inverse));
    return scale;
}

void matrixVectorInt8(const Compute& compute, std::int64_t N, std::int64_t K, const std::int8_t* W, std::int64_t ldw,
                      const float* scales, const std::int16_t* xq, float xScale, float beta, float* y) {
    matrixRowsInt8(compute, 1, N, K, W, ldw, scales, xq, K, &xScale, beta, y, N);
}

void matrixRowsInt8(const Compute& compute, std::int64_t rows, std::int64_t N, std::int64_t K, const std::int8_t* W,
                    std::int64_t ldw, const float* scales, const std::int16_t* xq, std::int64_t ldx,
                    const float* xScales, float beta, float* y, std::int64_t ldy) {
    (void)compute;  // each weight is read once for all rows: the caller's thread alone, as above
    if (N <= 0 || rows <= 0) return;
    if (ldw < K || K > kInt8StepMaxColumns || (rows > 1 && (ldx < K || ldy < N))) {
        detail::badArgument("Matrix-vector product of " + std::to_string(N) + "x" + std::to_string(K) +
                            " with row stride " + std::to_string(ldw) + " is not possible in int8");
    }
    K = std::max<std::int64_t>(K, 0);
    const Int8Rows in{rows, xq, ldx, xScales, y, ldy};
#if defined(__x86_64__)
    if (hasAvx512Bw()) return int8RowsAvx512(N, K, W, ldw, scales, in, beta);
#endif
    int8RowsPlain(0, N, K, W, ldw, scales, in, beta);
}

}  // namespace quillmere::runtime::kernels
