#include "Sonwright/Networks/DenseWeight.hpp"

#include "Platform/ModelRuntime/Kernels.hpp"
#include "Platform/ModelRuntime/MatrixVector.hpp"
#include "Platform/ModelRuntime/RuntimeError.hpp"
#include "Sonwright/Networks/NetworkWeights.hpp"

#include <algorithm>

namespace sonwright::networks {

using quillmere::runtime::Compute;
using quillmere::runtime::PreparedLinear;
using quillmere::runtime::RuntimeError;
using quillmere::runtime::WeightPrecision;

namespace {

[[noreturn]] void badShape(const std::string& message) {
    throw RuntimeError(RuntimeError::Kind::invalidShape, message);
}

void checkShapes(const LinearTensors& t) {
    if (t.weight.rank() != 2) {
        badShape("A weight matrix needs two dimensions, got " + quillmere::runtime::shapeText(t.weight.shape()));
    }
    if (t.bias && t.bias->shape() != Shape{t.weight.dim(0)}) {
        badShape("A bias of " + std::to_string(t.weight.dim(0)) + " values is needed, got " +
                 quillmere::runtime::shapeText(t.bias->shape()));
    }
}

// float16 when every part is float16 (combining weights must not widen them), else float32.
DataType commonType(const std::vector<LinearTensors>& parts) {
    for (const auto& part : parts) {
        if (part.weight.dataType() != DataType::float16) return DataType::float32;
    }
    return DataType::float16;
}

}  // namespace

LinearTensors LinearTensors::stacked(const std::vector<LinearTensors>& parts) {
    std::int64_t outputs = 0;
    const std::int64_t inputs = parts.empty() ? 0 : parts.front().weight.dim(1);
    bool anyBias = false;
    for (const auto& part : parts) {
        checkShapes(part);
        if (part.weight.dim(1) != inputs) badShape("Stacked weights must share their input width");
        outputs += part.weight.dim(0);
        anyBias = anyBias || part.bias.has_value();
    }
    LinearTensors result{Tensor::allocate({outputs, inputs}, commonType(parts), false), std::nullopt};
    if (anyBias) result.bias = Tensor::allocate({outputs}, DataType::float32, true);
    std::int64_t row = 0;
    for (const auto& part : parts) {
        const std::int64_t n = part.weight.dim(0);
        result.weight.slice(0, row, n).copyFrom(part.weight);
        if (part.bias) result.bias->slice(0, row, n).copyFrom(*part.bias);
        row += n;
    }
    return result;
}

LinearTensors LinearTensors::joined(const std::vector<LinearTensors>& parts) {
    std::int64_t inputs = 0;
    const std::int64_t outputs = parts.empty() ? 0 : parts.front().weight.dim(0);
    bool anyBias = false;
    for (const auto& part : parts) {
        checkShapes(part);
        if (part.weight.dim(0) != outputs) badShape("Joined weights must share their output width");
        inputs += part.weight.dim(1);
        anyBias = anyBias || part.bias.has_value();
    }
    LinearTensors result{Tensor::allocate({outputs, inputs}, commonType(parts), false), std::nullopt};
    std::vector<float> bias(anyBias ? static_cast<std::size_t>(outputs) : 0, 0.0f);
    std::int64_t column = 0;
    for (const auto& part : parts) {
        const std::int64_t n = part.weight.dim(1);
        result.weight.slice(1, column, n).copyFrom(part.weight);
        if (part.bias) {
            const auto values = floatValues(*part.bias);
            for (std::size_t i = 0; i < bias.size(); ++i) bias[i] += values[i];
        }
        column += n;
    }
    if (anyBias) result.bias = Tensor::fromValues<float>({outputs}, bias);
    return result;
}

DenseWeight DenseWeight::forRows(const LinearTensors& tensors, std::optional<WeightPrecision> precision) {
    checkShapes(tensors);
    DenseWeight w;
    w.outputs_ = tensors.weight.dim(0);
    w.inputs_ = tensors.weight.dim(1);
    const Tensor bias = tensors.bias.value_or(Tensor());
    if (!precision) {
        w.prepared_ = PreparedLinear::prepare(tensors.weight, bias);
    } else if (*precision == WeightPrecision::float16 && tensors.weight.dataType() != DataType::float16) {
        // A float16 product reads a float16 weight in place: a wider one is rounded once here.
        w.prepared_ = PreparedLinear::prepare(tensors.weight.converted(DataType::float16), bias, *precision);
    } else {
        w.prepared_ = PreparedLinear::prepare(tensors.weight, bias, *precision);
    }
    return w;
}

DenseWeight DenseWeight::forSteps(const LinearTensors& tensors) {
    checkShapes(tensors);
    DenseWeight w;
    w.outputs_ = tensors.weight.dim(0);
    w.inputs_ = tensors.weight.dim(1);
    // A dense tensor of the file is used where it lies (a view of the mapping), float16 included.
    const Tensor& weight = tensors.weight;
    if (weight.dataType() == DataType::float16 || weight.dataType() == DataType::float32) {
        w.plain_ = weight.contiguous();
    } else {
        w.plain_ = weight.converted(DataType::float32);
    }
    if (tensors.bias) w.bias_ = floatValues(*tensors.bias);
    return w;
}

WeightPrecision DenseWeight::precision() const noexcept {
    if (!prepared_.isEmpty()) return prepared_.precision();
    return plain_.dataType() == DataType::float16 ? WeightPrecision::float16 : WeightPrecision::float32;
}

std::size_t DenseWeight::workspaceSize(std::int64_t rows, const Compute& compute) const {
    return prepared_.isEmpty() ? 0 : prepared_.workspaceSize(rows, compute);
}

void DenseWeight::apply(const Compute& compute, std::int64_t rows, const float* x, std::int64_t ldx, float* y,
                        std::int64_t ldy, float* workspace) const {
    if (!prepared_.isEmpty()) {
        quillmere::runtime::kernels::linear(compute, rows, x, ldx, prepared_, y, ldy, workspace);
        return;
    }
    const bool half = plain_.dataType() == DataType::float16;
    const float beta = bias_.empty() ? 0.0f : 1.0f;
    for (std::int64_t r = 0; r < rows; ++r) {
        float* out = y + r * ldy;
        if (!bias_.empty()) std::copy(bias_.begin(), bias_.end(), out);
        if (half) {
            quillmere::runtime::kernels::matrixVectorHalf(compute, outputs_, inputs_, plain_.data<std::uint16_t>(),
                                                          inputs_, x + r * ldx, beta, out);
        } else {
            quillmere::runtime::kernels::matrixVector(compute, outputs_, inputs_, plain_.data<float>(), inputs_,
                                                      x + r * ldx, beta, out);
        }
    }
}

}  // namespace sonwright::networks
