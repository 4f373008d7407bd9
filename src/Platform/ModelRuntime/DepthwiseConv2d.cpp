#include "Platform/ModelRuntime/DepthwiseConv2d.hpp"

#include "Platform/ModelRuntime/KernelSupport.hpp"
#include "Platform/ModelRuntime/Kernels.hpp"

#include <algorithm>

namespace quillmere::runtime::kernels {

namespace {

void checkParams(const DepthwiseConv2dParams& p) {
    if (p.channels < 0 || p.kernelH < 1 || p.kernelW < 1 || p.strideH < 1 || p.strideW < 1 || p.padTop < 0 ||
        p.padBottom < 0 || p.padLeft < 0 || p.padRight < 0) {
        detail::badArgument("Invalid depthwise 2-D convolution parameters");
    }
}

QM_VECTOR_CLONES void depthwiseRows2d(std::int64_t begin, std::int64_t end, const DepthwiseConv2dParams& p,
                                      std::int64_t height, std::int64_t width, std::int64_t outWidth,
                                      const float* input, const float* weight, const float* bias, float* output) {
    const std::int64_t C = p.channels;
    for (std::int64_t oy = begin; oy < end; ++oy) {
        for (std::int64_t ox = 0; ox < outWidth; ++ox) {
            float* out = output + (oy * outWidth + ox) * C;
            if (bias) {
                for (std::int64_t c = 0; c < C; ++c) out[c] = bias[c];
            } else {
                for (std::int64_t c = 0; c < C; ++c) out[c] = 0.0f;
            }
            for (std::int64_t ky = 0; ky < p.kernelH; ++ky) {
                const std::int64_t y = oy * p.strideH + ky - p.padTop;
                if (y < 0 || y >= height) continue;
                for (std::int64_t kx = 0; kx < p.kernelW; ++kx) {
                    const std::int64_t x = ox * p.strideW + kx - p.padLeft;
                    if (x < 0 || x >= width) continue;
                    const float* in = input + (y * width + x) * C;
                    const float* w = weight + (ky * p.kernelW + kx) * C;
                    for (std::int64_t c = 0; c < C; ++c) out[c] += w[c] * in[c];
                }
            }
        }
    }
}

}  // namespace

std::int64_t DepthwiseConv2dParams::outputHeight(std::int64_t height) const {
    return floorDivide(height + padTop + padBottom - kernelH, strideH) + 1;
}

std::int64_t DepthwiseConv2dParams::outputWidth(std::int64_t width) const {
    return floorDivide(width + padLeft + padRight - kernelW, strideW) + 1;
}

void depthwiseConv2dChannelsLast(const Compute& compute, const DepthwiseConv2dParams& p, std::int64_t height,
                                 std::int64_t width, const float* input, const float* weight, const float* bias,
                                 float* output) {
    checkParams(p);
    const std::int64_t outHeight = p.outputHeight(height), outWidth = p.outputWidth(width);
    if (outHeight < 0 || outWidth < 0) detail::badArgument("Depthwise 2-D convolution input smaller than its kernel");
    if (outHeight == 0 || outWidth == 0 || p.channels == 0) return;
    const std::int64_t perRow = std::max<std::int64_t>(1, outWidth * p.channels * p.kernelH * p.kernelW);
    compute.parallelFor(outHeight, std::max<std::int64_t>(1, 16384 / perRow),
                        [&](std::int64_t begin, std::int64_t end) {
                            depthwiseRows2d(begin, end, p, height, width, outWidth, input, weight, bias, output);
                        });
}

}  // namespace quillmere::runtime::kernels
