#include "Platform/ModelRuntime/KernelSupport.hpp"
#include "Platform/ModelRuntime/Kernels.hpp"

#include <algorithm>
#include <cstring>

namespace quillmere::runtime::kernels {

namespace {

void checkConv1dParams(const Conv1dParams& p) {
    if (p.groups < 1 || p.inChannels % p.groups || p.outChannels % p.groups || p.kernel < 1 || p.stride < 1 ||
        p.dilation < 1 || p.padLeft < 0 || p.padRight < 0) {
        detail::badArgument("Invalid 1-D convolution parameters");
    }
}

void checkConv2dParams(const Conv2dParams& p) {
    if (p.groups < 1 || p.inChannels % p.groups || p.outChannels % p.groups || p.kernelH < 1 || p.kernelW < 1 ||
        p.strideH < 1 || p.strideW < 1 || p.dilationH < 1 || p.dilationW < 1 || p.padTop < 0 || p.padBottom < 0 ||
        p.padLeft < 0 || p.padRight < 0) {
        detail::badArgument("Invalid 2-D convolution parameters");
    }
}

bool isPointwise(const Conv1dParams& p) { return p.kernel == 1 && p.stride == 1 && p.padLeft == 0 && p.padRight == 0; }
bool isPointwise(const Conv2dParams& p) {
    return p.kernelH == 1 && p.kernelW == 1 && p.strideH == 1 && p.strideW == 1 && p.padTop == 0 && p.padBottom == 0 &&
           p.padLeft == 0 && p.padRight == 0;
}
// One filter per channel: a product per group would be a tiny matrix each, so these run direct.
bool isDepthwise(const Conv1dParams& p) { return p.groups == p.inChannels && p.outChannels == p.inChannels; }
bool isDepthwise(const Conv2dParams& p) { return p.groups == p.inChannels && p.outChannels == p.inChannels; }

// The output positions [first, last) whose input index o * stride + shift lies in [0, length).
void validRange(std::int64_t outLength, std::int64_t length, std::int64_t stride, std::int64_t shift,
                std::int64_t& first, std::int64_t& last) {
    first = shift >= 0 ? 0 : (-shift + stride - 1) / stride;
    last = length - shift <= 0 ? 0 : std::min<std::int64_t>(outLength, (length - shift - 1) / stride + 1);
    if (last < first) last = first;
}

// out[o] += w * in[o * stride + shift] over [first, last). A run-time stride would vectorise
// into gathers, which are slow on many processors; strides 1 and 2 (all the networks use) get
// loops of their own with the stride known, and others stay scalar.
template <int Stride>
inline void accumulateStrided(float* __restrict out, const float* __restrict in, std::int64_t shift, float w,
                              std::int64_t first, std::int64_t last) {
    for (std::int64_t o = first; o < last; ++o) out[o] += w * in[o * Stride + shift];
}
__attribute__((optimize("no-tree-vectorize"))) inline void accumulateAnyStride(float* out, const float* in,
                                                                               std::int64_t stride, std::int64_t shift,
                                                                               float w, std::int64_t first,
                                                                               std::int64_t last) {
    for (std::int64_t o = first; o < last; ++o) out[o] += w * in[o * stride + shift];
}
inline void accumulate(float* out, const float* in, std::int64_t stride, std::int64_t shift, float w,
                       std::int64_t first, std::int64_t last) {
    if (stride == 1) {
        accumulateStrided<1>(out, in, shift, w, first, last);
    } else if (stride == 2) {
        accumulateStrided<2>(out, in, shift, w, first, last);
    } else {
        accumulateAnyStride(out, in, stride, shift, w, first, last);
    }
}

QM_VECTOR_CLONES void depthwiseConv1dChannels(const Conv1dParams& p, std::int64_t begin, std::int64_t end,
                                              std::int64_t length, std::int64_t outLength, const float* input,
                                              std::int64_t ldIn, const float* weight, const float* bias, float* output,
                                              std::int64_t ldOut) {
    for (std::int64_t c = begin; c < end; ++c) {
        const float* in = input + c * ldIn;
        float* out = output + c * ldOut;
        for (std::int64_t k = 0; k < p.kernel; ++k) {
            const std::int64_t shift = k * p.dilation - p.padLeft;
            std::int64_t first, last;
            validRange(outLength, length, p.stride, shift, first, last);
            const float w = weight[c * p.kernel + k];
            accumulate(out, in, p.stride, shift, w, first, last);
        }
    }
}

QM_VECTOR_CLONES void depthwiseConv2dChannels(const Conv2dParams& p, std::int64_t begin, std::int64_t end,
                                              std::int64_t height, std::int64_t width, std::int64_t ho, std::int64_t wo,
                                              const float* input, const float* weight, float* output) {
    for (std::int64_t c = begin; c < end; ++c) {
        const float* plane = input + c * height * width;
        float* out = output + c * ho * wo;
        const float* w = weight + c * p.kernelH * p.kernelW;
        for (std::int64_t kh = 0; kh < p.kernelH; ++kh) {
            std::int64_t firstY, lastY;
            validRange(ho, height, p.strideH, kh * p.dilationH - p.padTop, firstY, lastY);
            for (std::int64_t kw = 0; kw < p.kernelW; ++kw) {
                const std::int64_t shiftX = kw * p.dilationW - p.padLeft;
                std::int64_t firstX, lastX;
                validRange(wo, width, p.strideW, shiftX, firstX, lastX);
                const float wk = w[kh * p.kernelW + kw];
                for (std::int64_t oy = firstY; oy < lastY; ++oy) {
                    const float* row = plane + (oy * p.strideH + kh * p.dilationH - p.padTop) * width;
                    accumulate(out + oy * wo, row, p.strideW, shiftX, wk, firstX, lastX);
                }
            }
        }
    }
}

}  // namespace

std::size_t conv1dWorkspaceSize(const Conv1dParams& p, std::int64_t inputLength) {
    checkConv1dParams(p);
    if (isPointwise(p) || isDepthwise(p)) return 0;
    const auto outLength = std::max<std::int64_t>(p.outputLength(inputLength), 0);
    return static_cast<std::size_t>((p.inChannels / p.groups) * p.kernel * outLength);
}

void conv1d(const Compute& compute, const Conv1dParams& p, std::int64_t length, const float* input, std::int64_t ldIn,
            const float* weight, const float* bias, float* output, std::int64_t ldOut, float* workspace) {
    checkConv1dParams(p);
    const std::int64_t outLength = p.outputLength(length);
    if (outLength < 0) detail::badArgument("Convolution input shorter than its kernel");
    if (outLength == 0) return;
    const std::int64_t cinG = p.inChannels / p.groups, coutG = p.outChannels / p.groups;
    const std::int64_t rowsK = cinG * p.kernel;
    for (std::int64_t c = 0; c < p.outChannels; ++c) {
        float* row = output + c * ldOut;
        std::fill(row, row + outLength, bias ? bias[c] : 0.0f);
    }
    if (isDepthwise(p) && !isPointwise(p)) {
        compute.parallelFor(
            p.inChannels, detail::elementGrain(outLength * p.kernel), [&](std::int64_t begin, std::int64_t end) {
                depthwiseConv1dChannels(p, begin, end, length, outLength, input, ldIn, weight, bias, output, ldOut);
            });
        return;
    }
    for (std::int64_t g = 0; g < p.groups; ++g) {
        const float* in = input + g * cinG * ldIn;
        const float* columns = in;
        std::int64_t ldColumns = ldIn;
        if (!isPointwise(p)) {
            compute.parallelFor(rowsK, 8, [&](std::int64_t begin, std::int64_t end) {
                for (std::int64_t r = begin; r < end; ++r) {
                    const std::int64_t ci = r / p.kernel, k = r % p.kernel;
                    const float* src = in + ci * ldIn;
                    float* dst = workspace + r * outLength;
                    const std::int64_t shift = k * p.dilation - p.padLeft;
                    for (std::int64_t t = 0; t < outLength; ++t) {
                        const std::int64_t s = t * p.stride + shift;
                        dst[t] = (s >= 0 && s < length) ? src[s] : 0.0f;
                    }
                }
            });
            columns = workspace;
            ldColumns = outLength;
        }
        gemm(compute, false, false, coutG, outLength, rowsK, 1.0f, weight + g * coutG * rowsK, rowsK, columns,
             ldColumns, 1.0f, output + g * coutG * ldOut, ldOut);
    }
}

std::size_t conv2dWorkspaceSize(const Conv2dParams& p, std::int64_t height, std::int64_t width) {
    checkConv2dParams(p);
    if (isPointwise(p) || isDepthwise(p)) return 0;
    const auto ho = std::max<std::int64_t>(p.outputHeight(height), 0),
               wo = std::max<std::int64_t>(p.outputWidth(width), 0);
    return static_cast<std::size_t>((p.inChannels / p.groups) * p.kernelH * p.kernelW * ho * wo);
}

void conv2d(const Compute& compute, const Conv2dParams& p, std::int64_t height, std::int64_t width, const float* input,
            const float* weight, const float* bias, float* output, float* workspace) {
    checkConv2dParams(p);
    const std::int64_t ho = p.outputHeight(height), wo = p.outputWidth(width);
    if (ho < 0 || wo < 0) detail::badArgument("Convolution input smaller than its kernel");
    if (ho == 0 || wo == 0) return;
    const std::int64_t cinG = p.inChannels / p.groups, coutG = p.outChannels / p.groups;
    const std::int64_t taps = p.kernelH * p.kernelW, rowsK = cinG * taps, cols = ho * wo;
    for (std::int64_t c = 0; c < p.outChannels; ++c)
        std::fill(output + c * cols, output + (c + 1) * cols, bias ? bias[c] : 0.0f);
    if (isDepthwise(p) && !isPointwise(p)) {
        compute.parallelFor(p.inChannels, detail::elementGrain(cols * taps), [&](std::int64_t begin, std::int64_t end) {
            depthwiseConv2dChannels(p, begin, end, height, width, ho, wo, input, weight, output);
        });
        return;
    }
    for (std::int64_t g = 0; g < p.groups; ++g) {
        const float* in = input + g * cinG * height * width;
        if (isPointwise(p)) {
            // A 1x1 convolution is a product with the input planes as they lie.
            gemm(compute, false, false, coutG, cols, cinG, 1.0f, weight + g * coutG * cinG, cinG, in, cols, 1.0f,
                 output + g * coutG * cols, cols);
            continue;
        }
        compute.parallelFor(rowsK, 4, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t r = begin; r < end; ++r) {
                const std::int64_t ci = r / taps, kh = (r % taps) / p.kernelW, kw = r % p.kernelW;
                const float* plane = in + ci * height * width;
                float* dst = workspace + r * cols;
                for (std::int64_t oy = 0; oy < ho; ++oy) {
                    const std::int64_t y = oy * p.strideH + kh * p.dilationH - p.padTop;
                    float* line = dst + oy * wo;
                    if (y < 0 || y >= height) {
                        std::fill(line, line + wo, 0.0f);
                        continue;
                    }
                    const float* srcRow = plane + y * width;
                    for (std::int64_t ox = 0; ox < wo; ++ox) {
                        const std::int64_t x = ox * p.strideW + kw * p.dilationW - p.padLeft;
                        line[ox] = (x >= 0 && x < width) ? srcRow[x] : 0.0f;
                    }
                }
            }
        });
        gemm(compute, false, false, coutG, cols, rowsK, 1.0f, weight + g * coutG * rowsK, rowsK, workspace, cols, 1.0f,
             output + g * coutG * cols, cols);
    }
}

