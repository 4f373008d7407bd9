#pragma once

#include "Platform/ModelRuntime/ThreadPool.hpp"

#include <cstdint>

namespace quillmere::runtime::kernels {

// y[N] = W[N,K] x[K] + beta * y, W row-major with row stride ldw. The one-row product of a
// recurrent or joint step: it reads the weight once and packs nothing, where a general matrix
// product would copy the whole weight into its panels first. It runs on the calling thread.
void matrixVector(const Compute& compute, std::int64_t N, std::int64_t K, const float* W, std::int64_t ldw,
                  const float* x, float beta, float* y);

// The same with a half-precision weight (IEEE binary16 bit patterns), widened inside the loop: a
// float16 weight is read in place at half the memory traffic, and no float32 copy exists.
void matrixVectorHalf(const Compute& compute, std::int64_t N, std::int64_t K, const std::uint16_t* W, std::int64_t ldw,
                      const float* x, float beta, float* y);

// Levels of an input row quantised for matrixVectorInt8: 12 bits keep the input's rounding far
// below the weights' while a row of 8-bit weights by 12-bit inputs still sums in 32 bits for any
// width up to 2^31 / (127 * 4095) ~ 4100 columns.
inline constexpr float kInt8StepInputLevels = 4095.0f;
inline constexpr std::int64_t kInt8StepMaxColumns = 4096;

// x[K] as integers for matrixVectorInt8: xq = round(x / scale) with scale = max|x| / levels
// (returned; 0 for an all-zero row and NaN for a row with a non-finite value, whose xq are zero).
float quantiseStepInput(std::int64_t K, const float* x, std::int16_t* xq);

// y[N] = scales[n] * xScale * (W[N,K] xq[K]) + beta * y with 8-bit weights (one scale per row)
// and an input quantised by quantiseStepInput: the int8 step product, a quarter of the float32
// weight traffic, allocating nothing. K at most kInt8StepMaxColumns. The caller's thread alone.
void matrixVectorInt8(const Compute& compute, std::int64_t N, std::int64_t K, const std::int8_t* W, std::int64_t ldw,
                      const float* scales, const std::int16_t* xq, float xScale, float beta, float* y);

// The same over `rows` quantised input rows at once (row r at xq + r * ldx with scale xScales[r],
// its outputs at y + r * ldy): each block of weights is read from memory once for every row, and
// each row's outputs are bit for bit those matrixVectorInt8 gives for that row alone, so a caller
// may batch rows without changing a single result.
void matrixRowsInt8(const Compute& compute, std::int64_t rows, std::int64_t N, std::int64_t K, const std::int8_t* W,
                    std::int64_t ldw, const float* scales, const std::int16_t* xq, std::int64_t ldx,
                    const float* xScales, float beta, float* y, std::int64_t ldy);

}  // namespace quillmere::runtime::kernels
