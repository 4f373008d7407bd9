#pragma once

#include "Platform/ModelRuntime/ThreadPool.hpp"

#include <cstdint>

namespace quillmere::runtime::kernels {

// Depthwise 2-D convolution over channels-last data, one filter per channel, zero padding:
//   out[oy, ox, c] = bias[c] + sum_{ky,kx} w[ky*kernelW + kx, c] * in[oy*strideH + ky - padTop, ox*strideW + kx -
//   padLeft, c]
// input [height, width, channels] and output [outHeight, outWidth, channels] dense; the weight
// is tap-major, [kernelH*kernelW, channels], so every tap is one contiguous row of channels and
// the inner loop runs over channels. bias may be null.
struct DepthwiseConv2dParams {
    std::int64_t channels = 0, kernelH = 1, kernelW = 1, strideH = 1, strideW = 1;
    std::int64_t padTop = 0, padBottom = 0, padLeft = 0, padRight = 0;
    std::int64_t outputHeight(std::int64_t height) const;
    std::int64_t outputWidth(std::int64_t width) const;
};
void depthwiseConv2dChannelsLast(const Compute& compute, const DepthwiseConv2dParams& p, std::int64_t height,
                                 std::int64_t width, const float* input, const float* weight, const float* bias,
                                 float* output);
// Output rows [begin, end) only, from a band of the input: `input` holds the input rows
// [inputBegin, inputBegin + inputRows) of the height x width image, which must include every
// row those outputs read; `output` receives rows begin ... end - 1 from its start. Lets a caller
// compute an image in bands that stay in the cache.
void depthwiseConv2dChannelsLastRows(const Compute& compute, const DepthwiseConv2dParams& p, std::int64_t height,
                                     std::int64_t width, const float* input, std::int64_t inputBegin,
                                     std::int64_t inputRows, const float* weight, const float* bias, float* output,
                                     std::int64_t begin, std::int64_t end);

}  // namespace quillmere::runtime::kernels
