#include "Platform/ModelRuntime/KernelSupport.hpp"
#include "Platform/ModelRuntime/Kernels.hpp"

#include <algorithm>
#include <cmath>

namespace quillmere::runtime::kernels {

namespace {

std::int64_t slotsFor(const AttentionParams& p, const Compute& compute) {
    return std::max<std::int64_t>(1, std::min<std::int64_t>(p.heads, compute.threads));
}

std::int64_t perSlot(const AttentionParams& p, bool relative) {
    const std::int64_t T = p.queries, S = p.keys, d = p.headDim;
    return 2 * T * d + T * S + (relative ? T * (2 * T - 1) : 0);
}

QM_VECTOR_CLONES void addBiasRows(std::int64_t rows, std::int64_t d, const float* src, std::int64_t ld, const float* bias,
                                  float* dst) {
    for (std::int64_t i = 0; i < rows; ++i) {
        for (std::int64_t j = 0; j < d; ++j) dst[i * d + j] = src[i * ld + j] + (bias ? bias[j] : 0.0f);
    }
}

QM_VECTOR_CLONES void addShifted(std::int64_t T, float* scores, const float* full, float scale) {
    // Relative shift: query i against key j reads column T-1-i+j of its row.
    const std::int64_t width = 2 * T - 1;
    for (std::int64_t i = 0; i < T; ++i) {
        float* row = scores + i * T;
        const float* src = full + i * width + (T - 1 - i);
        for (std::int64_t j = 0; j < T; ++j) row[j] = (row[j] + src[j]) * scale;
    }
}

} // namespace

std::size_t attentionWorkspaceSize(const AttentionParams& p, const Compute& compute) {
    return static_cast<std::size_t>(slotsFor(p, compute) * perSlot(p, true));
}

void attention(const Compute& compute, const AttentionParams& p, const float* q, std::int64_t ldq, const float* k,
               std::int64_t ldk, const float* v, std::int64_t ldv, const float* pos, std::int64_t ldp,
               const float* biasU, const float* biasV, float* out, std::int64_t ldo, float* workspace) {
    const std::int64_t T = p.queries, S = p.keys, d = p.headDim, H = p.heads;
    if (T < 0 || S < 0 || d < 1 || H < 1) detail::badArgument("Invalid attention sizes");
    const bool relative = pos != nullptr;
    if (relative && S != T) detail::badArgument("Relative positional attention needs as many keys as queries");
    if (T == 0) return;
    const std::int64_t valid = p.validKeys < 0 ? S : std::min(p.validKeys, S);
    const float scale = 1.0f / std::sqrt(static_cast<float>(d));
    const std::int64_t slots = slotsFor(p, compute);
    const std::int64_t stride = perSlot(p, true);
    const Compute inner = slots > 1 ? Compute::singleThread() : compute;
    compute.parallelFor(slots, 1, [&](std::int64_t slotBegin, std::int64_t slotEnd) {
        for (std::int64_t slot = slotBegin; slot < slotEnd; ++slot) {
            float* qu = workspace + slot * stride;
            float* qv = qu + T * d;
            float* scores = qv + T * d;
            float* full = scores + T * S;
            for (std::int64_t h = slot; h < H; h += slots) {
                const std::int64_t col = h * d;
                addBiasRows(T, d, q + col, ldq, relative && biasU ? biasU + col : nullptr, qu);
                gemm(inner, false, true, T, S, d, 1.0f, qu, d, k + col, ldk, 0.0f, scores, S);
                if (relative) {
                    addBiasRows(T, d, q + col, ldq, biasV ? biasV + col : nullptr, qv);
                    gemm(inner, false, true, T, 2 * T - 1, d, 1.0f, qv, d, pos + col, ldp, 0.0f, full, 2 * T - 1);
                    addShifted(T, scores, full, scale);
                } else {
                    for (std::int64_t i = 0; i < T * S; ++i) scores[i] *= scale;
                }
                if (valid < S) {
                    for (std::int64_t i = 0; i < T; ++i) std::fill(scores + i * S + valid, scores + (i + 1) * S, -INFINITY);
                }
                softmax(inner, T, S, scores, S, scores, S);
                gemm(inner, false, false, T, d, S, 1.0f, scores, S, v + col, ldv, 0.0f, out + col, ldo);
            }
        }
    });
}

} // namespace quillmere::runtime::kernels
