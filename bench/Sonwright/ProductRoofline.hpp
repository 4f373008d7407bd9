#pragma once

#include "Platform/ModelRuntime/PreparedLinear.hpp"
#include "Sonwright/Networks/FastConformerEncoder.hpp"

#include <cstdint>

// What the speech benchmarks measure themselves against, in one place.
namespace sonwright::bench {

// Uniform values in [-scale, scale), the same for the same seed.
struct Random {
    std::uint64_t state;
    float next(float scale) {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        z ^= z >> 31;
        return scale * (static_cast<float>(z >> 40) * (2.0f / 16777216.0f) - 1.0f);
    }
};

// Throughput of the encoder's main product, [188 x 1024] x [1024 x 4096], with weights prepared
// in the precision: `products` products at once on tasks of their own, each on `threads`
// threads, their weights cycled through copies larger than the caches; in FLOP/s summed over
// the products. The weights are prepared once per precision; the measurement runs each time it
// is asked, so a ratio against it comes from the same repetition.
double productRoofline(quillmere::runtime::WeightPrecision precision, int products, int threads);

// Operations of one window's products with the encoder's weights (multiply-adds as 2), for
// `melFrames` frames of features: the subsampling's pointwise convolutions and output
// projection, and per layer the two feed-forward modules, query, key, value and output, and the
// convolution module's two pointwise products. Attention scores, depthwise convolutions and
// element-wise work are left out, so every figure against the roofline is conservative.
double windowProductFlops(const networks::FastConformerConfig& config, std::int64_t melFrames);

// CPU seconds the process has used, spinning threads included.
double processCpuSeconds();

}  // namespace sonwright::bench
