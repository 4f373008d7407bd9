#include "Platform/ModelRuntime/Kernels.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <thread>

namespace quillmere::runtime::kernels {
namespace {

std::vector<float> randomValues(std::size_t n, std::uint32_t seed, float scale = 1.0f) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<float> v(n);
    for (auto& x : v) x = dist(random);
    return v;
}

void expectNear(const std::vector<float>& actual, const std::vector<float>& expected, float tolerance,
                const std::string& what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        ASSERT_NEAR(actual[i], expected[i], tolerance * (1.0f + std::fabs(expected[i]))) << what << " at " << i;
    }
}

const Compute kComputes[] = {Compute::singleThread(), Compute{4, nullptr}};

TEST(GemmKernelTest, MatchesReferenceForShapesTranspositionsAndThreads) {
    struct Case {
        std::int64_t M, N, K;
        bool ta, tb;
    };
    for (const auto& compute : kComputes) {
        for (auto c : {Case{1, 1, 1, false, false}, Case{3, 5, 7, false, false}, Case{17, 33, 9, true, false},
                       Case{64, 130, 70, false, true}, Case{129, 65, 31, true, true}, Case{200, 300, 64, false, true},
                       Case{5, 4, 0, false, false}}) {
            const std::int64_t lda = (c.ta ? c.M : c.K) + 3, ldb = (c.tb ? c.K : c.N) + 1, ldc = c.N + 2;
            auto A = randomValues(static_cast<std::size_t>((c.ta ? c.K : c.M) * lda), 1);
            auto B = randomValues(static_cast<std::size_t>((c.tb ? c.N : c.K) * ldb), 2);
            auto C = randomValues(static_cast<std::size_t>(c.M * ldc), 3);
            auto expected = C;
            for (std::int64_t i = 0; i < c.M; ++i) {
                for (std::int64_t j = 0; j < c.N; ++j) {
                    double sum = 0;
                    for (std::int64_t k = 0; k < c.K; ++k) {
                        const float a = c.ta ? A[k * lda + i] : A[i * lda + k];
                        const float b = c.tb ? B[j * ldb + k] : B[k * ldb + j];
                        sum += static_cast<double>(a) * b;
                    }
                    expected[i * ldc + j] = static_cast<float>(0.5 * sum + 2.0 * C[i * ldc + j]);
                }
            }
            gemm(compute, c.ta, c.tb, c.M, c.N, c.K, 0.5f, A.data(), lda, B.data(), ldb, 2.0f, C.data(), ldc);
            expectNear(C, expected, 1e-4f,
                       "gemm " + std::to_string(c.M) + "x" + std::to_string(c.N) + "x" + std::to_string(c.K));
        }
    }
}

TEST(GemmKernelTest, TensorMatmulHandlesStridedViewsAndBatches) {
    auto values = randomValues(2 * 6 * 5, 4);
    Tensor base = Tensor::fromValues<float>({2, 6, 5}, std::span<const float>(values));
    // a: [2, 3, 5] every other row; b: [5, 4] a transposed slice; out written into a strided view.
    Tensor a = base.view(0, {2, 3, 5}, {30, 10, 1});
    Tensor b = Tensor::fromValues<float>({4, 5}, std::span<const float>(randomValues(20, 5))).transposed(0, 1);
    Tensor outStorage = Tensor::allocate({2, 3, 8}, DataType::float32);
    Tensor out = outStorage.view(0, {2, 3, 4}, {24, 8, 2});
    matmul(Compute{3, nullptr}, a, b, out);
    std::vector<float> expected;
    for (std::int64_t n = 0; n < 2; ++n) {
        for (std::int64_t i = 0; i < 3; ++i) {
            for (std::int64_t j = 0; j < 4; ++j) {
                double sum = 0;
                for (std::int64_t k = 0; k < 5; ++k) sum += a.at<float>({n, i, k}) * b.at<float>({k, j});
                expected.push_back(static_cast<float>(sum));
            }
        }
    }
    expectNear(out.toFloats(), expected, 1e-5f, "matmul");
    Tensor wrong = Tensor::allocate({2, 3, 5}, DataType::float32);
    EXPECT_THROW(matmul(Compute{}, a, b, wrong), RuntimeError);
}

TEST(GemmKernelTest, LeadingDimensionsTooSmallAreRefused) {
    std::vector<float> A(64, 1.0f), B(64, 1.0f), C(64, 5.0f);
    struct Case {
        bool ta, tb;
        std::int64_t lda, ldb, ldc;
    };
    // M=2, N=3, K=4: A needs lda >= 4 (or >= 2 transposed), B ldb >= 3 (or >= 4), C ldc >= 3.
    for (auto c : {Case{false, false, 3, 3, 3}, Case{true, false, 1, 3, 3}, Case{false, false, 4, 2, 3},
                   Case{false, true, 4, 3, 3}, Case{false, false, 4, 3, 2}}) {
        EXPECT_THROW(
            gemm(Compute{}, c.ta, c.tb, 2, 3, 4, 1.0f, A.data(), c.lda, B.data(), c.ldb, 0.0f, C.data(), c.ldc),
            RuntimeError);
    }
    gemm(Compute{}, false, false, 2, 3, 4, 1.0f, A.data(), 4, B.data(), 3, 0.0f, C.data(), 3);
    EXPECT_EQ(C[0], 4.0f);
}

