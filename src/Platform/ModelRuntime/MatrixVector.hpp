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

}  // namespace quillmere::runtime::kernels
