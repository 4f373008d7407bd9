#include "Platform/ModelRuntime/KernelSupport.hpp"
#include "Platform/ModelRuntime/Kernels.hpp"

#include <algorithm>
#include <cmath>

namespace quillmere::runtime::kernels {

namespace {

QM_VECTOR_CLONES void activateRange(Activation activation, std::int64_t begin, std::int64_t end, const float* x,
                                    float* y, float alpha) {
    switch (activation) {
    case Activation::identity:
        if (x != y) std::copy(x + begin, x + end, y + begin);
        break;
    case Activation::relu:
        for (std::int64_t i = begin; i < end; ++i) y[i] = x[i] > 0.0f ? x[i] : 0.0f;
        break;
    case Activation::relu6:
        for (std::int64_t i = begin; i < end; ++i) y[i] = std::min(std::max(x[i], 0.0f), 6.0f);
        break;
    case Activation::silu:
        for (std::int64_t i = begin; i < end; ++i) y[i] = x[i] / (1.0f + detail::fastExp(-x[i]));
        break;
    case Activation::elu:
        for (std::int64_t i = begin; i < end; ++i) y[i] = x[i] > 0.0f ? x[i] : alpha * std::expm1(x[i]);
        break;
    case Activation::tanh:
        for (std::int64_t i = begin; i < end; ++i) y[i] = std::tanh(x[i]);
        break;
    case Activation::sigmoid:
        for (std::int64_t i = begin; i < end; ++i) y[i] = detail::fastSigmoid(x[i]);
        break;
    }
}

QM_VECTOR_CLONES void gluRows(std::int64_t begin, std::int64_t end, std::int64_t n, const float* x, std::int64_t ldIn,
                              float* y, std::int64_t ldOut) {
    for (std::int64_t r = begin; r < end; ++r) {
        const float* a = x + r * ldIn;
        const float* gate = a + n;
        float* out = y + r * ldOut;
        for (std::int64_t i = 0; i < n; ++i) out[i] = a[i] / (1.0f + detail::fastExp(-gate[i]));
    }
}

QM_VECTOR_CLONES void binaryRun(BinaryOp op, std::int64_t n, const float* a, std::int64_t sa, const float* b,
                                std::int64_t sb, float* y, std::int64_t sy) {
    // Unit strides are the common case and the one the compiler vectorises.
    if (sa == 1 && sb == 1 && sy == 1) {
        switch (op) {
        case BinaryOp::add:
            for (std::int64_t i = 0; i < n; ++i) y[i] = a[i] + b[i];
            return;
        case BinaryOp::subtract:
            for (std::int64_t i = 0; i < n; ++i) y[i] = a[i] - b[i];
            return;
        case BinaryOp::multiply:
            for (std::int64_t i = 0; i < n; ++i) y[i] = a[i] * b[i];
            return;
        case BinaryOp::divide:
            for (std::int64_t i = 0; i < n; ++i) y[i] = a[i] / b[i];
            return;
        case BinaryOp::maximum:
            for (std::int64_t i = 0; i < n; ++i) y[i] = std::max(a[i], b[i]);
            return;
        case BinaryOp::minimum:
            for (std::int64_t i = 0; i < n; ++i) y[i] = std::min(a[i], b[i]);
            return;
        }
    }
    for (std::int64_t i = 0; i < n; ++i) {
        const float l = a[i * sa], r = b[i * sb];
        float v = 0;
        switch (op) {
        case BinaryOp::add:
            v = l + r;
            break;
        case BinaryOp::subtract:
            v = l - r;
            break;
        case BinaryOp::multiply:
            v = l * r;
            break;
        case BinaryOp::divide:
            v = l / r;
            break;
        case BinaryOp::maximum:
            v = std::max(l, r);
            break;
        case BinaryOp::minimum:
            v = std::min(l, r);
            break;
        }
        y[i * sy] = v;
    }
}

}  // namespace

void activate(const Compute& compute, Activation activation, std::int64_t n, const float* x, float* y, float alpha) {
    compute.parallelFor(n, detail::kMinElementsPerThread, [&](std::int64_t begin, std::int64_t end) {
        activateRange(activation, begin, end, x, y, alpha);
    });
}

void glu(const Compute& compute, std::int64_t rows, std::int64_t n, const float* x, std::int64_t ldIn, float* y,
         std::int64_t ldOut) {
    compute.parallelFor(rows, detail::elementGrain(n),
                        [&](std::int64_t begin, std::int64_t end) { gluRows(begin, end, n, x, ldIn, y, ldOut); });
}

void addScaled(std::int64_t n, const float* a, const float* b, float scale, float* y) {
    for (std::int64_t i = 0; i < n; ++i) y[i] = a[i] + scale * b[i];
}

Shape broadcastShape(const Shape& a, const Shape& b) {
    const std::size_t rank = std::max(a.size(), b.size());
    Shape out(rank, 1);
    for (std::size_t i = 0; i < rank; ++i) {
        const std::int64_t da = i < rank - a.size() ? 1 : a[i - (rank - a.size())];
        const std::int64_t db = i < rank - b.size() ? 1 : b[i - (rank - b.size())];
        if (da != db && da != 1 && db != 1)
            detail::badArgument("Shapes " + shapeText(a) + " and " + shapeText(b) + " do not broadcast");
        out[i] = da == 1 ? db : da;
    }
    return out;
}

void binary(const Compute& compute, BinaryOp op, const Tensor& a, const Tensor& b, Tensor& out) {
    if (a.dataType() != DataType::float32 || b.dataType() != DataType::float32 || out.dataType() != DataType::float32) {
        throw RuntimeError(RuntimeError::Kind::unsupportedDataType, "Element-wise arithmetic needs float32 tensors");
    }
    const Shape shape = broadcastShape(a.shape(), b.shape());
    if (out.shape() != shape)
        detail::badArgument("Output shape " + shapeText(out.shape()) + ", expected " + shapeText(shape));
    if (out.count() == 0) return;
    const Tensor ba = a.broadcastTo(shape), bb = b.broadcastTo(shape);
    const float* pa = static_cast<const float*>(ba.data());
    const float* pb = static_cast<const float*>(bb.data());
    float* py = static_cast<float*>(out.data());
    const std::size_t rank = shape.size();
    if (rank == 0) {
        binaryRun(op, 1, pa, 1, pb, 1, py, 1);
        return;
    }
    const std::int64_t inner = shape[rank - 1];
    const std::int64_t rows = out.count() / inner;
    compute.parallelFor(rows, detail::elementGrain(inner), [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t row = begin; row < end; ++row) {
            std::int64_t rest = row, oa = 0, ob = 0, oy = 0;
            for (std::size_t d = rank - 1; d-- > 0;) {
                const std::int64_t i = rest % shape[d];
                rest /= shape[d];
                oa += i * ba.strides()[d];
                ob += i * bb.strides()[d];
                oy += i * out.strides()[d];
            }
            binaryRun(op, inner, pa + oa, ba.strides()[rank - 1], pb + ob, bb.strides()[rank - 1], py + oy,
                      out.strides()[rank - 1]);
        }
    });
}

}  // namespace quillmere::runtime::kernels
