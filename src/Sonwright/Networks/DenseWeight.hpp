#pragma once

#include "Platform/ModelRuntime/Tensor.hpp"
#include "Platform/ModelRuntime/ThreadPool.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace sonwright::networks {

// One weight matrix of a network with its optional bias, applied to rows of activations:
// y[rows, out] = x[rows, in] W^T + b. Every product of a network with one of its weights goes
// through here, so how a weight is kept for the kernel (dense float32 today; a layout prepared
// once at load, float16 read in place, int8) is decided in this one place.
class DenseWeight {
public:
    DenseWeight() = default;
    // weight [out, in], float32 or float16; bias [out] or none.
    explicit DenseWeight(const quillmere::runtime::Tensor& weight,
                         const std::optional<quillmere::runtime::Tensor>& bias = std::nullopt);
    // From dense values, for weights a network reshapes or combines at load.
    DenseWeight(std::int64_t outputs, std::int64_t inputs, std::vector<float> weight, std::vector<float> bias = {});

    // Several weights over the same input as one, their outputs side by side in the given order
    // (one product instead of several).
    static DenseWeight stacked(const std::vector<DenseWeight>& parts);

    std::int64_t inputs() const noexcept { return inputs_; }
    std::int64_t outputs() const noexcept { return outputs_; }
    bool hasBias() const noexcept { return !bias_.empty(); }

    // y = x W^T + b over `rows` rows (row strides ldx and ldy, in floats).
    void apply(const quillmere::runtime::Compute& compute, std::int64_t rows, const float* x, std::int64_t ldx,
               float* y, std::int64_t ldy) const;
    // y += x W^T + b.
    void accumulate(const quillmere::runtime::Compute& compute, std::int64_t rows, const float* x, std::int64_t ldx,
                    float* y, std::int64_t ldy) const;

private:
    std::int64_t outputs_ = 0, inputs_ = 0;
    quillmere::runtime::Tensor weight_;  // [out, in], dense float32
    std::vector<float> bias_;
};

}  // namespace sonwright::networks
