#include "Platform/ModelRuntime/KernelSupport.hpp"
#include "Platform/ModelRuntime/Kernels.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

namespace quillmere::runtime::kernels {

// A real transform of n points runs as one complex transform of n/2 points (even samples as
// real parts, odd as imaginary) followed by a split into the spectrum of the real signal.
RealFft::RealFft(std::int64_t n) : n_(n) {
    if (n < 2 || (n & (n - 1)) != 0) detail::badArgument("FFT size " + std::to_string(n) + " is not a power of two");
    const std::int64_t half = n / 2;
    twiddles_.resize(static_cast<std::size_t>(std::max<std::int64_t>(half, 2)));
    for (std::int64_t i = 0; i < half / 2; ++i) {
        const double angle = -2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(half);
        twiddles_[static_cast<std::size_t>(2 * i)] = static_cast<float>(std::cos(angle));
        twiddles_[static_cast<std::size_t>(2 * i + 1)] = static_cast<float>(std::sin(angle));
    }
    postTwiddles_.resize(static_cast<std::size_t>(n));
    for (std::int64_t k = 0; k < half; ++k) {
        const double angle = -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n);
        postTwiddles_[static_cast<std::size_t>(2 * k)] = static_cast<float>(std::cos(angle));
        postTwiddles_[static_cast<std::size_t>(2 * k + 1)] = static_cast<float>(std::sin(angle));
    }
    bitReverse_.resize(static_cast<std::size_t>(half));
    int bits = 0;
    while ((std::int64_t{1} << bits) < half) ++bits;
    for (std::int64_t i = 0; i < half; ++i) {
        std::int64_t r = 0;
        for (int b = 0; b < bits; ++b) r |= ((i >> b) & 1) << (bits - 1 - b);
        bitReverse_[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(r);
    }
}

void RealFft::complexFft(float* data, bool inverse) const {
    const std::int64_t m = n_ / 2;
    for (std::int64_t i = 0; i < m; ++i) {
        const std::int64_t r = bitReverse_[static_cast<std::size_t>(i)];
        if (r > i) {
            std::swap(data[2 * i], data[2 * r]);
            std::swap(data[2 * i + 1], data[2 * r + 1]);
        }
    }
    for (std::int64_t length = 2; length <= m; length <<= 1) {
        const std::int64_t halfLength = length / 2, step = m / length;
        for (std::int64_t start = 0; start < m; start += length) {
            for (std::int64_t j = 0; j < halfLength; ++j) {
                const float wr = twiddles_[static_cast<std::size_t>(2 * j * step)];
                const float wi = inverse ? -twiddles_[static_cast<std::size_t>(2 * j * step + 1)]
                                         : twiddles_[static_cast<std::size_t>(2 * j * step + 1)];
                float* a = data + 2 * (start + j);
                float* b = data + 2 * (start + j + halfLength);
                const float tr = b[0] * wr - b[1] * wi;
                const float ti = b[0] * wi + b[1] * wr;
                b[0] = a[0] - tr;
                b[1] = a[1] - ti;
                a[0] += tr;
                a[1] += ti;
            }
        }
    }
}

void RealFft::forward(const float* input, float* bins) const {
    const std::int64_t m = n_ / 2;
    // Pack: z[t] = x[2t] + i x[2t+1]; then bins holds Z in its first n floats.
    if (bins != input) {
        for (std::int64_t i = 0; i < n_; ++i) bins[i] = input[i];
    }
    complexFft(bins, false);
    // Split: X[k] = (Z[k] + conj Z[m-k]) / 2 + w^k (Z[k] - conj Z[m-k]) / (2i), handled in
    // pairs (k, m-k) so it can run in place.
    const float z0r = bins[0], z0i = bins[1];
    bins[0] = z0r + z0i;
    bins[1] = 0.0f;
    bins[2 * m] = z0r - z0i;
    bins[2 * m + 1] = 0.0f;
    for (std::int64_t k = 1; k <= m / 2; ++k) {
        const std::int64_t j = m - k;
        const float ar = bins[2 * k], ai = bins[2 * k + 1];
        const float br = bins[2 * j], bi = bins[2 * j + 1];
        auto split = [&](std::int64_t index, float zr, float zi, float cr, float ci) {
            // cr + i ci is conj(Z[m-index]).
            const float er = 0.5f * (zr + cr), ei = 0.5f * (zi + ci);
            const float dr = 0.5f * (zr - cr), di = 0.5f * (zi - ci);
            // (dr + i di) / i = di - i dr
            const float orr = di, oi = -dr;
            const float wr = postTwiddles_[static_cast<std::size_t>(2 * index)];
            const float wi = postTwiddles_[static_cast<std::size_t>(2 * index + 1)];
            return std::pair<float, float>{er + orr * wr - oi * wi, ei + orr * wi + oi * wr};
        };
        const auto xk = split(k, ar, ai, br, -bi);
        const auto xj = split(j, br, bi, ar, -ai);
        bins[2 * k] = xk.first;
        bins[2 * k + 1] = xk.second;
        bins[2 * j] = xj.first;
        bins[2 * j + 1] = xj.second;
    }
}

void RealFft::inverse(const float* bins, float* output) const {
    const std::int64_t m = n_ / 2;
    // Undo the split: Z[k] = E[k] + i O[k], E[k] = (X[k] + conj X[m-k]) / 2,
    // O[k] = (X[k] - conj X[m-k]) / 2 * conj(w^k).
    for (std::int64_t k = 0; k < m; ++k) {
        const std::int64_t j = m - k;
        const float xr = bins[2 * k], xi = bins[2 * k + 1];
        const float cr = bins[2 * j], ci = -bins[2 * j + 1];
        const float er = 0.5f * (xr + cr), ei = 0.5f * (xi + ci);
        const float dr = 0.5f * (xr - cr), di = 0.5f * (xi - ci);
        const float wr = postTwiddles_[static_cast<std::size_t>(2 * k)];
        const float wi = -postTwiddles_[static_cast<std::size_t>(2 * k + 1)];
        const float orr = dr * wr - di * wi, oi = dr * wi + di * wr;
        // Z = E + i O
        output[2 * k] = er - oi;
        output[2 * k + 1] = ei + orr;
    }
    complexFft(output, true);
    const float scale = 1.0f / static_cast<float>(m);
    for (std::int64_t i = 0; i < n_; ++i) output[i] *= scale;
}

}  // namespace quillmere::runtime::kernels