TEST(ConvolutionKernelTest, Conv1dMatchesReference) {
    struct Case {
        std::int64_t cin, cout, k, stride, padL, padR, dil, groups, length;
    };
    for (const auto& compute : kComputes) {
        for (auto c :
             {Case{1, 1, 1, 1, 0, 0, 1, 1, 5}, Case{3, 4, 3, 1, 1, 1, 1, 1, 11}, Case{4, 6, 5, 2, 2, 0, 1, 2, 17},
              Case{6, 6, 3, 1, 4, 0, 2, 3, 9}, Case{2, 3, 4, 3, 0, 3, 1, 1, 4},
              // depthwise, strided and dilated (run direct, not as products)
              Case{6, 6, 3, 2, 1, 1, 1, 6, 13}, Case{4, 4, 5, 3, 2, 3, 2, 4, 10}, Case{3, 3, 4, 1, 0, 0, 1, 3, 3}}) {
            Conv1dParams p{c.cin, c.cout, c.k, c.stride, c.padL, c.padR, c.dil, c.groups};
            const auto outLength = p.outputLength(c.length);
            const std::int64_t ldIn = c.length + 2, ldOut = outLength + 1;
            auto input = randomValues(static_cast<std::size_t>(c.cin * ldIn), 7);
            auto weight = randomValues(static_cast<std::size_t>(c.cout * (c.cin / c.groups) * c.k), 8);
            auto bias = randomValues(static_cast<std::size_t>(c.cout), 9);
            std::vector<float> output(static_cast<std::size_t>(c.cout * ldOut), 0.0f), expected = output;
            const std::int64_t cinG = c.cin / c.groups, coutG = c.cout / c.groups;
            for (std::int64_t o = 0; o < c.cout; ++o) {
                const std::int64_t g = o / coutG;
                for (std::int64_t t = 0; t < outLength; ++t) {
                    double sum = bias[o];
                    for (std::int64_t ci = 0; ci < cinG; ++ci) {
                        for (std::int64_t kk = 0; kk < c.k; ++kk) {
                            const std::int64_t s = t * c.stride + kk * c.dil - c.padL;
                            if (s >= 0 && s < c.length)
                                sum += weight[(o * cinG + ci) * c.k + kk] * input[(g * cinG + ci) * ldIn + s];
                        }
                    }
                    expected[o * ldOut + t] = static_cast<float>(sum);
                }
            }
            std::vector<float> workspace(conv1dWorkspaceSize(p, c.length) + 1);
            conv1d(compute, p, c.length, input.data(), ldIn, weight.data(), bias.data(), output.data(), ldOut,
                   workspace.data());
            expectNear(output, expected, 1e-5f, "conv1d k=" + std::to_string(c.k));
        }
    }
    Conv1dParams bad{3, 4, 3, 1, 0, 0, 1, 2};
    std::vector<float> dummy(64);
    EXPECT_THROW(conv1d(Compute{}, bad, 8, dummy.data(), 8, dummy.data(), nullptr, dummy.data(), 8, dummy.data()),
                 RuntimeError);
}

TEST(ConvolutionKernelTest, InputShorterThanTheKernelNeverYieldsAFrame) {
    // Output lengths round down whatever the stride; a negative one is an error.
    struct Case {
        std::int64_t length, kernel, stride, pad, dilation, expected;
    };
    for (auto c : {Case{2, 4, 3, 0, 1, 0}, Case{3, 4, 3, 0, 1, 0}, Case{4, 4, 3, 0, 1, 1}, Case{4, 3, 2, 0, 2, 0},
                   Case{0, 1, 5, 0, 1, 0}, Case{7, 3, 2, 1, 1, 4}, Case{2, 6, 2, 0, 1, -1}}) {
        Conv1dParams p{1, 1, c.kernel, c.stride, c.pad, c.pad, c.dilation, 1};
        EXPECT_EQ(p.outputLength(c.length), c.expected) << c.length << " k" << c.kernel << " s" << c.stride;
        Conv2dParams q;
        q.inChannels = q.outChannels = 1;
        q.kernelH = q.kernelW = c.kernel;
        q.strideH = q.strideW = c.stride;
        q.padTop = q.padBottom = q.padLeft = q.padRight = c.pad;
        q.dilationH = q.dilationW = c.dilation;
        EXPECT_EQ(q.outputHeight(c.length), c.expected);
        EXPECT_EQ(q.outputWidth(c.length), c.expected);
        std::vector<float> input(static_cast<std::size_t>(std::max<std::int64_t>(c.length, 1)), 1.0f),
            weight(static_cast<std::size_t>(c.kernel * c.kernel), 1.0f), output(8, -7.0f), workspace(64);
        if (c.expected < 0) {
            EXPECT_THROW(conv1d(Compute{}, p, c.length, input.data(), c.length, weight.data(), nullptr, output.data(),
                                8, workspace.data()),
                         RuntimeError);
        } else if (c.expected == 0) {
            conv1d(Compute{}, p, c.length, input.data(), c.length, weight.data(), nullptr, output.data(), 8,
                   workspace.data());
            EXPECT_EQ(output[0], -7.0f);  // nothing written
        }
    }
    // A zero stride is refused, not divided by.
    EXPECT_THROW(conv1dWorkspaceSize(Conv1dParams{1, 1, 3, 0}, 8), RuntimeError);
    Conv2dParams zero;
    zero.inChannels = zero.outChannels = 1;
    zero.strideW = 0;
    EXPECT_THROW(conv2dWorkspaceSize(zero, 4, 4), RuntimeError);
}

