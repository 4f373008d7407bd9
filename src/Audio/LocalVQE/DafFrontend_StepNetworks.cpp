#include "Audio/LocalVQE/DafFrontend.hpp"
#include "Audio/LocalVQE/DafScratch.hpp"

#include "Platform/ModelRuntime/KernelSupport.hpp"
#include "Platform/ModelRuntime/Kernels.hpp"

#include <cmath>
#include <memory>

namespace quillmere::localvqe {

namespace {

float sigma(float v) { return 1.0f / (1.0f + std::exp(-v)); }

void layerNorm(const float* x, int m, const float* weight, const float* bias, float* y) {
    float mean = 0.0f;
    for (int i = 0; i < m; ++i) mean += x[i];
    mean /= static_cast<float>(m);
    float variance = 0.0f;
    for (int i = 0; i < m; ++i) variance += (x[i] - mean) * (x[i] - mean);
    variance /= static_cast<float>(m);
    const float root = std::sqrt(variance + 1e-5f);
    for (int i = 0; i < m; ++i) y[i] = (x[i] - mean) / root * weight[i] + bias[i];
}

float correlation(float ar, float ai, float br, float bi) {
    return (ar * br + ai * bi) / (std::sqrt(ar * ar + ai * ai) * std::sqrt(br * br + bi * bi) + 1e-9f);
}

// The logistic function and tanh (as 2 sigma(2x) - 1) with the runtime's vectorisable exponential.
inline float fastSigma(float v) { return 1.0f / (1.0f + runtime::kernels::detail::fastExp(-v)); }

// The gates of one row of units from the input-side and hidden-side products.
QM_VECTOR_CLONES void gruGates(const float* __restrict a, const float* __restrict b, float* __restrict state,
                               int hidden) {
    for (int j = 0; j < hidden; ++j) {
        const float reset = fastSigma(a[j] + b[j]);
        const float update = fastSigma(a[hidden + j] + b[hidden + j]);
        const float candidate = 2.0f * fastSigma(2.0f * (a[2 * hidden + j] + reset * b[2 * hidden + j])) - 1.0f;
        state[j] = (1.0f - update) * candidate + update * state[j];
    }
}

// y[r][n] = b[n] + sum over k of x[r][k] W[n][k], the weight given transposed ([inputs][outputs]).
// A row's outputs are summed side by side in registers, eight at a time.
using Lanes = float __attribute__((vector_size(32)));
using LanesAt = float __attribute__((vector_size(32), aligned(4), may_alias));

template <int Vectors>
[[gnu::always_inline]] inline void stepRows(int rows, int inputs, const float* __restrict x,
                                            const float* __restrict weight, const float* __restrict bias,
                                            float* __restrict y) {
    constexpr int outputs = 8 * Vectors;
    for (int r = 0; r < rows; ++r) {
        Lanes sums[Vectors];
        for (int v = 0; v < Vectors; ++v) sums[v] = *reinterpret_cast<const LanesAt*>(bias + 8 * v);
        const float* in = x + r * inputs;
        for (int k = 0; k < inputs; ++k) {
            const float value = in[k];
            const float* w = weight + k * outputs;
            for (int v = 0; v < Vectors; ++v) sums[v] += value * *reinterpret_cast<const LanesAt*>(w + 8 * v);
        }
        for (int v = 0; v < Vectors; ++v) *reinterpret_cast<LanesAt*>(y + r * outputs + 8 * v) = sums[v];
    }
}

QM_VECTOR_CLONES void stepProduct(int rows, int inputs, int outputs, const float* __restrict x,
                                  const float* __restrict weight, const float* __restrict bias, float* __restrict y) {
    if (outputs == 24) return stepRows<3>(rows, inputs, x, weight, bias, y);
    if (outputs == 48) return stepRows<6>(rows, inputs, x, weight, bias, y);
    for (int r = 0; r < rows; ++r) {
        float* out = y + r * outputs;
        const float* in = x + r * inputs;
        for (int n = 0; n < outputs; ++n) out[n] = bias[n];
        for (int k = 0; k < inputs; ++k) {
            const float v = in[k];
            const float* w = weight + k * outputs;
            for (int n = 0; n < outputs; ++n) out[n] += v * w[n];
        }
    }
}

// One step of a gated recurrent unit for `rows` independent states of `hidden` units (gate rows:
// reset, update, candidate). The hidden-side products use the old states of every row. The
// weights come transposed.
void gruRows(int rows, int inputs, int hidden, const float* x, float* h, const std::vector<float>& wih,
             const std::vector<float>& whh, const std::vector<float>& bih, const std::vector<float>& bhh, float* gi,
             float* gh) {
    stepProduct(rows, inputs, 3 * hidden, x, wih.data(), bih.data(), gi);
    stepProduct(rows, hidden, 3 * hidden, h, whh.data(), bhh.data(), gh);
    for (int r = 0; r < rows; ++r) gruGates(gi + r * 3 * hidden, gh + r * 3 * hidden, h + r * hidden, hidden);
}

// A step factor in (0, 2) from a row of hidden states: 2 sigma(w . h + b).
void headFactors(const float* states, int rows, int hidden, const std::vector<float>& weight, float bias, float* out) {
    for (int r = 0; r < rows; ++r) {
        const float* h = states + r * hidden;
        float v = bias;
        for (int j = 0; j < hidden; ++j) v += weight[static_cast<std::size_t>(j)] * h[j];
        out[r] = 2.0f * sigma(v);
    }
}

}  // namespace

DafScratch& DafScratch::forThisThread() {
    thread_local std::unique_ptr<DafScratch> scratch;
    if (!scratch) scratch = std::make_unique<DafScratch>();
    return *scratch;
}

void DafFrontend::stepFactors(DafScratch& s) {
    const auto& w = weights;
    // Features per bin.
    for (int k = 0; k < kBins; ++k) {
        float* f = s.features + k * 10;
        f[0] = std::log10(s.xRe[k] * s.xRe[k] + s.xIm[k] * s.xIm[k] + 1e-10f);
        f[1] = std::log10(s.power[k] + 1e-10f);
        f[2] = std::log10(s.mRe[k] * s.mRe[k] + s.mIm[k] * s.mIm[k] + 1e-10f);
        f[3] = std::log10(s.eRe[k] * s.eRe[k] + s.eIm[k] * s.eIm[k] + 1e-10f);
        f[4] = std::log10(s.yRe[k] * s.yRe[k] + s.yIm[k] * s.yIm[k] + 1e-10f);
        f[5] = std::log10(s.pbar[k] + 1e-10f);
        f[6] = correlation(s.eRe[k], s.eIm[k], s.mRe[k], s.mIm[k]);
        f[7] = correlation(s.mRe[k], s.mIm[k], s.yRe[k], s.yIm[k]);
        f[8] = correlation(s.eRe[k], s.eIm[k], s.yRe[k], s.yIm[k]);
        f[9] = correlation(s.xRe[k], s.xIm[k], s.mRe[k], s.mIm[k]);
    }

    // Global network over the mean features.
    float mean[10] = {};
    for (int k = 0; k < kBins; ++k) {
        for (int j = 0; j < 10; ++j) mean[j] += s.features[k * 10 + j];
    }
    for (float& v : mean) v /= static_cast<float>(kBins);
    layerNorm(mean, 6, w.globNormWeight.data(), w.globNormBias.data(), s.globalInput);
    for (int j = 6; j < 10; ++j) s.globalInput[j] = mean[j];
    gruRows(1, 10, 8, s.globalInput, hGlob.data(), products.globInput, products.globHidden, w.globBih, w.globBhh,
            s.gatesInput, s.gatesHidden);

    // Per-bin network, one state per bin.
    for (int k = 0; k < kBins; ++k) {
        float* in = s.binInput + k * 18;
        const float* f = s.features + k * 10;
        layerNorm(f, 6, w.binsNormWeight.data(), w.binsNormBias.data(), in);
        for (int j = 6; j < 10; ++j) in[j] = f[j];
        for (int j = 0; j < 8; ++j) in[10 + j] = hGlob[static_cast<std::size_t>(j)];
    }
    gruRows(kBins, 18, 16, s.binInput, hBins.data(), products.binsInput, products.binsHidden, w.binsBih, w.binsBhh,
            s.gatesInput, s.gatesHidden);
    headFactors(hBins.data(), kBins, 16, w.headWeight, w.headBias[0], s.fBin);

    // Per-partition network from the partition's filter energy and mean variance.
    for (int p = 0; p < kPartitions; ++p) {
        const float* fr = filtRe.data() + p * kBins;
        const float* fi = filtIm.data() + p * kBins;
        const float* kp = kalP.data() + p * kBins;
        float energy = 0.0f, variance = 0.0f;
        for (int k = 0; k < kBins; ++k) {
            energy += fr[k] * fr[k] + fi[k] * fi[k];
            variance += kp[k];
        }
        const float q[2] = {std::log10(energy / kBins + 1e-10f), std::log10(variance / kBins + 1e-10f)};
        float* in = s.partInput + p * 10;
        layerNorm(q, 2, w.partNormWeight.data(), w.partNormBias.data(), in);
        for (int j = 0; j < 8; ++j) in[2 + j] = hGlob[static_cast<std::size_t>(j)];
    }
    gruRows(kPartitions, 10, 8, s.partInput, hPart.data(), products.partInput, products.partHidden, w.partBih,
            w.partBhh, s.gatesInput, s.gatesHidden);
    headFactors(hPart.data(), kPartitions, 8, w.partHeadWeight, w.partHeadBias[0], s.fPart);
}

}  // namespace quillmere::localvqe
