#include "Sonwright/Networks/DenseWeight.hpp"

#include "Platform/ModelRuntime/Kernels.hpp"
#include "Platform/ModelRuntime/MatrixVector.hpp"
#include "Platform/ModelRuntime/RuntimeError.hpp"
#include "Sonwright/Networks/NetworkWeights.hpp"

#include <algorithm>
#include <cmath>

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

DenseWeight DenseWeight::forSteps(const LinearTensors& tensors, std::optional<WeightPrecision> precision) {
    checkShapes(tensors);
    DenseWeight w;
    w.outputs_ = tensors.weight.dim(0);
    w.inputs_ = tensors.weight.dim(1);
    if (tensors.bias) w.bias_ = floatValues(*tensors.bias);
    if (precision == WeightPrecision::int8) {
        if (w.inputs_ > quillmere::runtime::kernels::kInt8StepMaxColumns) {
            badShape("An int8 step weight holds at most " +
                     std::to_string(quillmere::runtime::kernels::kInt8StepMaxColumns) + " inputs, not " +
                     std::to_string(w.inputs_));
        }
        // One scale per output row (its largest magnitude over 127), rounded to nearest.
        const std::vector<float> values = floatValues(tensors.weight);
        w.quantised_.resize(values.size());
        w.rowScales_.resize(static_cast<std::size_t>(w.outputs_));
        const auto K = static_cast<std::size_t>(w.inputs_);
        for (std::size_t n = 0; n < w.rowScales_.size(); ++n) {
            const float* row = values.data() + n * K;
            float largest = 0.0f;
            for (std::size_t k = 0; k < K; ++k) largest = std::max(largest, std::abs(row[k]));
            const float scale = largest > 0.0f ? largest / 127.0f : 1.0f;
            w.rowScales_[n] = scale;
            for (std::size_t k = 0; k < K; ++k) {
                w.quantised_[n * K + k] =
                    static_cast<std::int8_t>(std::clamp(std::nearbyint(row[k] / scale), -127.0f, 127.0f));
            }
        }
        return w;
    }
    // A dense tensor of the file is used where it lies (a view of the mapping), float16 included,
    // unless another type was asked for.
    const Tensor& weight = tensors.weight;
    DataType type = weight.dataType() == DataType::float16 ? DataType::float16 : DataType::float32;
    if (precision) type = *precision == WeightPrecision::float16 ? DataType::float16 : DataType::float32;
    w.plain_ = weight.dataType() == type ? weight.contiguous() : weight.converted(type);
    return w;
}

WeightPrecision DenseWeight::precision() const noexcept {
    if (!prepared_.isEmpty()) return prepared_.precision();
    if (!quantised_.empty()) return WeightPrecision::int8;
    return plain_.dataType() == DataType::float16 ? WeightPrecision::float16 : WeightPrecision::float32;
}

std::size_t DenseWeight::workspaceSize(std::int64_t rows, const Compute& compute) const {
    // An int8 step quantises its input rows into 16-bit integers, with one scale each.
    if (!quantised_.empty()) {
        const auto r = static_cast<std::size_t>(std::max<std::int64_t>(rows, 1));
        return (r * static_cast<std::size_t>(inputs_) + 1) / 2 + r;
    }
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
    if (!bias_.empty()) {
        for (std::int64_t r = 0; r < rows; ++r) std::copy(bias_.begin(), bias_.end(), y + r * ldy);
    }
    if (!quantised_.empty()) {
        // All rows in one pass over the weights, each row exactly as it would come out alone.
        auto* xq = reinterpret_cast<std::int16_t*>(workspace);
        float* xScales =
            workspace +
            (static_cast<std::size_t>(std::max<std::int64_t>(rows, 1)) * static_cast<std::size_t>(inputs_) + 1) / 2;
        for (std::int64_t r = 0; r < rows; ++r) {
            xScales[r] = quillmere::runtime::kernels::quantiseStepInput(inputs_, x + r * ldx, xq + r * inputs_);
        }
        quillmere::runtime::kernels::matrixRowsInt8(compute, rows, outputs_, inputs_, quantised_.data(), inputs_,
                                                    rowScales_.data(), xq, inputs_, xScales, beta, y, ldy);
        return;
    }
    for (std::int64_t r = 0; r < rows; ++r) {
        float* out = y + r * ldy;
        if (half) {
            quillmere::runtime::kernels::matrixVectorHalf(compute, outputs_, inputs_, plain_.data<std::uint16_t>(),
                                                          inputs_, x + r * ldx, beta, out);
        } else {
            quillmere::runtime::kernels::matrixVector(compute, outputs_, inputs_, plain_.data<float>(), inputs_,
                                                      x + r * ldx, beta, out);
        }
    }
}

float* productScratch(quillmere::runtime::RunContext& context, const DenseWeight& weight, std::int64_t rows) {
    const std::size_t size = weight.workspaceSize(rows, context.compute);
    return size ? context.workspace.floats(size) : nullptr;
}

}  // namespace sonwright::networks
