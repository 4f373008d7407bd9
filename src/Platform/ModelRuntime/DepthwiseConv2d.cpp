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

// Output rows [begin, end) (global), written from `output` on as rows firstRow, ...; the input
// band starts at global row inputBegin.
QM_VECTOR_CLONES void depthwiseRows2d(std::int64_t begin, std::int64_t end, std::int64_t firstRow,
                                      const DepthwiseConv2dParams& p, std::int64_t height, std::int64_t width,
                                      std::int64_t outWidth, const float* input, std::int64_t inputBegin,
                                      const float* weight, const float* bias, float* output) {
    const std::int64_t C = p.channels;
    for (std::int64_t oy = begin; oy < end; ++oy) {
        for (std::int64_t ox = 0; ox < outWidth; ++ox) {
            float* out = output + ((oy - firstRow) * outWidth + ox) * C;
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
                    const float* in = input + ((y - inputBegin) * width + x) * C;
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
    depthwiseConv2dChannelsLastRows(compute, p, height, width, input, 0, height, weight, bias, output, 0,
                                    std::max<std::int64_t>(p.outputHeight(height), 0));
}

void depthwiseConv2dChannelsLastRows(const Compute& compute, const DepthwiseConv2dParams& p, std::int64_t height,
                                     std::int64_t width, const float* input, std::int64_t inputBegin,
                                     std::int64_t inputRows, const float* weight, const float* bias, float* output,
                                     std::int64_t begin, std::int64_t end) {
    checkParams(p);
    const std::int64_t outHeight = p.outputHeight(height), outWidth = p.outputWidth(width);
    if (outHeight < 0 || outWidth < 0) detail::badArgument("Depthwise 2-D convolution input smaller than its kernel");
    if (begin < 0 || end > outHeight || begin > end) detail::badArgument("Depthwise 2-D convolution rows out of range");
    if (begin == end || outWidth == 0 || p.channels == 0) return;
    // The rows the band reads, clipped to the image, must all be in the given input.
    const std::int64_t firstNeeded = std::max<std::int64_t>(0, begin * p.strideH - p.padTop);
    const std::int64_t lastNeeded =
        std::min<std::int64_t>(height - 1, (end - 1) * p.strideH - p.padTop + p.kernelH - 1);
    if (firstNeeded <= lastNeeded && (firstNeeded < inputBegin || lastNeeded >= inputBegin + inputRows)) {
        detail::badArgument("Depthwise 2-D convolution band lacks input rows it reads");
    }
    const std::int64_t perRow = std::max<std::int64_t>(1, outWidth * p.channels * p.kernelH * p.kernelW);
    compute.parallelFor(end - begin, std::max<std::int64_t>(1, 16384 / perRow), [&](std::int64_t b, std::int64_t e) {
        depthwiseRows2d(begin + b, begin + e, begin, p, height, width, outWidth, input, inputBegin, weight, bias,
                        output);
    });
}

}  // namespace quillmere::runtime::kernels