TEST(ConvolutionKernelTest, Conv2dMatchesReference) {
    struct Case {
        std::int64_t cin, cout, kh, kw, sh, sw, pt, pb, pl, pr, groups, h, w;
    };
    for (const auto& compute : kComputes) {
        for (auto c : {Case{1, 2, 3, 3, 1, 1, 1, 1, 1, 1, 1, 5, 6}, Case{4, 4, 3, 1, 2, 1, 0, 2, 0, 0, 2, 7, 3},
                       Case{2, 3, 2, 4, 2, 2, 1, 0, 3, 0, 1, 6, 9},
                       // depthwise (direct) as in the subsampling stages, and pointwise (no copy)
                       Case{4, 4, 3, 3, 2, 2, 1, 1, 1, 1, 4, 9, 10}, Case{3, 3, 3, 2, 1, 2, 0, 1, 2, 0, 3, 5, 8},
                       Case{5, 3, 1, 1, 1, 1, 0, 0, 0, 0, 1, 4, 6}, Case{4, 6, 1, 1, 1, 1, 0, 0, 0, 0, 2, 3, 5}}) {
            Conv2dParams p;
            p.inChannels = c.cin;
            p.outChannels = c.cout;
            p.kernelH = c.kh;
            p.kernelW = c.kw;
            p.strideH = c.sh;
            p.strideW = c.sw;
            p.padTop = c.pt;
            p.padBottom = c.pb;
            p.padLeft = c.pl;
            p.padRight = c.pr;
            p.groups = c.groups;
            const auto ho = p.outputHeight(c.h), wo = p.outputWidth(c.w);
            auto input = randomValues(static_cast<std::size_t>(c.cin * c.h * c.w), 10);
            auto weight = randomValues(static_cast<std::size_t>(c.cout * (c.cin / c.groups) * c.kh * c.kw), 11);
            auto bias = randomValues(static_cast<std::size_t>(c.cout), 12);
            std::vector<float> output(static_cast<std::size_t>(c.cout * ho * wo)), expected(output.size());
            const std::int64_t cinG = c.cin / c.groups, coutG = c.cout / c.groups;
            for (std::int64_t o = 0; o < c.cout; ++o) {
                for (std::int64_t y = 0; y < ho; ++y) {
                    for (std::int64_t x = 0; x < wo; ++x) {
                        double sum = bias[o];
                        for (std::int64_t ci = 0; ci < cinG; ++ci) {
                            for (std::int64_t a = 0; a < c.kh; ++a) {
                                for (std::int64_t b = 0; b < c.kw; ++b) {
                                    const auto iy = y * c.sh + a - c.pt, ix = x * c.sw + b - c.pl;
                                    if (iy < 0 || iy >= c.h || ix < 0 || ix >= c.w) continue;
                                    sum += weight[((o * cinG + ci) * c.kh + a) * c.kw + b] *
                                           input[((o / coutG * cinG + ci) * c.h + iy) * c.w + ix];
                                }
                            }
                        }
                        expected[(o * ho + y) * wo + x] = static_cast<float>(sum);
                    }
                }
            }
            std::vector<float> workspace(conv2dWorkspaceSize(p, c.h, c.w));
            conv2d(compute, p, c.h, c.w, input.data(), weight.data(), bias.data(), output.data(), workspace.data());
            expectNear(output, expected, 1e-5f, "conv2d");
        }
    }
}

