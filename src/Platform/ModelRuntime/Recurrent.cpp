#include "Platform/ModelRuntime/KernelSupport.hpp"
#include "Platform/ModelRuntime/Kernels.hpp"

#include <algorithm>
#include <cmath>

namespace quillmere::runtime::kernels {

std::size_t lstmWorkspaceSize(std::int64_t batch, std::int64_t hidden) {
    return static_cast<std::size_t>(batch * 4 * hidden);
}

QM_VECTOR_CLONES void lstmUpdate(std::int64_t hidden, const float* gates, const float* c, float* hOut, float* cOut) {
    // Blocks of new values in locals, stored after: the compiler vectorises a loop whose stores
    // cannot alias its loads, where checking every pair of the five arrays at run time defeats it.
    constexpr std::int64_t kBlock = 16;
    for (std::int64_t begin = 0; begin < hidden; begin += kBlock) {
        const std::int64_t n = std::min(kBlock, hidden - begin);
        const float* g = gates + begin;
        float nextCell[kBlock], nextHidden[kBlock];
        for (std::int64_t j = 0; j < n; ++j) {
            const float i = detail::fastSigmoid(g[j]);
            const float f = detail::fastSigmoid(g[hidden + j]);
            const float cell = detail::fastTanh(g[2 * hidden + j]);
            const float o = detail::fastSigmoid(g[3 * hidden + j]);
            nextCell[j] = f * c[begin + j] + i * cell;
            nextHidden[j] = o * detail::fastTanh(nextCell[j]);
        }
        std::copy_n(nextCell, n, cOut + begin);
        std::copy_n(nextHidden, n, hOut + begin);
    }
}

void lstmCell(const Compute& compute, std::int64_t batch, std::int64_t inputSize, std::int64_t hidden, const float* x,
              const float* h, const float* c, const float* Wih, const float* Whh, const float* bih, const float* bhh,
              float* hOut, float* cOut, float* workspace) {
    if (batch < 0 || inputSize < 0 || hidden < 1) detail::badArgument("Invalid LSTM sizes");
    const std::int64_t G = 4 * hidden;
    float* gates = workspace;
    for (std::int64_t b = 0; b < batch; ++b) {
        float* row = gates + b * G;
        for (std::int64_t j = 0; j < G; ++j) row[j] = (bih ? bih[j] : 0.0f) + (bhh ? bhh[j] : 0.0f);
    }
    gemm(compute, false, true, batch, G, inputSize, 1.0f, x, inputSize, Wih, inputSize, 1.0f, gates, G);
    gemm(compute, false, true, batch, G, hidden, 1.0f, h, hidden, Whh, hidden, 1.0f, gates, G);
    // The gates are complete before any state is written, so hOut/cOut may alias h/c.
    for (std::int64_t b = 0; b < batch; ++b) {
        lstmUpdate(hidden, gates + b * G, c + b * hidden, hOut + b * hidden, cOut + b * hidden);
    }
}

}  // namespace quillmere::runtime::kernels
