#include "Platform/ModelRuntime/MatrixVector.hpp"

#include "Platform/ModelRuntime/KernelSupport.hpp"

#include <cblas.h>

#include <algorithm>
#include <limits>
#include <string>

namespace quillmere::runtime::kernels {

void matrixVector(const Compute& compute, std::int64_t N, std::int64_t K, const float* W, std::int64_t ldw,
                  const float* x, float beta, float* y) {
    if (N <= 0) return;
    if (K <= 0) {
        for (std::int64_t i = 0; i < N; ++i) y[i] = beta == 0.0f ? 0.0f : beta * y[i];
        return;
    }
    constexpr std::int64_t kMaxBlas = std::numeric_limits<blasint>::max();
    if (ldw < K || N > kMaxBlas || K > kMaxBlas || ldw > kMaxBlas) {
        detail::badArgument("Matrix-vector product of " + std::to_string(N) + "x" + std::to_string(K) +
                            " with row stride " + std::to_string(ldw) + " is not possible");
    }
    // Below a few hundred kilobytes of weight a second thread costs more than it saves.
    const std::int64_t grain = std::max<std::int64_t>(64, (1 << 16) / std::max<std::int64_t>(K, 1));
    compute.parallelFor(N, grain, [&](std::int64_t begin, std::int64_t end) {
        cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<blasint>(end - begin), static_cast<blasint>(K), 1.0f,
                    W + begin * ldw, static_cast<blasint>(ldw), x, 1, beta, y + begin, 1);
    });
}

}  // namespace quillmere::runtime::kernels