TEST(ConvolutionKernelTest, DepthwiseBothLayoutsMatchReference) {
    struct Case {
        std::int64_t channels, length, kernel, padL, padR, dilation;
    };
    for (const auto& compute : kComputes) {
        for (auto c : {Case{1, 1, 1, 0, 0, 1}, Case{3, 10, 9, 4, 4, 1}, Case{5, 7, 3, 2, 0, 1},
                       Case{17, 20, 3, 2, 2, 2}, Case{4, 3, 9, 8, 0, 1}}) {
            const auto outLength = c.length + c.padL + c.padR - c.dilation * (c.kernel - 1);
            auto input = randomValues(static_cast<std::size_t>(c.channels * c.length), 13);
            auto weight = randomValues(static_cast<std::size_t>(c.channels * c.kernel), 14);
            auto bias = randomValues(static_cast<std::size_t>(c.channels), 15);
            std::vector<float> expected(static_cast<std::size_t>(c.channels * outLength));
            for (std::int64_t ch = 0; ch < c.channels; ++ch) {
                for (std::int64_t t = 0; t < outLength; ++t) {
                    double sum = bias[ch];
                    for (std::int64_t k = 0; k < c.kernel; ++k) {
                        const auto s = t + k * c.dilation - c.padL;
                        if (s >= 0 && s < c.length) sum += weight[ch * c.kernel + k] * input[ch * c.length + s];
                    }
                    expected[ch * outLength + t] = static_cast<float>(sum);
                }
            }
            std::vector<float> output(expected.size());
            depthwiseConv1d(compute, c.channels, c.length, c.kernel, c.padL, c.padR, c.dilation, input.data(), c.length,
                            weight.data(), bias.data(), output.data(), outLength);
            expectNear(output, expected, 1e-5f, "depthwise");
            if (c.dilation != 1) continue;
            // Time-major with the tap-major weight.
            std::vector<float> inputTC(input.size()), weightKC(weight.size()), outTC(expected.size());
            for (std::int64_t ch = 0; ch < c.channels; ++ch) {
                for (std::int64_t t = 0; t < c.length; ++t) inputTC[t * c.channels + ch] = input[ch * c.length + t];
                for (std::int64_t k = 0; k < c.kernel; ++k) weightKC[k * c.channels + ch] = weight[ch * c.kernel + k];
            }
            depthwiseConv1dTimeMajor(compute, c.channels, c.length, c.kernel, c.padL, c.padR, inputTC.data(),
                                     c.channels, weightKC.data(), bias.data(), outTC.data(), c.channels);
            for (std::int64_t ch = 0; ch < c.channels; ++ch) {
                for (std::int64_t t = 0; t < outLength; ++t) {
                    ASSERT_NEAR(outTC[t * c.channels + ch], expected[ch * outLength + t], 1e-5f);
                }
            }
        }
    }
}

float sigmoidRef(double x) { return static_cast<float>(1.0 / (1.0 + std::exp(-x))); }

TEST(RecurrentKernelTest, LstmCellMatchesReferenceAndMayUpdateInPlace) {
    for (auto [batch, input, hidden] : {std::tuple{1, 3, 4}, std::tuple{2, 5, 7}, std::tuple{3, 1, 1}}) {
        auto x = randomValues(static_cast<std::size_t>(batch * input), 16);
        auto h = randomValues(static_cast<std::size_t>(batch * hidden), 17);
        auto c = randomValues(static_cast<std::size_t>(batch * hidden), 18);
        auto wih = randomValues(static_cast<std::size_t>(4 * hidden * input), 19);
        auto whh = randomValues(static_cast<std::size_t>(4 * hidden * hidden), 20);
        auto bih = randomValues(static_cast<std::size_t>(4 * hidden), 21);
        auto bhh = randomValues(static_cast<std::size_t>(4 * hidden), 22);
        std::vector<float> hExpected(h.size()), cExpected(c.size());
        for (int b = 0; b < batch; ++b) {
            for (int j = 0; j < hidden; ++j) {
                double gate[4];
                for (int g = 0; g < 4; ++g) {
                    const int row = g * hidden + j;
                    double sum = bih[row] + bhh[row];
                    for (int i = 0; i < input; ++i) sum += wih[row * input + i] * x[b * input + i];
                    for (int i = 0; i < hidden; ++i) sum += whh[row * hidden + i] * h[b * hidden + i];
                    gate[g] = sum;
                }
                const double cell = sigmoidRef(gate[1]) * c[b * hidden + j] + sigmoidRef(gate[0]) * std::tanh(gate[2]);
                cExpected[b * hidden + j] = static_cast<float>(cell);
                hExpected[b * hidden + j] = static_cast<float>(sigmoidRef(gate[3]) * std::tanh(cell));
            }
        }
        std::vector<float> workspace(lstmWorkspaceSize(batch, hidden));
        lstmCell(Compute{}, batch, input, hidden, x.data(), h.data(), c.data(), wih.data(), whh.data(), bih.data(),
                 bhh.data(), h.data(), c.data(), workspace.data());
        expectNear(h, hExpected, 1e-5f, "lstm h");
        expectNear(c, cExpected, 1e-5f, "lstm c");
    }
}

