#include "Platform/ModelRuntime/KernelSupport.hpp"
#include "Platform/ModelRuntime/Kernels.hpp"

#include <algorithm>
#include <cmath>

namespace quillmere::runtime::kernels {

namespace {

constexpr std::int64_t kMinBlockRows = 16;

// Work is split into (head, block of query rows) tasks so every thread has one even when there
// are fewer heads than threads.
struct Split {
    std::int64_t blocks = 1, blockRows = 0, tasks = 0, slots = 1;
};

void checkSizes(const AttentionParams& p) {
    if (p.queries < 0 || p.keys < 0 || p.headDim < 1 || p.heads < 1) detail::badArgument("Invalid attention sizes");
}

Split splitFor(const AttentionParams& p, const Compute& compute) {
    checkSizes(p);
    Split s;
    const std::int64_t threads = std::max(1, compute.threads);
    const std::int64_t wanted = (threads + p.heads - 1) / p.heads;
    const std::int64_t byRows = std::max<std::int64_t>(1, p.queries / kMinBlockRows);
    s.blocks = std::max<std::int64_t>(1, std::min(wanted, byRows));
    s.blockRows = (p.queries + s.blocks - 1) / s.blocks;
    if (s.blockRows > 0) s.blocks = (p.queries + s.blockRows - 1) / s.blockRows;
    s.tasks = p.heads * s.blocks;
    s.slots = std::max<std::int64_t>(1, std::min(s.tasks, threads));
    return s;
}

std::int64_t perSlot(const AttentionParams& p, std::int64_t rows) {
    const std::int64_t S = p.keys, d = p.headDim;
    return 2 * rows * d + rows * S + rows * (p.queries + rows - 1);
}

QM_VECTOR_CLONES void addBiasRows(std::int64_t rows, std::int64_t d, const float* src, std::int64_t ld,
                                  const float* bias, float* dst) {
    for (std::int64_t i = 0; i < rows; ++i) {
        for (std::int64_t j = 0; j < d; ++j) dst[i * d + j] = src[i * ld + j] + (bias ? bias[j] : 0.0f);
    }
}

// Relative shift for a block of `rows` queries over T keys: local query row li reads the
// position scores from column rows-1-li on (the block's positions start at row T-i1 of p).
QM_VECTOR_CLONES void addShifted(std::int64_t rows, std::int64_t T, float* scores, const float* full, float scale) {
    const std::int64_t width = T + rows - 1;
    for (std::int64_t li = 0; li < rows; ++li) {
        float* row = scores + li * T;
        const float* src = full + li * width + (rows - 1 - li);
        for (std::int64_t j = 0; j < T; ++j) row[j] = (row[j] + src[j]) * scale;
    }
}

}  // namespace

std::size_t attentionWorkspaceSize(const AttentionParams& p, const Compute& compute) {
    const Split s = splitFor(p, compute);
    return static_cast<std::size_t>(s.slots * perSlot(p, s.blockRows));
}

void attention(const Compute& compute, const AttentionParams& p, const float* q, std::int64_t ldq, const float* k,
               std::int64_t ldk, const float* v, std::int64_t ldv, const float* pos, std::int64_t ldp,
               const float* biasU, const float* biasV, float* out, std::int64_t ldo, float* workspace) {
    const std::int64_t T = p.queries, S = p.keys, d = p.headDim;
    checkSizes(p);
    const bool relative = pos != nullptr;
    if (relative && S != T) detail::badArgument("Relative positional attention needs as many keys as queries");
    if (T == 0) return;
    const std::int64_t valid = p.validKeys < 0 ? S : std::min(p.validKeys, S);
    const float scale = 1.0f / std::sqrt(static_cast<float>(d));
    const Split split = splitFor(p, compute);
    const std::int64_t stride = perSlot(p, split.blockRows);
    const Compute inner = split.slots > 1 ? Compute::singleThread() : compute;
    compute.parallelFor(split.slots, 1, [&](std::int64_t slotBegin, std::int64_t slotEnd) {
        for (std::int64_t slot = slotBegin; slot < slotEnd; ++slot) {
            float* qu = workspace + slot * stride;
            float* qv = qu + split.blockRows * d;
            float* scores = qv + split.blockRows * d;
            float* full = scores + split.blockRows * S;
            for (std::int64_t task = slot; task < split.tasks; task += split.slots) {
                const std::int64_t h = task / split.blocks, block = task % split.blocks;
                const std::int64_t i0 = block * split.blockRows, i1 = std::min(T, i0 + split.blockRows);
                const std::int64_t rows = i1 - i0;
                if (rows <= 0) continue;
                const std::int64_t col = h * d;
                const float* qBlock = q + i0 * ldq + col;
                addBiasRows(rows, d, qBlock, ldq, relative && biasU ? biasU + col : nullptr, qu);
                gemm(inner, false, true, rows, S, d, 1.0f, qu, d, k + col, ldk, 0.0f, scores, S);
                if (relative) {
                    const std::int64_t width = T + rows - 1;
                    addBiasRows(rows, d, qBlock, ldq, biasV ? biasV + col : nullptr, qv);
                    gemm(inner, false, true, rows, width, d, 1.0f, qv, d, pos + (T - i1) * ldp + col, ldp, 0.0f, full,
                         width);
                    addShifted(rows, T, scores, full, scale);
                } else {
                    for (std::int64_t i = 0; i < rows * S; ++i) scores[i] *= scale;
                }
                if (valid < S) {
                    for (std::int64_t i = 0; i < rows; ++i)
                        std::fill(scores + i * S + valid, scores + (i + 1) * S, -INFINITY);
                }
                softmax(inner, rows, S, scores, S, scores, S);
                gemm(inner, false, false, rows, d, S, 1.0f, scores, S, v + col, ldv, 0.0f, out + i0 * ldo + col, ldo);
            }
        }
    });
}

void relativePositionalEncoding(std::int64_t T, std::int64_t dim, float* out) {
    if (T < 1 || dim < 2 || dim % 2) detail::badArgument("Positional encoding needs T >= 1 and an even width");
    for (std::int64_t r = 0; r < 2 * T - 1; ++r) {
        const double position = static_cast<double>(T - 1 - r);
        for (std::int64_t i = 0; i < dim / 2; ++i) {
            const double rate = std::exp(-static_cast<double>(2 * i) * std::log(10000.0) / static_cast<double>(dim));
            out[r * dim + 2 * i] = static_cast<float>(std::sin(position * rate));
            out[r * dim + 2 * i + 1] = static_cast<float>(std::cos(position * rate));
        }
    }
}

}  // namespace quillmere::runtime::kernels
