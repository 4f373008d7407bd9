#include "Sonwright/Networks/DenseWeight.hpp"

#include "Platform/ModelRuntime/Kernels.hpp"
#include "Platform/ModelRuntime/MatrixVector.hpp"
#include "Platform/ModelRuntime/RuntimeError.hpp"
#include "Sonwright/Networks/NetworkWeights.hpp"

#include <algorithm>

namespace sonwright::networks {

using quillmere::runtime::Compute;
using quillmere::runtime::RuntimeError;

DenseWeight::DenseWeight(const Tensor& weight, const std::optional<Tensor>& bias) {
    if (weight.rank() != 2) {
        throw RuntimeError(RuntimeError::Kind::invalidShape, "A weight matrix needs two dimensions, got " +
                                                                 quillmere::runtime::shapeText(weight.shape()));
    }
    outputs_ = weight.dim(0);
    inputs_ = weight.dim(1);
    // A float32 weight from the file is used where it lies (a view of the mapping); anything
    // else is converted once here.
    weight_ =
        weight.dataType() == DataType::float32 && weight.isContiguous() ? weight : weight.converted(DataType::float32);
    if (bias) {
        if (bias->shape() != Shape{outputs_}) {
            throw RuntimeError(RuntimeError::Kind::invalidShape, "A bias of " + std::to_string(outputs_) +
                                                                     " values is needed, got " +
                                                                     quillmere::runtime::shapeText(bias->shape()));
        }
        bias_ = floatValues(*bias);
    }
}

DenseWeight::DenseWeight(std::int64_t outputs, std::int64_t inputs, std::vector<float> weight, std::vector<float> bias)
    : outputs_(outputs), inputs_(inputs), bias_(std::move(bias)) {
    if (static_cast<std::int64_t>(weight.size()) != outputs * inputs ||
        (!bias_.empty() && static_cast<std::int64_t>(bias_.size()) != outputs)) {
        throw RuntimeError(RuntimeError::Kind::invalidShape, "Weight values do not match their matrix");
    }
    weight_ = Tensor::fromValues<float>({outputs, inputs}, weight);
}

DenseWeight DenseWeight::stacked(const std::vector<DenseWeight>& parts) {
    std::int64_t outputs = 0;
    const std::int64_t inputs = parts.empty() ? 0 : parts.front().inputs_;
    bool anyBias = false;
    for (const auto& part : parts) {
        if (part.inputs_ != inputs) {
            throw RuntimeError(RuntimeError::Kind::invalidShape, "Stacked weights must share their input width");
        }
        outputs += part.outputs_;
        anyBias = anyBias || part.hasBias();
    }
    std::vector<float> weight, bias;
    weight.reserve(static_cast<std::size_t>(outputs * inputs));
    for (const auto& part : parts) {
        const float* data = part.weight_.data<float>();
        weight.insert(weight.end(), data, data + part.outputs_ * inputs);
        if (!anyBias) continue;
        if (part.hasBias()) {
            bias.insert(bias.end(), part.bias_.begin(), part.bias_.end());
        } else {
            bias.insert(bias.end(), static_cast<std::size_t>(part.outputs_), 0.0f);
        }
    }
    return DenseWeight(outputs, inputs, std::move(weight), std::move(bias));
}

void DenseWeight::apply(const Compute& compute, std::int64_t rows, const float* x, std::int64_t ldx, float* y,
                        std::int64_t ldy) const {
    if (rows == 1) {
        // One row (a recurrent or joint step): read the weight once, unpacked.
        if (hasBias()) std::copy(bias_.begin(), bias_.end(), y);
        quillmere::runtime::kernels::matrixVector(compute, outputs_, inputs_, weight_.data<float>(), inputs_, x,
                                                  hasBias() ? 1.0f : 0.0f, y);
        return;
    }
    quillmere::runtime::kernels::linear(compute, rows, outputs_, inputs_, x, ldx, weight_.data<float>(),
                                        hasBias() ? bias_.data() : nullptr, y, ldy);
}

void DenseWeight::accumulate(const Compute& compute, std::int64_t rows, const float* x, std::int64_t ldx, float* y,
                             std::int64_t ldy) const {
    if (hasBias()) {
        for (std::int64_t r = 0; r < rows; ++r) {
            float* row = y + r * ldy;
            for (std::int64_t i = 0; i < outputs_; ++i) row[i] += bias_[static_cast<std::size_t>(i)];
        }
    }
    if (rows == 1) {
        quillmere::runtime::kernels::matrixVector(compute, outputs_, inputs_, weight_.data<float>(), inputs_, x, 1.0f,
                                                  y);
        return;
    }
    quillmere::runtime::kernels::gemm(compute, false, true, rows, outputs_, inputs_, 1.0f, x, ldx,
                                      weight_.data<float>(), inputs_, 1.0f, y, ldy);
}

}  // namespace sonwright::networks