TEST(NormalizationKernelTest, LayerGroupBatchNormAndSoftmaxMatchReference) {
    for (const auto& compute : kComputes) {
        for (auto [rows, n] : {std::pair{1, 1}, std::pair{3, 7}, std::pair{40, 1024}}) {
            const std::int64_t ld = n + 3;
            auto x = randomValues(static_cast<std::size_t>(rows * ld), 23, 3.0f);
            for (auto& v : x) v += 100.0f;  // a large offset must not cost precision
            auto gamma = randomValues(static_cast<std::size_t>(n), 24),
                 beta = randomValues(static_cast<std::size_t>(n), 25);
            std::vector<float> y(x.size(), 0.0f), expected(x.size(), 0.0f), soft(x.size(), 0.0f),
                softExpected(x.size(), 0.0f);
            for (int r = 0; r < rows; ++r) {
                double mean = 0, var = 0, maximum = -1e30, sum = 0;
                for (int i = 0; i < n; ++i) mean += x[r * ld + i];
                mean /= n;
                for (int i = 0; i < n; ++i) var += (x[r * ld + i] - mean) * (x[r * ld + i] - mean);
                var /= n;
                for (int i = 0; i < n; ++i) {
                    expected[r * ld + i] =
                        static_cast<float>((x[r * ld + i] - mean) / std::sqrt(var + 1e-5) * gamma[i] + beta[i]);
                    maximum = std::max<double>(maximum, x[r * ld + i]);
                }
                for (int i = 0; i < n; ++i) sum += std::exp(x[r * ld + i] - maximum);
                for (int i = 0; i < n; ++i)
                    softExpected[r * ld + i] = static_cast<float>(std::exp(x[r * ld + i] - maximum) / sum);
            }
            layerNorm(compute, rows, n, x.data(), ld, gamma.data(), beta.data(), 1e-5f, y.data(), ld);
            expectNear(y, expected, 2e-4f, "layerNorm");
            softmax(compute, rows, n, x.data(), ld, soft.data(), ld);
            expectNear(soft, softExpected, 1e-5f, "softmax");
        }
        // Group and batch normalisation on [channels, length].
        const int channels = 6, length = 5, groups = 3;
        auto x = randomValues(channels * length, 26, 2.0f);
        auto gamma = randomValues(channels, 27), beta = randomValues(channels, 28);
        auto mean = randomValues(channels, 29), variance = randomValues(channels, 30);
        for (auto& v : variance) v = std::fabs(v) + 0.1f;
        std::vector<float> y(x.size()), expected(x.size()), bn(x.size()), bnExpected(x.size()), bnTM(x.size());
        for (int g = 0; g < groups; ++g) {
            double m = 0, v = 0;
            const int per = channels / groups;
            for (int i = 0; i < per * length; ++i) m += x[g * per * length + i];
            m /= per * length;
            for (int i = 0; i < per * length; ++i) v += std::pow(x[g * per * length + i] - m, 2);
            v /= per * length;
            for (int c = g * per; c < (g + 1) * per; ++c) {
                for (int t = 0; t < length; ++t)
                    expected[c * length + t] =
                        static_cast<float>((x[c * length + t] - m) / std::sqrt(v + 1e-5) * gamma[c] + beta[c]);
            }
        }
        for (int c = 0; c < channels; ++c) {
            for (int t = 0; t < length; ++t)
                bnExpected[c * length + t] = static_cast<float>(
                    (x[c * length + t] - mean[c]) / std::sqrt(variance[c] + 1e-5) * gamma[c] + beta[c]);
        }
        groupNorm(compute, channels, length, groups, x.data(), gamma.data(), beta.data(), 1e-5f, y.data());
        expectNear(y, expected, 1e-4f, "groupNorm");
        batchNorm(compute, channels, length, x.data(), mean.data(), variance.data(), gamma.data(), beta.data(), 1e-5f,
                  bn.data());
        expectNear(bn, bnExpected, 1e-5f, "batchNorm");
        std::vector<float> xTM(x.size());
        for (int c = 0; c < channels; ++c)
            for (int t = 0; t < length; ++t) xTM[t * channels + c] = x[c * length + t];
        batchNormTimeMajor(compute, length, channels, xTM.data(), mean.data(), variance.data(), gamma.data(),
                           beta.data(), 1e-5f, bnTM.data());
        for (int c = 0; c < channels; ++c)
            for (int t = 0; t < length; ++t) ASSERT_NEAR(bnTM[t * channels + c], bnExpected[c * length + t], 1e-5f);
        EXPECT_THROW(groupNorm(compute, 5, 2, 2, x.data(), nullptr, nullptr, 1e-5f, y.data()), RuntimeError);
    }
}

TEST(NormalizationKernelTest, LayerAndGroupNormKeepTheMeanOfInputsFarFromZero) {
    // Inputs near 1e4 one float step apart: the float nearest the mean is a third of a step off,
    // about 0.7 of the spread, so a mean rounded to float shifts every output by that much.
    const float base = 1.0e4f, step = std::nextafter(base, 2e4f) - base;
    const std::vector<float> x = {base, base, base + step, base, base, base + step};
    std::vector<float> layer(6), group(6);
    layerNorm(Compute{}, 2, 3, x.data(), 3, nullptr, nullptr, 0.0f, layer.data(), 3);
    groupNorm(Compute{}, 2, 3, 1, x.data(), nullptr, nullptr, 0.0f, group.data());
    for (int i = 0; i < 6; ++i) {
        const float expected = x[i] == base ? -std::sqrt(0.5f) : std::sqrt(2.0f);
        EXPECT_NEAR(layer[i], expected, 1e-4f) << "layerNorm at " << i;
        EXPECT_NEAR(group[i], expected, 1e-4f) << "groupNorm at " << i;
    }
}

