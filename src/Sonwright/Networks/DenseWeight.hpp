#pragma once

#include "Platform/ModelRuntime/PreparedLinear.hpp"
#include "Platform/ModelRuntime/Program.hpp"
#include "Platform/ModelRuntime/Tensor.hpp"
#include "Platform/ModelRuntime/ThreadPool.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace sonwright::networks {

// A linear layer's tensors as the weight file holds them, before they are prepared: weight
// [out, in] and optional bias [out], float32 or float16.
struct LinearTensors {
    quillmere::runtime::Tensor weight;
    std::optional<quillmere::runtime::Tensor> bias;

    // Layers over the same input as one, their outputs side by side in the given order (one
    // product instead of several). Layers without a bias add zeros.
    static LinearTensors stacked(const std::vector<LinearTensors>& parts);
    // Layers whose outputs are summed, as one over their inputs laid side by side in the given
    // order; the biases add up.
    static LinearTensors joined(const std::vector<LinearTensors>& parts);
};

// One weight matrix of a network with its optional bias, applied to rows of activations:
// y[rows, out] = x[rows, in] W^T + b. Every product of a network with one of its weights goes
// through here, so how a weight is kept for its kernel is decided in this one place:
//   forRows:  prepared once at load for the product kernel, in the precision asked (float32
//             reordered for the kernel, float16 read in place, int8 with per-channel scales).
//             For an encoder's frames.
//   forSteps: the plain matrix (float32, or float16 read in place), multiplied one row at a time
//             by the matrix-vector kernel, which reads each weight once, packs nothing and
//             allocates nothing. For recurrent and joint steps. Asked for float16 the plain
//             matrix is float16 (rounded once when stored wider); asked for int8 it is quantised
//             once with one scale per output and each row of input to 12 bits per call: a step
//             reads half or a quarter of the bytes, at a rounding the step's callers accept.
// Immutable once made; any number of threads may apply it at once, each with its own workspace.
class DenseWeight {
public:
    DenseWeight() = default;

    // Without a precision the weight keeps its own: float16 stays float16, float32 float32.
    static DenseWeight forRows(const LinearTensors& tensors,
                               std::optional<quillmere::runtime::WeightPrecision> precision = std::nullopt);
    // Without a precision the weight is kept plain as stored.
    static DenseWeight forSteps(const LinearTensors& tensors,
                                std::optional<quillmere::runtime::WeightPrecision> precision = std::nullopt);

    std::int64_t inputs() const noexcept { return inputs_; }
    std::int64_t outputs() const noexcept { return outputs_; }
    quillmere::runtime::WeightPrecision precision() const noexcept;

    // Floats of workspace one apply() of `rows` rows on `compute` needs (0: none; pass null).
    std::size_t workspaceSize(std::int64_t rows, const quillmere::runtime::Compute& compute) const;
    // y = x W^T + b over `rows` rows (row strides ldx and ldy, in floats).
    void apply(const quillmere::runtime::Compute& compute, std::int64_t rows, const float* x, std::int64_t ldx,
               float* y, std::int64_t ldy, float* workspace) const;

private:
    std::int64_t outputs_ = 0, inputs_ = 0;
    quillmere::runtime::PreparedLinear prepared_;  // forRows
    quillmere::runtime::Tensor plain_;             // forSteps: [out, in], float32 or float16, dense
    std::vector<std::int8_t> quantised_;           // forSteps in int8: [out, in]
    std::vector<float> rowScales_;                 // forSteps in int8: one per output
    std::vector<float> bias_;                      // forSteps; empty: none
};

// The workspace one apply() of `rows` rows needs, taken from the run's scratch (null: none).
float* productScratch(quillmere::runtime::RunContext& context, const DenseWeight& weight, std::int64_t rows);

}  // namespace sonwright::networks