namespace {

QM_VECTOR_CLONES void depthwiseRows(std::int64_t begin, std::int64_t end, std::int64_t length, std::int64_t outLength,
                                    std::int64_t kernel, std::int64_t padLeft, std::int64_t dilation,
                                    const float* input, std::int64_t ldIn, const float* weight, const float* bias,
                                    float* output, std::int64_t ldOut) {
    for (std::int64_t c = begin; c < end; ++c) {
        const float* in = input + c * ldIn;
        const float* w = weight + c * kernel;
        float* out = output + c * ldOut;
        const float b = bias ? bias[c] : 0.0f;
        for (std::int64_t t = 0; t < outLength; ++t) out[t] = b;
        for (std::int64_t k = 0; k < kernel; ++k) {
            const std::int64_t shift = k * dilation - padLeft;
            // Output positions whose input index t + shift lies inside [0, length).
            const std::int64_t first = std::max<std::int64_t>(0, -shift);
            const std::int64_t last = std::min<std::int64_t>(outLength, length - shift);
            const float wk = w[k];
            for (std::int64_t t = first; t < last; ++t) out[t] += wk * in[t + shift];
        }
    }
}

QM_VECTOR_CLONES void depthwiseFrames(std::int64_t begin, std::int64_t end, std::int64_t channels, std::int64_t length,
                                      std::int64_t kernel, std::int64_t padLeft, const float* input, std::int64_t ldIn,
                                      const float* weight, const float* bias, float* output, std::int64_t ldOut) {
    for (std::int64_t t = begin; t < end; ++t) {
        float* out = output + t * ldOut;
        if (bias) {
            for (std::int64_t c = 0; c < channels; ++c) out[c] = bias[c];
        } else {
            for (std::int64_t c = 0; c < channels; ++c) out[c] = 0.0f;
        }
        for (std::int64_t k = 0; k < kernel; ++k) {
            const std::int64_t s = t + k - padLeft;
            if (s < 0 || s >= length) continue;
            const float* in = input + s * ldIn;
            const float* w = weight + k * channels;
            for (std::int64_t c = 0; c < channels; ++c) out[c] += w[c] * in[c];
        }
    }
}

}  // namespace

