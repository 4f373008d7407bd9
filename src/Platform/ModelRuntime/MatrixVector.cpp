#include "Platform/ModelRuntime/MatrixVector.hpp"

#include "Platform/ModelRuntime/KernelSupport.hpp"

#include <cblas.h>

#include <limits>
#include <mutex>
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
    // One row reads each weight once: waking other threads costs more than they save (measured:
    // an 8198 x 640 joint output ran 3.6 times slower on 16 threads than on one), so the
    // product runs on the caller's thread whatever its budget.
    (void)compute;
    // As for every product of the runtime, the library itself stays on one thread.
    static std::once_flag once;
    std::call_once(once, [] { openblas_set_num_threads(1); });
    cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<blasint>(N), static_cast<blasint>(K), 1.0f, W,
                static_cast<blasint>(ldw), x, 1, beta, y, 1);
}

}  // namespace quillmere::runtime::kernels
