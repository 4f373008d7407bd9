#include "Platform/ModelRuntime/DepthwiseConv2d.hpp"
#include "Platform/ModelRuntime/Half.hpp"
#include "Platform/ModelRuntime/Kernels.hpp"
#include "Platform/ModelRuntime/MatrixVector.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace quillmere::runtime::kernels {
namespace {

std::vector<float> randomVector(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (auto& x : v) x = dist(random);
    return v;
}

TEST(DepthwiseConv2dChannelsLast, MatchesTheGroupedChannelMajorConvolution) {
    struct Case {
        std::int64_t height, width, channels, kernel, stride, pad;
    };
    for (const Case c :
         {Case{9, 7, 5, 3, 2, 1}, Case{8, 8, 3, 3, 1, 1}, Case{5, 6, 4, 3, 2, 0}, Case{1, 1, 2, 3, 2, 1}}) {
        SCOPED_TRACE(c.height * 1000 + c.width);
        const auto input = randomVector(static_cast<std::size_t>(c.height * c.width * c.channels), 1);
        const auto weight = randomVector(static_cast<std::size_t>(c.channels * c.kernel * c.kernel), 2);
        const auto bias = randomVector(static_cast<std::size_t>(c.channels), 3);
        Conv2dParams grouped;
        grouped.inChannels = grouped.outChannels = grouped.groups = c.channels;
        grouped.kernelH = grouped.kernelW = c.kernel;
        grouped.strideH = grouped.strideW = c.stride;
        grouped.padTop = grouped.padBottom = grouped.padLeft = grouped.padRight = c.pad;
        const std::int64_t ho = grouped.outputHeight(c.height), wo = grouped.outputWidth(c.width);
        // The existing kernel works channel-major with [C, 1, k, k] filters.
        std::vector<float> planar(input.size()), expected(static_cast<std::size_t>(c.channels * ho * wo));
        for (std::int64_t y = 0; y < c.height; ++y)
            for (std::int64_t x = 0; x < c.width; ++x)
                for (std::int64_t ch = 0; ch < c.channels; ++ch)
                    planar[(ch * c.height + y) * c.width + x] = input[(y * c.width + x) * c.channels + ch];
        std::vector<float> columns(conv2dWorkspaceSize(grouped, c.height, c.width));
        conv2d(Compute::singleThread(), grouped, c.height, c.width, planar.data(), weight.data(), bias.data(),
               expected.data(), columns.data());

        DepthwiseConv2dParams p;
        p.channels = c.channels;
        p.kernelH = p.kernelW = c.kernel;
        p.strideH = p.strideW = c.stride;
        p.padTop = p.padBottom = p.padLeft = p.padRight = c.pad;
        ASSERT_EQ(p.outputHeight(c.height), ho);
        ASSERT_EQ(p.outputWidth(c.width), wo);
        std::vector<float> tapMajor(weight.size());
        for (std::int64_t ch = 0; ch < c.channels; ++ch)
            for (std::int64_t t = 0; t < c.kernel * c.kernel; ++t)
                tapMajor[t * c.channels + ch] = weight[ch * c.kernel * c.kernel + t];
        std::vector<float> out(expected.size());
        depthwiseConv2dChannelsLast(Compute{3, nullptr}, p, c.height, c.width, input.data(), tapMajor.data(),
                                    bias.data(), out.data());
        for (std::int64_t y = 0; y < ho; ++y)
            for (std::int64_t x = 0; x < wo; ++x)
                for (std::int64_t ch = 0; ch < c.channels; ++ch)
                    ASSERT_NEAR(out[(y * wo + x) * c.channels + ch], expected[(ch * ho + y) * wo + x], 1e-5);

        // The same in bands of two output rows, each from just the input rows it reads.
        const std::int64_t rowSize = wo * c.channels, inputRowSize = c.width * c.channels;
        for (std::int64_t begin = 0; begin < ho; begin += 2) {
            const std::int64_t end = std::min(ho, begin + 2);
            const std::int64_t first = std::max<std::int64_t>(0, begin * c.stride - c.pad);
            const std::int64_t last = std::min(c.height, (end - 1) * c.stride - c.pad + c.kernel);
            std::vector<float> band(static_cast<std::size_t>((end - begin) * rowSize));
            depthwiseConv2dChannelsLastRows(Compute::singleThread(), p, c.height, c.width,
                                            input.data() + first * inputRowSize, first, last - first, tapMajor.data(),
                                            bias.data(), band.data(), begin, end);
            for (std::size_t i = 0; i < band.size(); ++i) ASSERT_EQ(band[i], out[begin * rowSize + i]);
            if (first > 0) {
                EXPECT_THROW(depthwiseConv2dChannelsLastRows(Compute::singleThread(), p, c.height, c.width,
                                                             input.data() + (first + 1) * inputRowSize, first + 1,
                                                             last - first - 1, tapMajor.data(), bias.data(),
                                                             band.data(), begin, end),
                             RuntimeError);
            }
        }
    }
}

TEST(MatrixVector, MatchesStraightLoopsOverStridedRows) {
    // Float32 weights, and float16 ones widened in the loop; row counts and widths that leave
    // remainders past the vector steps.
    const std::int64_t K = 70, ldw = 75;
    for (std::int64_t N : {1000, 1003}) {
        const auto W = randomVector(static_cast<std::size_t>(N * ldw), 4);
        std::vector<std::uint16_t> half(W.size());
        convertFloatToHalf(W.data(), half.data(), W.size());
        const auto x = randomVector(static_cast<std::size_t>(K), 5);
        for (bool halfWeights : {false, true}) {
            for (float beta : {0.0f, 1.0f}) {
                for (int threads : {1, 4}) {
                    auto y = randomVector(static_cast<std::size_t>(N), 6);
                    const auto before = y;
                    if (beta == 0.0f) y.assign(y.size(), NAN);  // never read
                    if (halfWeights) {
                        matrixVectorHalf(Compute{threads, nullptr}, N, K, half.data(), ldw, x.data(), beta, y.data());
                    } else {
                        matrixVector(Compute{threads, nullptr}, N, K, W.data(), ldw, x.data(), beta, y.data());
                    }
                    for (std::int64_t i = 0; i < N; ++i) {
                        double sum = beta * before[i];
                        for (std::int64_t k = 0; k < K; ++k) {
                            const float w = halfWeights ? halfToFloat(half[i * ldw + k]) : W[i * ldw + k];
                            sum += static_cast<double>(w) * x[k];
                        }
                        ASSERT_NEAR(y[i], sum, 1e-4) << (halfWeights ? "half " : "") << N << " rows, row " << i;
                    }
                }
            }
        }
        EXPECT_THROW(matrixVector(Compute::singleThread(), 4, 8, W.data(), 7, x.data(), 0.0f, nullptr), RuntimeError);
        EXPECT_THROW(matrixVectorHalf(Compute::singleThread(), 4, 8, half.data(), 7, x.data(), 0.0f, nullptr),
                     RuntimeError);
    }
}

}  // namespace
}  // namespace quillmere::runtime::kernels