void depthwiseConv1d(const Compute& compute, std::int64_t channels, std::int64_t length, std::int64_t kernel,
                     std::int64_t padLeft, std::int64_t padRight, std::int64_t dilation, const float* input,
                     std::int64_t ldIn, const float* weight, const float* bias, float* output, std::int64_t ldOut) {
    if (kernel < 1 || dilation < 1 || padLeft < 0 || padRight < 0)
        detail::badArgument("Invalid depthwise convolution parameters");
    const std::int64_t outLength = length + padLeft + padRight - dilation * (kernel - 1);
    if (outLength < 0) detail::badArgument("Depthwise convolution input shorter than its kernel");
    compute.parallelFor(channels, detail::elementGrain(outLength * kernel), [&](std::int64_t begin, std::int64_t end) {
        depthwiseRows(begin, end, length, outLength, kernel, padLeft, dilation, input, ldIn, weight, bias, output,
                      ldOut);
    });
}

void depthwiseConv1dTimeMajor(const Compute& compute, std::int64_t channels, std::int64_t length, std::int64_t kernel,
                              std::int64_t padLeft, std::int64_t padRight, const float* input, std::int64_t ldIn,
                              const float* weight, const float* bias, float* output, std::int64_t ldOut) {
    if (kernel < 1 || padLeft < 0 || padRight < 0) detail::badArgument("Invalid depthwise convolution parameters");
    const std::int64_t outLength = length + padLeft + padRight - (kernel - 1);
    if (outLength < 0) detail::badArgument("Depthwise convolution input shorter than its kernel");
    compute.parallelFor(outLength, detail::elementGrain(channels * kernel), [&](std::int64_t begin, std::int64_t end) {
        depthwiseFrames(begin, end, channels, length, kernel, padLeft, input, ldIn, weight, bias, output, ldOut);
    });
}

}  // namespace quillmere::runtime::kernels
