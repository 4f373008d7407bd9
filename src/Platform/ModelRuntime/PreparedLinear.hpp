#pragma once

#include "Platform/ModelRuntime/Tensor.hpp"
#include "Platform/ModelRuntime/ThreadPool.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere::runtime {

// How a prepared weight is stored and multiplied.
//   float32: reordered once into the blocked layout of the product kernel (oneDNN).
//   float16: the half-precision weight itself, used in place (no float32 copy is kept); each
//            call widens one small panel at a time inside the product.
//   int8:    8-bit weights with one scale per output channel; each call quantises its input
//            rows to 8 bits with one scale per row.
enum class WeightPrecision { float32, float16, int8 };
std::string_view weightPrecisionName(WeightPrecision precision) noexcept;
// The precision of that name ("float32", "float16", "int8"), or none.
std::optional<WeightPrecision> weightPrecisionNamed(std::string_view name) noexcept;

// The weight W [N, K] (one output per row, as a linear layer stores it) and bias [N] of
// y = x W^T + b, prepared once at load in the layout the product kernel wants, so no call
// repacks or converts the whole weight.
//
// A prepared weight is immutable: copies share it, and any number of threads may apply it at
// once, each with its own workspace. A call on one thread (Compute::singleThread()) runs
// entirely on the caller and never touches a thread pool.
class PreparedLinear {
public:
    PreparedLinear() = default;

    // weight: float32 or float16 [N, K] with unit column stride; bias: float32 or float16 [N],
    // or a tensor without storage for none. float32 and int8 need a float32 or float16 weight;
    // float16 needs a float16 weight (it is used in place, so it must outlive nothing: the
    // prepared weight keeps it alive).
    static PreparedLinear prepare(const Tensor& weight, const Tensor& bias, WeightPrecision precision);
    // The weight's own precision: float16 stays float16, float32 stays float32.
    static PreparedLinear prepare(const Tensor& weight, const Tensor& bias = {});

    bool isEmpty() const noexcept { return impl_ == nullptr; }
    std::int64_t outputs() const noexcept;  // N
    std::int64_t inputs() const noexcept;   // K
    WeightPrecision precision() const noexcept;
    // Bytes of weight storage this object holds of its own (0 for float16, which uses the
    // weight tensor in place).
    std::size_t ownedBytes() const noexcept;

    // Floats of workspace one call of `rows` rows on `compute` needs, whatever its row strides.
    std::size_t workspaceSize(std::int64_t rows, const Compute& compute) const;
    // The kernel a call of `rows` rows runs ("brg:avx512_core", ...), for logs and benchmarks.
    std::string kernelName(std::int64_t rows, const Compute& compute) const;
    // y[rows, N] = x[rows, K] W^T + b; row strides ldx >= K and ldy >= N. The workspace holds
    // workspaceSize(rows, compute) floats.
    void apply(const Compute& compute, std::int64_t rows, const float* x, std::int64_t ldx, float* y, std::int64_t ldy,
               float* workspace) const;

    struct Impl;

private:
    std::shared_ptr<const Impl> impl_;
};

}  // namespace quillmere::runtime