TEST(NormalizationKernelTest, SoftmaxZeroesMaskedRowsAndPropagatesNaN) {
    // A fully masked row gives zeros; a NaN anywhere in a row makes the whole row NaN, even when
    // every other entry is masked.
    const float nan = NAN, inf = INFINITY;
    struct Case {
        std::vector<float> row;
        bool nanRow;
    };
    for (const auto& c : {Case{{-inf, -inf, -inf}, false}, Case{{nan, nan, nan}, true}, Case{{-inf, nan, -inf}, true},
                          Case{{1.0f, nan, 2.0f}, true}, Case{{nan}, true}}) {
        const auto n = static_cast<std::int64_t>(c.row.size());
        std::vector<float> out(c.row.size(), 0.5f);
        softmax(Compute{}, 1, n, c.row.data(), n, out.data(), n);
        for (float v : out) {
            if (c.nanRow) {
                EXPECT_TRUE(std::isnan(v));
            } else {
                EXPECT_EQ(v, 0.0f);
            }
        }
    }
    // NaN propagates through layer normalisation of its row only.
    std::vector<float> x = {1.0f, nan, 3.0f, 1.0f, 2.0f, 3.0f}, y(6);
    layerNorm(Compute{}, 2, 3, x.data(), 3, nullptr, nullptr, 1e-5f, y.data(), 3);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(std::isnan(y[i]));
    EXPECT_NEAR(y[3], -1.2247f, 1e-3f);
}

TEST(ActivationKernelTest, EveryActivationAndGluMatchReference) {
    auto x = randomValues(1000, 31, 8.0f);
    x[0] = 0.0f;
    x[1] = 6.5f;
    x[2] = -90.0f;
    x[3] = 90.0f;
    struct Case {
        Activation activation;
        double (*reference)(double);
    };
    const Case cases[] = {
        {Activation::identity, [](double v) { return v; }},
        {Activation::relu, [](double v) { return v > 0 ? v : 0.0; }},
        {Activation::relu6, [](double v) { return std::min(std::max(v, 0.0), 6.0); }},
        {Activation::silu, [](double v) { return v / (1.0 + std::exp(-v)); }},
        {Activation::elu, [](double v) { return v > 0 ? v : 0.7 * std::expm1(v); }},
        {Activation::tanh, [](double v) { return std::tanh(v); }},
        {Activation::sigmoid, [](double v) { return 1.0 / (1.0 + std::exp(-v)); }},
    };
    for (const auto& compute : kComputes) {
        for (const auto& c : cases) {
            std::vector<float> expected(x.size()), y(x.size());
            for (std::size_t i = 0; i < x.size(); ++i) expected[i] = static_cast<float>(c.reference(x[i]));
            activate(compute, c.activation, static_cast<std::int64_t>(x.size()), x.data(), y.data(), 0.7f);
            expectNear(y, expected, 1e-5f, "activation " + std::to_string(static_cast<int>(c.activation)));
            auto inPlace = x;
            activate(compute, c.activation, static_cast<std::int64_t>(x.size()), inPlace.data(), inPlace.data(), 0.7f);
            EXPECT_EQ(inPlace, y);
        }
        // GLU: rows of 2n values, first half gated by the second.
        const int rows = 4, n = 9;
        std::vector<float> out(rows * n), expected(rows * n);
        for (int r = 0; r < rows; ++r)
            for (int i = 0; i < n; ++i) expected[r * n + i] = x[r * 2 * n + i] * sigmoidRef(x[r * 2 * n + n + i]);
        glu(compute, rows, n, x.data(), 2 * n, out.data(), n);
        expectNear(out, expected, 1e-5f, "glu");
    }
    // The exponential behind SiLU, sigmoid and GLU hands a NaN back rather than a number.
    std::vector<float> nanIn = {NAN, 1.0f, NAN, NAN}, nanOut(4);
    for (Activation a : {Activation::silu, Activation::sigmoid}) {
        activate(Compute{}, a, 4, nanIn.data(), nanOut.data());
        EXPECT_TRUE(std::isnan(nanOut[0]));
        EXPECT_FALSE(std::isnan(nanOut[1]));
    }
    glu(Compute{}, 1, 2, nanIn.data(), 4, nanOut.data(), 2);
    EXPECT_TRUE(std::isnan(nanOut[0]));
    EXPECT_TRUE(std::isnan(nanOut[1]));
}

