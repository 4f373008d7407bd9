#include "Platform/ModelRuntime/KernelSupport.hpp"
#include "Platform/ModelRuntime/Kernels.hpp"

#include <algorithm>
#include <cmath>

namespace quillmere::runtime::kernels {

namespace {

QM_VECTOR_CLONES void layerNormRows(std::int64_t begin, std::int64_t end, std::int64_t n, const float* x,
                                    std::int64_t ldIn, const float* gamma, const float* beta, float eps, float* y,
                                    std::int64_t ldOut) {
    for (std::int64_t r = begin; r < end; ++r) {
        const float* in = x + r * ldIn;
        float* out = y + r * ldOut;
        // Two passes in double keep the variance exact for large offsets.
        const double mean = detail::sumInDouble(in, n) / static_cast<double>(n);
        const double squares = detail::squaredDeviations(in, n, mean);
        // The mean stays in double while it is subtracted: rounded to float first, it would be
        // off by half a unit of the inputs' magnitude, which for inputs near 1e4 is a large part
        // of a small spread.
        const double inv = 1.0 / std::sqrt(squares / static_cast<double>(n) + eps);
        for (std::int64_t i = 0; i < n; ++i) {
            float v = static_cast<float>((in[i] - mean) * inv);
            if (gamma) v *= gamma[i];
            if (beta) v += beta[i];
            out[i] = v;
        }
    }
}

QM_VECTOR_CLONES void softmaxRows(std::int64_t begin, std::int64_t end, std::int64_t n, const float* x,
                                  std::int64_t ldIn, float* y, std::int64_t ldOut) {
    for (std::int64_t r = begin; r < end; ++r) {
        const float* in = x + r * ldIn;
        float* out = y + r * ldOut;
        float maximum = -INFINITY;
        for (std::int64_t i = 0; i < n; ++i) maximum = std::max(maximum, in[i]);
        if (maximum == -INFINITY) {
            // A row with every entry masked gives zeros rather than NaNs; a NaN among the masked
            // entries (the maximum skips NaNs) still poisons the row, as it does any other row.
            bool poisoned = false;
            for (std::int64_t i = 0; i < n; ++i) poisoned = poisoned || in[i] != in[i];
            for (std::int64_t i = 0; i < n; ++i) out[i] = poisoned ? NAN : 0.0f;
            continue;
        }
        for (std::int64_t i = 0; i < n; ++i) out[i] = detail::fastExp(in[i] - maximum);
        const float inv = 1.0f / detail::sumOf(out, n);
        for (std::int64_t i = 0; i < n; ++i) out[i] *= inv;
    }
}

}  // namespace

void layerNorm(const Compute& compute, std::int64_t rows, std::int64_t n, const float* x, std::int64_t ldIn,
               const float* gamma, const float* beta, float eps, float* y, std::int64_t ldOut) {
    if (n < 1) return;
    compute.parallelFor(rows, detail::elementGrain(n), [&](std::int64_t begin, std::int64_t end) {
        layerNormRows(begin, end, n, x, ldIn, gamma, beta, eps, y, ldOut);
    });
}

void groupNorm(const Compute& compute, std::int64_t channels, std::int64_t length, std::int64_t groups, const float* x,
               const float* gamma, const float* beta, float eps, float* y) {
    if (groups < 1 || channels % groups) detail::badArgument("Group count must divide the channel count");
    const std::int64_t perGroup = channels / groups;
    compute.parallelFor(groups, 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t g = begin; g < end; ++g) {
            const float* in = x + g * perGroup * length;
            float* out = y + g * perGroup * length;
            const std::int64_t n = perGroup * length;
            if (n == 0) continue;
            const double mean = detail::sumInDouble(in, n) / static_cast<double>(n);
            const double squares = detail::squaredDeviations(in, n, mean);
            const double inv = 1.0 / std::sqrt(squares / static_cast<double>(n) + eps);
            for (std::int64_t c = 0; c < perGroup; ++c) {
                const std::int64_t channel = g * perGroup + c;
                // Subtracting in double, as in layerNorm: x * scale - mean * scale in float
                // cancels away the spread of inputs far from zero.
                const double scale = inv * (gamma ? gamma[channel] : 1.0f);
                const float shift = beta ? beta[channel] : 0.0f;
                for (std::int64_t t = 0; t < length; ++t)
                    out[c * length + t] = static_cast<float>((in[c * length + t] - mean) * scale) + shift;
            }
        }
    });
}

void batchNorm(const Compute& compute, std::int64_t channels, std::int64_t length, const float* x, const float* mean,
               const float* variance, const float* gamma, const float* beta, float eps, float* y) {
    compute.parallelFor(channels, detail::elementGrain(length), [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t c = begin; c < end; ++c) {
            const float scale = (gamma ? gamma[c] : 1.0f) / std::sqrt(variance[c] + eps);
            const float shift = (beta ? beta[c] : 0.0f) - mean[c] * scale;
            for (std::int64_t t = 0; t < length; ++t) y[c * length + t] = x[c * length + t] * scale + shift;
        }
    });
}

void batchNormTimeMajor(const Compute& compute, std::int64_t length, std::int64_t channels, const float* x,
                        const float* mean, const float* variance, const float* gamma, const float* beta, float eps,
                        float* y) {
    compute.parallelFor(length, detail::elementGrain(channels), [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t t = begin; t < end; ++t) {
            for (std::int64_t c = 0; c < channels; ++c) {
                const float scale = (gamma ? gamma[c] : 1.0f) / std::sqrt(variance[c] + eps);
                y[t * channels + c] = (x[t * channels + c] - mean[c]) * scale + (beta ? beta[c] : 0.0f);
            }
        }
    });
}

void softmax(const Compute& compute, std::int64_t rows, std::int64_t n, const float* x, std::int64_t ldIn, float* y,
             std::int64_t ldOut) {
    if (n < 1) return;
    compute.parallelFor(rows, detail::elementGrain(n),
                        [&](std::int64_t begin, std::int64_t end) { softmaxRows(begin, end, n, x, ldIn, y, ldOut); });
}

}  // namespace quillmere::runtime::kernels
