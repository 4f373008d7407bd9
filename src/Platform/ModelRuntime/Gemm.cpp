#include "Platform/ModelRuntime/KernelSupport.hpp"
#include "Platform/ModelRuntime/Kernels.hpp"

#include <cblas.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <string>

namespace quillmere::runtime::kernels {

namespace {

// The runtime splits products over its own threads, so each OpenBLAS call runs on one; that
// keeps a model's thread budget its own and lets several models compute side by side.
void useSingleThreadedBlas() {
    static std::once_flag once;
    std::call_once(once, [] { openblas_set_num_threads(1); });
}

void gemmSingle(bool transA, bool transB, std::int64_t M, std::int64_t N, std::int64_t K, float alpha, const float* A,
                std::int64_t lda, const float* B, std::int64_t ldb, float beta, float* C, std::int64_t ldc) {
    if (M <= 0 || N <= 0) return;
    if (K <= 0) {
        for (std::int64_t i = 0; i < M; ++i) {
            for (std::int64_t j = 0; j < N; ++j) C[i * ldc + j] = beta == 0.0f ? 0.0f : beta * C[i * ldc + j];
        }
        return;
    }
    // BLAS would print a complaint and leave C untouched for a bad leading dimension, and its
    // integer arguments may be 32 bits wide: refuse both rather than return stale results.
    const std::int64_t needA = transA ? M : K, needB = transB ? K : N;
    if (lda < needA || ldb < needB || ldc < N) {
        detail::badArgument("Matrix product leading dimensions " + std::to_string(lda) + ", " + std::to_string(ldb) +
                            ", " + std::to_string(ldc) + " are too small for " + std::to_string(M) + "x" +
                            std::to_string(K) + " times " + std::to_string(K) + "x" + std::to_string(N));
    }
    constexpr std::int64_t kMaxBlas = std::numeric_limits<blasint>::max();
    if (M > kMaxBlas || N > kMaxBlas || K > kMaxBlas || lda > kMaxBlas || ldb > kMaxBlas || ldc > kMaxBlas) {
        detail::badArgument("Matrix product too large for the BLAS library");
    }
    cblas_sgemm(CblasRowMajor, transA ? CblasTrans : CblasNoTrans, transB ? CblasTrans : CblasNoTrans,
                static_cast<blasint>(M), static_cast<blasint>(N), static_cast<blasint>(K), alpha, A,
                static_cast<blasint>(lda), B, static_cast<blasint>(ldb), beta, C, static_cast<blasint>(ldc));
}

}  // namespace

void gemm(const Compute& compute, bool transA, bool transB, std::int64_t M, std::int64_t N, std::int64_t K, float alpha,
          const float* A, std::int64_t lda, const float* B, std::int64_t ldb, float beta, float* C, std::int64_t ldc) {
    useSingleThreadedBlas();
    const double flops = 2.0 * static_cast<double>(M) * static_cast<double>(N) * static_cast<double>(K);
    if (compute.threads <= 1 || flops < 4.0e6) {
        gemmSingle(transA, transB, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
        return;
    }
    // Split the wider side in blocks that keep the packed panels useful (multiples of 16).
    if (N >= M) {
        const std::int64_t grain = std::max<std::int64_t>(64, ((N / compute.threads) + 15) / 16 * 16);
        compute.parallelFor(N, grain, [&](std::int64_t begin, std::int64_t end) {
            const float* b = transB ? B + begin * ldb : B + begin;
            gemmSingle(transA, transB, M, end - begin, K, alpha, A, lda, b, ldb, beta, C + begin, ldc);
        });
    } else {
        const std::int64_t grain = std::max<std::int64_t>(16, ((M / compute.threads) + 7) / 8 * 8);
        compute.parallelFor(M, grain, [&](std::int64_t begin, std::int64_t end) {
            const float* a = transA ? A + begin : A + begin * lda;
            gemmSingle(transA, transB, end - begin, N, K, alpha, a, lda, B, ldb, beta, C + begin * ldc, ldc);
        });
    }
}

void linear(const Compute& compute, std::int64_t M, std::int64_t N, std::int64_t K, const float* x, std::int64_t ldx,
            const float* W, const float* bias, float* y, std::int64_t ldy) {
    if (bias) {
        for (std::int64_t i = 0; i < M; ++i) std::copy(bias, bias + N, y + i * ldy);
    }
    gemm(compute, false, true, M, N, K, 1.0f, x, ldx, W, K, bias ? 1.0f : 0.0f, y, ldy);
}

std::size_t linearWorkspaceSize(const PreparedLinear& weight, std::int64_t M, const Compute& compute) {
    return weight.workspaceSize(M, compute);
}

void linear(const Compute& compute, std::int64_t M, const float* x, std::int64_t ldx, const PreparedLinear& weight,
            float* y, std::int64_t ldy, float* workspace) {
    weight.apply(compute, M, x, ldx, y, ldy, workspace);
}

namespace {

struct MatrixOperand {
    const float* data = nullptr;
    bool transposed = false;
    std::int64_t ld = 0;
};

// Describes a [rows, cols] strided matrix for BLAS, or reports that it needs a copy.
bool describe(const float* base, std::int64_t rows, std::int64_t cols, std::int64_t rowStride, std::int64_t colStride,
              MatrixOperand& out) {
    out.data = base;
    if (colStride == 1 && (rows <= 1 || rowStride >= cols)) {
        out.transposed = false;
        out.ld = std::max<std::int64_t>(rows <= 1 ? cols : rowStride, std::max<std::int64_t>(cols, 1));
        return true;
    }
    if (rowStride == 1 && (cols <= 1 || colStride >= rows)) {
        out.transposed = true;
        out.ld = std::max<std::int64_t>(cols <= 1 ? rows : colStride, std::max<std::int64_t>(rows, 1));
        return true;
    }
    return false;
}

}  // namespace

void matmul(const Compute& compute, const Tensor& a, const Tensor& b, Tensor& out) {
    if (a.dataType() != DataType::float32 || b.dataType() != DataType::float32 || out.dataType() != DataType::float32) {
        throw RuntimeError(RuntimeError::Kind::unsupportedDataType, "matmul needs float32 tensors");
    }
    if (a.rank() < 2 || b.rank() < 2)
        detail::badArgument("matmul needs matrices, got " + shapeText(a.shape()) + " and " + shapeText(b.shape()));
    const auto M = a.dim(-2), K = a.dim(-1), N = b.dim(-1);
    if (b.dim(-2) != K)
        detail::badArgument("matmul inner sizes differ: " + shapeText(a.shape()) + " @ " + shapeText(b.shape()));
    Shape batchA(a.shape().begin(), a.shape().end() - 2), batchB(b.shape().begin(), b.shape().end() - 2);
    Shape batch = broadcastShape(batchA, batchB);
    Shape expected = batch;
    expected.push_back(M);
    expected.push_back(N);
    if (out.shape() != expected)
        detail::badArgument("matmul output shape " + shapeText(out.shape()) + ", expected " + shapeText(expected));

    Shape fullA = batch, fullB = batch;
    fullA.insert(fullA.end(), {M, K});
    fullB.insert(fullB.end(), {K, N});
    const Tensor ba = a.broadcastTo(fullA), bb = b.broadcastTo(fullB);
    const std::int64_t batches = elementCount(batch);
    std::vector<std::int64_t> index(batch.size(), 0);
    for (std::int64_t n = 0; n < batches; ++n) {
        std::int64_t offA = 0, offB = 0, offC = 0;
        for (std::size_t d = 0; d < batch.size(); ++d) {
            offA += index[d] * ba.strides()[d];
            offB += index[d] * bb.strides()[d];
            offC += index[d] * out.strides()[d];
        }
        Tensor ma = Tensor::borrow(static_cast<float*>(ba.data()) + offA, {M, K}, DataType::float32,
                                   {ba.stride(-2), ba.stride(-1)});
        Tensor mb = Tensor::borrow(static_cast<float*>(bb.data()) + offB, {K, N}, DataType::float32,
                                   {bb.stride(-2), bb.stride(-1)});
        Tensor mc = Tensor::borrow(static_cast<float*>(out.data()) + offC, {M, N}, DataType::float32,
                                   {out.stride(-2), out.stride(-1)});
        MatrixOperand oa, ob;
        Tensor ca, cb;
        if (!describe(ma.data<float>(), M, K, ma.stride(0), ma.stride(1), oa)) {
            ca = ma.clone();
            describe(ca.data<float>(), M, K, K, 1, oa);
        }
        if (!describe(mb.data<float>(), K, N, mb.stride(0), mb.stride(1), ob)) {
            cb = mb.clone();
            describe(cb.data<float>(), K, N, N, 1, ob);
        }
        if (mc.stride(1) == 1 && (M <= 1 || mc.stride(0) >= N)) {
            gemm(compute, oa.transposed, ob.transposed, M, N, K, 1.0f, oa.data, oa.ld, ob.data, ob.ld, 0.0f,
                 mc.data<float>(), M <= 1 ? std::max<std::int64_t>(N, 1) : mc.stride(0));
        } else {
            Tensor temp = Tensor::allocate({M, N}, DataType::float32, false);
            gemm(compute, oa.transposed, ob.transposed, M, N, K, 1.0f, oa.data, oa.ld, ob.data, ob.ld, 0.0f,
                 temp.data<float>(), std::max<std::int64_t>(N, 1));
            mc.copyFrom(temp);
        }
        for (std::size_t d = batch.size(); d-- > 0;) {
            if (++index[d] < batch[d]) break;
            index[d] = 0;
        }
    }
}

}  // namespace quillmere::runtime::kernels