TEST(ElementwiseKernelTest, BroadcastingArithmeticOverStridedViews) {
    struct Case {
        Shape a, b;
    };
    const BinaryOp ops[] = {BinaryOp::add,    BinaryOp::subtract, BinaryOp::multiply,
                            BinaryOp::divide, BinaryOp::maximum,  BinaryOp::minimum};
    for (auto c :
         {Case{{3, 4}, {3, 4}}, Case{{2, 3, 4}, {4}}, Case{{2, 1, 4}, {3, 1}}, Case{{}, {5}}, Case{{1}, {2, 1}}}) {
        Tensor a = Tensor::fromValues<float>(
            c.a, std::span<const float>(randomValues(static_cast<std::size_t>(elementCount(c.a)), 32)));
        Tensor bDense = Tensor::fromValues<float>(
            c.b, std::span<const float>(randomValues(static_cast<std::size_t>(elementCount(c.b)), 33)));
        for (BinaryOp op : ops) {
            const Shape shape = broadcastShape(c.a, c.b);
            Tensor out = Tensor::allocate(shape, DataType::float32);
            binary(Compute{2, nullptr}, op, a, bDense, out);
            const Tensor ba = a.broadcastTo(shape), bb = bDense.broadcastTo(shape);
            const auto av = ba.toFloats(), bv = bb.toFloats(), ov = out.toFloats();
            for (std::size_t i = 0; i < ov.size(); ++i) {
                float e = 0;
                switch (op) {
                case BinaryOp::add:
                    e = av[i] + bv[i];
                    break;
                case BinaryOp::subtract:
                    e = av[i] - bv[i];
                    break;
                case BinaryOp::multiply:
                    e = av[i] * bv[i];
                    break;
                case BinaryOp::divide:
                    e = av[i] / bv[i];
                    break;
                case BinaryOp::maximum:
                    e = std::max(av[i], bv[i]);
                    break;
                case BinaryOp::minimum:
                    e = std::min(av[i], bv[i]);
                    break;
                }
                ASSERT_FLOAT_EQ(ov[i], e) << shapeText(shape) << " op " << static_cast<int>(op);
            }
        }
    }
    // Strided operands and an in-place, transposed output.
    Tensor m = Tensor::fromValues<float>({3, 4}, std::span<const float>(randomValues(12, 34)));
    Tensor mt = m.transposed(0, 1);  // [4, 3] strided
    const auto before = mt.toFloats();
    Tensor column = Tensor::fromValues<float>({4, 1}, {1, 2, 3, 4});
    binary(Compute{}, BinaryOp::multiply, mt, column, mt);
    const auto after = mt.toFloats();
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 3; ++j) ASSERT_FLOAT_EQ(after[i * 3 + j], before[i * 3 + j] * (i + 1));
    Tensor wrong = Tensor::allocate({4}, DataType::float32);
    EXPECT_THROW(binary(Compute{}, BinaryOp::add, m, Tensor::allocate({3}, DataType::float32), wrong), RuntimeError);
}

// Plain per-element reference of relative-position multi-head attention.
std::vector<float> attentionReference(const AttentionParams& p, const std::vector<float>& q,
                                      const std::vector<float>& k, const std::vector<float>& v,
                                      const std::vector<float>* pos, const std::vector<float>& u,
                                      const std::vector<float>& bv) {
    const auto T = p.queries, S = p.keys, H = p.heads, d = p.headDim, D = H * d;
    const auto valid = p.validKeys < 0 ? S : p.validKeys;
    std::vector<float> out(static_cast<std::size_t>(T * D));
    for (std::int64_t h = 0; h < H; ++h) {
        for (std::int64_t i = 0; i < T; ++i) {
            std::vector<double> score(static_cast<std::size_t>(S), -INFINITY);
            double maximum = -INFINITY;
            for (std::int64_t j = 0; j < valid; ++j) {
                double ac = 0, bd = 0;
                for (std::int64_t e = 0; e < d; ++e) {
                    const auto col = h * d + e;
                    if (pos) {
                        ac += (q[i * D + col] + u[col]) * k[j * D + col];
                        bd += (q[i * D + col] + bv[col]) * (*pos)[(T - 1 - i + j) * D + col];
                    } else {
                        ac += q[i * D + col] * k[j * D + col];
                    }
                }
                score[j] = (ac + bd) / std::sqrt(static_cast<double>(d));
                maximum = std::max(maximum, score[j]);
            }
            double sum = 0;
            for (std::int64_t j = 0; j < valid; ++j) sum += std::exp(score[j] - maximum);
            for (std::int64_t e = 0; e < d; ++e) {
                double acc = 0;
                for (std::int64_t j = 0; j < valid; ++j)
                    acc += std::exp(score[j] - maximum) / sum * v[j * D + h * d + e];
                out[i * D + h * d + e] = static_cast<float>(acc);
            }
        }
    }
    return out;
}

TEST(AttentionKernelTest, RelativeAndPlainAttentionMatchReference) {
    struct Case {
        std::int64_t T, S, H, d, valid;
        bool relative;
    };
    for (const auto& compute : kComputes) {
        for (auto c : {Case{1, 1, 1, 1, -1, true}, Case{5, 5, 2, 4, -1, true}, Case{7, 7, 3, 5, 4, true},
                       Case{4, 9, 2, 3, -1, false}, Case{6, 3, 4, 2, 2, false},
                       // Long enough to be split into blocks of query rows per head.
                       Case{40, 40, 2, 3, -1, true}, Case{37, 37, 1, 4, 20, true}, Case{50, 21, 1, 2, -1, false}}) {
            AttentionParams p{c.T, c.S, c.H, c.d, c.valid};
            const auto D = c.H * c.d;
            auto q = randomValues(static_cast<std::size_t>(c.T * D), 35),
                 k = randomValues(static_cast<std::size_t>(c.S * D), 36);
            auto v = randomValues(static_cast<std::size_t>(c.S * D), 37),
                 pos = randomValues(static_cast<std::size_t>((2 * c.T - 1) * D), 38);
            auto u = randomValues(static_cast<std::size_t>(D), 39), bv = randomValues(static_cast<std::size_t>(D), 40);
            const auto expected = attentionReference(p, q, k, v, c.relative ? &pos : nullptr, u, bv);
            std::vector<float> out(static_cast<std::size_t>(c.T * D)), workspace(attentionWorkspaceSize(p, compute));
            attention(compute, p, q.data(), D, k.data(), D, v.data(), D, c.relative ? pos.data() : nullptr, D, u.data(),
                      bv.data(), out.data(), D, workspace.data());
            expectNear(out, expected, 1e-4f, "attention T=" + std::to_string(c.T));
        }
    }
}

TEST(AttentionKernelTest, InvalidSizesAreRefusedBeforeSizingTheWorkspace) {
    for (auto p : {AttentionParams{4, 4, 0, 2}, AttentionParams{4, 4, 2, 0}, AttentionParams{-1, 4, 1, 2}}) {
        EXPECT_THROW(attentionWorkspaceSize(p, Compute{4, nullptr}), RuntimeError);
    }
}

TEST(AttentionKernelTest, RelativePositionalEncodingRowsRunFromLastToFirstPosition) {
    const std::int64_t T = 3, dim = 4;
    std::vector<float> pe(static_cast<std::size_t>((2 * T - 1) * dim));
    relativePositionalEncoding(T, dim, pe.data());
    for (std::int64_t r = 0; r < 2 * T - 1; ++r) {
        const double pos = static_cast<double>(T - 1 - r);
        EXPECT_NEAR(pe[r * dim + 0], std::sin(pos), 1e-6);
        EXPECT_NEAR(pe[r * dim + 1], std::cos(pos), 1e-6);
        EXPECT_NEAR(pe[r * dim + 2], std::sin(pos / 100.0), 1e-6);
        EXPECT_NEAR(pe[r * dim + 3], std::cos(pos / 100.0), 1e-6);
    }
    EXPECT_THROW(relativePositionalEncoding(3, 5, pe.data()), RuntimeError);
}

TEST(FftKernelTest, ForwardMatchesDftAndInverseRoundTrips) {
    for (std::int64_t n : {2, 4, 8, 64, 512}) {
        RealFft fft(n);
        auto x = randomValues(static_cast<std::size_t>(n), 41);
        std::vector<float> bins(static_cast<std::size_t>(n + 2)), back(static_cast<std::size_t>(n));
        fft.forward(x.data(), bins.data());
        for (std::int64_t k = 0; k <= n / 2; ++k) {
            std::complex<double> sum = 0;
            for (std::int64_t t = 0; t < n; ++t)
                sum += static_cast<double>(x[t]) * std::polar(1.0, -2.0 * std::numbers::pi * k * t / n);
            ASSERT_NEAR(bins[2 * k], sum.real(), 1e-4 * n) << n << " bin " << k;
            ASSERT_NEAR(bins[2 * k + 1], sum.imag(), 1e-4 * n) << n << " bin " << k;
        }
        fft.inverse(bins.data(), back.data());
        expectNear(back, x, 1e-5f, "inverse fft");
        // In place.
        std::vector<float> inPlace(x.begin(), x.end());
        inPlace.resize(static_cast<std::size_t>(n + 2));
        fft.forward(inPlace.data(), inPlace.data());
        EXPECT_EQ(inPlace, bins);
    }
    EXPECT_THROW(RealFft(12), RuntimeError);
    EXPECT_THROW(RealFft(1), RuntimeError);
}

TEST(ThreadPoolTest, CoversEveryIndexOnceAndPropagatesErrors) {
    ThreadPool pool(3);
    for (std::int64_t count : {1, 7, 1000}) {
        std::vector<std::atomic<int>> hits(static_cast<std::size_t>(count));
        pool.parallelFor(count, 4, 1, [&](std::int64_t b, std::int64_t e) {
            for (auto i = b; i < e; ++i) hits[static_cast<std::size_t>(i)]++;
        });
        for (auto& h : hits) ASSERT_EQ(h.load(), 1);
    }
    EXPECT_THROW(pool.parallelFor(100, 4, 1,
                                  [](std::int64_t b, std::int64_t) {
                                      if (b > 0) throw std::runtime_error("chunk failed");
                                  }),
                 std::runtime_error);
    // Several callers at once share the pool.
    std::vector<std::thread> callers;
    std::atomic<std::int64_t> total{0};
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&] {
            for (int r = 0; r < 20; ++r)
                pool.parallelFor(64, 4, 1, [&](std::int64_t b, std::int64_t e) { total += e - b; });
        });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(total.load(), 4 * 20 * 64);
    // A chunk may itself split work over the same pool without waiting on itself.
    std::atomic<std::int64_t> nested{0};
    pool.parallelFor(8, 4, 1, [&](std::int64_t b, std::int64_t e) {
        for (auto i = b; i < e; ++i)
            pool.parallelFor(100, 4, 1, [&](std::int64_t ib, std::int64_t ie) { nested += ie - ib; });
    });
    EXPECT_EQ(nested.load(), 800);
}

}  // namespace
}  // namespace quillmere::runtime::kernels
