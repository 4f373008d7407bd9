#include "Audio/LocalVQE/EchoTestSupport.hpp"
#include "Audio/LocalVQE/GraphModel.hpp"
#include "Audio/LocalVQE/StreamGraph.hpp"
#include "Utilities/CapturedLog.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>

namespace quillmere::localvqe {
namespace {

using testing::CapturedLog;
using testing::ScopedEnv;
using testing::TempDir;

using Frame = std::vector<double>;  // [channels][width]

// The network written out plainly from its description, in double precision, keeping every
// layer's past input frames instead of rolling histories. The streaming graph must agree.
class NaiveNetwork {
public:
    explicit NaiveNetwork(const GraphModel& model) : m_(model) {}

    std::vector<double> frame(const std::vector<float>& mic, const std::vector<float>& far) {
        const int F = m_.nFreqBins;
        const auto specMic = transform("encoder.conv.weight", mic);
        const auto specFar = transform("encoder.conv.weight", far);
        taps["fe_mic"] = compress(specMic);
        taps["fe_far"] = compress(specFar);
        int w = F;
        taps["mic_e1"] = encoder("mic_enc1", taps["fe_mic"], 2, w);
        const int w1 = (w - 1) / 2 + 1;
        taps["mic_e2"] = encoder("mic_enc2", taps["mic_e1"], channels("mic_enc1.conv"), w1);
        const int w2 = (w1 - 1) / 2 + 1;
        taps["far_e1"] = encoder("far_enc1", taps["fe_far"], 2, w);
        taps["far_e2"] = encoder("far_enc2", taps["far_e1"], channels("far_enc1.conv"), w1);
        taps["aligned"] = align(taps["mic_e2"], taps["far_e2"], channels("mic_enc2.conv"), w2);
        Frame joined = taps["mic_e2"];
        joined.insert(joined.end(), taps["aligned"].begin(), taps["aligned"].end());
        taps["mic_e3"] = encoder("mic_enc3", joined, 2 * channels("mic_enc2.conv"), w2);
        const int w3 = (w2 - 1) / 2 + 1;
        taps["mic_e4"] = encoder("mic_enc4", taps["mic_e3"], channels("mic_enc3.conv"), w3);
        const int w4 = (w3 - 1) / 2 + 1;
        taps["mic_e5"] = encoder("mic_enc5", taps["mic_e4"], channels("mic_enc4.conv"), w4);
        const int w5 = (w4 - 1) / 2 + 1;
        taps["bottleneck"] = bottleneck(taps["mic_e5"]);

        const int widths[5] = {w5, w4, w3, w2, w1};
        const char* skips[5] = {"mic_e5", "mic_e4", "mic_e3", "mic_e2", "mic_e1"};
        const char* names[5] = {"dec5", "dec4", "dec3", "dec2", "dec1"};
        const char* outs[5] = {"d5", "d4", "d3", "d2", "d1"};
        Frame x = taps["bottleneck"];
        int C = channels("mic_enc5.conv"), W = w5;
        for (int i = 0; i < 5; ++i) {
            // Crop to the skip's width, keeping the lowest bins.
            if (W > widths[i]) {
                Frame cropped;
                for (int c = 0; c < C; ++c) {
                    for (int f = 0; f < widths[i]; ++f) cropped.push_back(x[c * W + f]);
                }
                x = cropped;
                W = widths[i];
            }
            x = decoder(names[i], x, taps[skips[i]], C, W, i == 4);
            C = channels(std::string(names[i]) + ".deconv.conv") / 2;
            W *= 2;
            taps[outs[i]] = x;
        }
        // Mask.
        specHistory_.push_back(specMic);
        std::vector<double> Y(2 * F, 0.0);
        for (int j = 0; j < F; ++j) {
            double yr = 0, yi = 0;
            for (int t = 0; t < 3; ++t) {
                const int frameIndex = static_cast<int>(specHistory_.size()) - 3 + t;
                for (int f = 0; f < 3; ++f) {
                    const int k = 3 * t + f;
                    const double A = x[k * W + j], B = x[(9 + k) * W + j], Cc = x[(18 + k) * W + j];
                    const double hr = A - 0.5 * B - 0.5 * Cc, hi = 0.8660254 * B - 0.8660254 * Cc;
                    const int bin = j + f - 1;
                    if (frameIndex < 0 || bin < 0 || bin >= F) continue;
                    const auto& X = specHistory_[static_cast<std::size_t>(frameIndex)];
                    const double xr = X[2 * bin], xi = X[2 * bin + 1];
                    yr += hr * xr - hi * xi;
                    yi += hr * xi + hi * xr;
                }
            }
            Y[2 * j] = yr;
            Y[2 * j + 1] = yi;
        }
        return transformD("decoder.linear.weight", Y);
    }

    std::map<std::string, Frame> taps;

private:
    const float* t(const std::string& name) const { return m_.w(name)->data<float>(); }
    int channels(const std::string& prefix) const { return static_cast<int>(m_.w(prefix + ".weight")->dim(0)); }

    double act(double v) const {
        if (m_.version >= 3) return v / (1.0 + std::exp(-v));
        if (m_.version == 2) return std::min(std::max(v, 0.0), 6.0);
        return elu(v);
    }
    static double elu(double v) { return v > 0 ? v : std::expm1(v); }

    std::vector<double> transform(const std::string& name, const std::vector<float>& x) const {
        return transformD(name, std::vector<double>(x.begin(), x.end()));
    }
    std::vector<double> transformD(const std::string& name, const std::vector<double>& x) const {
        const int N = m_.nFft;
        const float* W = t(name);
        std::vector<double> y(N, 0.0);
        for (int r = 0; r < N; ++r) {
            for (int c = 0; c < N; ++c) y[r] += static_cast<double>(W[r * N + c]) * x[c];
        }
        return y;
    }
    Frame compress(const std::vector<double>& spec) const {
        const int F = m_.nFreqBins;
        Frame fe(2 * F);
        for (int k = 0; k < F; ++k) {
            const double re = spec[2 * k], im = spec[2 * k + 1];
            const double mag = std::sqrt(re * re + im * im + 1e-12);
            const double s = std::exp((m_.powerLawC - 1.0) * std::log(mag));
            fe[k] = re * s;
            fe[F + k] = im * s;
        }
        return fe;
    }
    Frame norm(const std::string& prefix, const Frame& x, int C, int W) const {
        double mean = 0, var = 0;
        for (double v : x) mean += v;
        mean /= x.size();
        for (double v : x) var += (v - mean) * (v - mean);
        var /= x.size();
        Frame y(x.size());
        for (int c = 0; c < C; ++c) {
            for (int f = 0; f < W; ++f) {
                y[c * W + f] =
                    (x[c * W + f] - mean) / std::sqrt(var + 1e-5) * t(prefix + ".weight")[c] + t(prefix + ".bias")[c];
            }
        }
        return y;
    }
    // Causal convolution over the frames this layer has seen.
    Frame causal(const std::string& prefix, const Frame& x, int cin, int w, int stride) {
        auto& frames = past_[prefix];
        frames.push_back(x);
        const auto* kernel = m_.w(prefix + ".weight");
        const int cout = kernel->dim(0), kh = kernel->dim(2), kw = kernel->dim(3);
        const int left = (kw - 1) / 2, width = w + kw - 1, outWidth = (width - kw) / stride + 1;
        const float* K = kernel->data<float>();
        Frame y(cout * outWidth);
        const int T = static_cast<int>(frames.size());
        for (int co = 0; co < cout; ++co) {
            for (int o = 0; o < outWidth; ++o) {
                double sum = t(prefix + ".bias")[co];
                for (int ci = 0; ci < cin; ++ci) {
                    for (int r = 0; r < kh; ++r) {
                        const int f = T - kh + r;
                        if (f < 0) continue;
                        for (int s = 0; s < kw; ++s) {
                            const int col = o * stride + s - left;
                            if (col < 0 || col >= w) continue;
                            sum += K[((co * cin + ci) * kh + r) * kw + s] * frames[f][ci * w + col];
                        }
                    }
                }
                y[co * outWidth + o] = sum;
            }
        }
        return y;
    }
    Frame encoder(const std::string& p, const Frame& x, int cin, int w) {
        const int cout = channels(p + ".conv"), wo = (w - 1) / 2 + 1;
        Frame y;
        Frame r;
        if (m_.version >= 2) {
            y = causal(p + ".conv", norm(p + ".norm", x, cin, w), cin, w, 2);
            for (double& v : y) v = act(v);
            r = causal(p + ".resblock.conv", norm(p + ".resblock.norm", y, cout, wo), cout, wo, 1);
        } else {
            y = causal(p + ".conv", x, cin, w, 2);
            for (double& v : y) v = act(v);
            r = causal(p + ".resblock.conv", y, cout, wo, 1);
        }
        for (std::size_t i = 0; i < r.size(); ++i) r[i] = act(r[i]) + y[i];
        return r;
    }
    Frame pointwise(const std::string& prefix, const Frame& x, int cin, int W) const {
        const int cout = channels(prefix);
        Frame y(cout * W);
        for (int co = 0; co < cout; ++co) {
            for (int f = 0; f < W; ++f) {
                double sum = t(prefix + ".bias")[co];
                for (int ci = 0; ci < cin; ++ci) sum += t(prefix + ".weight")[co * cin + ci] * x[ci * W + f];
                y[co * W + f] = sum;
            }
        }
        return y;
    }
    Frame align(const Frame& mic, const Frame& far, int C2, int F2) {
        const int L = channels("align.pconv_mic"), D = m_.dmax;
        const Frame Q = pointwise("align.pconv_mic", mic, C2, F2);
        keys_.push_back(pointwise("align.pconv_ref", far, C2, F2));
        values_.push_back(far);
        const int T = static_cast<int>(keys_.size());
        Frame scores(L * D, 0.0);
        for (int l = 0; l < L; ++l) {
            for (int d = 0; d < D; ++d) {
                const int f = T - D + d;
                if (f < 0) continue;
                double sum = 0;
                for (int k = 0; k < F2; ++k) sum += keys_[f][l * F2 + k] * Q[l * F2 + k];
                scores[l * D + d] = sum / std::sqrt(static_cast<double>(F2));
            }
        }
        Frame logits = causal("align.conv.1", scores, L, D, 1);
        double peak = -1e300;
        for (double v : logits) peak = std::max(peak, v);
        double total = 0;
        for (double& v : logits) total += (v = std::exp(v - peak));
        Frame out(C2 * F2, 0.0);
        for (int d = 0; d < D; ++d) {
            const int f = T - D + d;
            if (f < 0) continue;
            for (int i = 0; i < C2 * F2; ++i) out[i] += logits[d] / total * values_[f][i];
        }
        return out;
    }
    Frame bottleneck(const Frame& x) {
        const int D5 = static_cast<int>(x.size());
        const int H = static_cast<int>(m_.w("bottleneck.a_real")->count());
        if (hr_.empty()) hr_.assign(H, 0.0), hi_.assign(H, 0.0);
        std::vector<double> u(H), y(H);
        for (int h = 0; h < H; ++h) {
            double s = t("bottleneck.input_proj.bias")[h];
            for (int i = 0; i < D5; ++i) s += t("bottleneck.input_proj.weight")[h * D5 + i] * x[i];
            u[h] = s;
        }
        for (int h = 0; h < H; ++h) {
            const double ar = t("bottleneck.a_real")[h], ai = t("bottleneck.a_imag")[h];
            const double hr = ar * hr_[h] - ai * hi_[h] + t("bottleneck.B_real")[h] * u[h];
            const double hi = ar * hi_[h] + ai * hr_[h] + t("bottleneck.B_imag")[h] * u[h];
            hr_[h] = hr;
            hi_[h] = hi;
            y[h] = t("bottleneck.C_real")[h] * hr - t("bottleneck.C_imag")[h] * hi;
        }
        Frame z(D5);
        for (int i = 0; i < D5; ++i) {
            double s = t("bottleneck.output_proj.bias")[i] + t("bottleneck.D")[i] * x[i];
            for (int h = 0; h < H; ++h) s += t("bottleneck.output_proj.weight")[i * H + h] * y[h];
            z[i] = s;
        }
        return z;
    }
    Frame decoder(const std::string& p, const Frame& x, const Frame& skip, int C, int W, bool last) {
        Frame s = m_.version >= 2 ? norm(p + ".skip_norm", skip, C, W) : skip;
        const int cin = static_cast<int>(m_.w(p + ".skip_conv.weight")->dim(1));
        s.resize(static_cast<std::size_t>(cin * W), 0.0);
        const Frame tt = pointwise(p + ".skip_conv", s, cin, W);
        Frame y(C * W);
        for (int i = 0; i < C * W; ++i) y[i] = x[i] + tt[i];
        Frame r = causal(p + ".resblock.conv", m_.version >= 2 ? norm(p + ".resblock.norm", y, C, W) : y, C, W, 1);
        for (int i = 0; i < C * W; ++i) r[i] = (m_.version >= 2 ? act(r[i]) : elu(r[i])) + y[i];
        const Frame d = causal(p + ".deconv.conv", m_.version >= 2 ? norm(p + ".deconv.norm", r, C, W) : r, C, W, 1);
        const int M = channels(p + ".deconv.conv") / 2;
        Frame up(M * 2 * W);
        for (int m = 0; m < M; ++m) {
            for (int f = 0; f < W; ++f) {
                up[m * 2 * W + f] = d[m * W + f];
                up[m * 2 * W + W + f] = d[(M + m) * W + f];
            }
        }
        if (last) return up;
        if (m_.version >= 2) {
            for (double& v : up) v = act(v);
        } else if (m_.w(p + ".bn.scale") && m_.w(p + ".bn.bias")) {
            for (int m = 0; m < M; ++m) {
                for (int f = 0; f < 2 * W; ++f) {
                    double& v = up[m * 2 * W + f];
                    v = elu(v * t(p + ".bn.scale")[m] + t(p + ".bn.bias")[m]);
                }
            }
        }
        return up;
    }

    const GraphModel& m_;
    std::map<std::string, std::vector<Frame>> past_;
    std::vector<Frame> keys_, values_;
    std::vector<std::vector<double>> specHistory_;
    std::vector<double> hr_, hi_;
};

class StreamGraphTest : public ::testing::Test {
protected:
    GraphModel load(const GraphModelShape& shape, const TensorFill& fill) {
        const auto path = testing::writeModel(dir.path(), shape, fill, "m" + std::to_string(serial++) + ".gguf");
        GraphModel model;
        EXPECT_TRUE(loadGraphModel(path.string(), model, "CPU", 0, false, 1));
        return model;
    }
    static std::vector<float> noise(std::size_t n, std::mt19937& engine, float scale = 0.3f) {
        std::uniform_real_distribution<float> draw(-scale, scale);
        std::vector<float> v(n);
        for (float& x : v) x = draw(engine);
        return v;
    }

    TempDir dir;
    ScopedEnv bypass{"LOCALVQE_ALLOW_UNHASHED", "1"};
    int serial = 0;
};

TEST_F(StreamGraphTest, FramesMatchThePlainNetworkForEveryGeneration) {
    // The tiny network for each generation, and one wide enough that the products cut their
    // columns in several tiles (stride 1 and 2, a delay span that is no multiple of the tile).
    GraphModelShape wide = testing::tinyNetworkShape(3);
    wide.nFft = 256;
    wide.hopLength = 128;
    wide.dmax = 40;
    const std::pair<GraphModelShape, const char*> cases[] = {{testing::tinyNetworkShape(1), "version 1"},
                                                             {testing::tinyNetworkShape(2), "version 2"},
                                                             {testing::tinyNetworkShape(3), "version 3"},
                                                             {wide, "wide version 3"}};
    std::uint32_t seed = 11;
    for (const auto& [shape, label] : cases) {
        SCOPED_TRACE(label);
        const GraphModel model = load(shape, randomTensorFill(++seed));
        StreamGraph graph;
        ASSERT_TRUE(graph.build(model));
        NaiveNetwork naive(model);
        std::mt19937 engine(3);
        const auto n = static_cast<std::size_t>(shape.nFft);
        std::vector<float> out(n);
        for (int frame = 0; frame < 7; ++frame) {
            const auto mic = noise(n, engine), far = noise(n, engine);
            graph.processFrame(mic.data(), far.data(), out.data());
            const auto expected = naive.frame(mic, far);
            double scale = 1e-3;
            for (double v : expected) scale = std::max(scale, std::fabs(v));
            for (std::size_t i = 0; i < out.size(); ++i) {
                ASSERT_NEAR(out[i], expected[i], 2e-4 * scale) << "frame " << frame << " sample " << i;
            }
            for (const auto& [name, values] : naive.taps) {
                const auto got = graph.tap(name);
                ASSERT_EQ(got.size(), values.size()) << name;
                double tapScale = 1e-3;
                for (double v : values) tapScale = std::max(tapScale, std::fabs(v));
                for (std::size_t i = 0; i < values.size(); ++i) {
                    ASSERT_NEAR(got[i], values[i], 2e-4 * tapScale) << name << " frame " << frame << " index " << i;
                }
            }
        }
    }
}

TEST_F(StreamGraphTest, FromResetZeroWindowsGiveZeroFramesAndRunsRepeatBitForBit) {
    const GraphModel model = load(testing::tinyNetworkShape(3), randomTensorFill(5));
    StreamGraph graph;
    ASSERT_TRUE(graph.build(model));
    const std::vector<float> zeros(32, 0.0f);
    std::vector<float> out(32, 1.0f);
    for (int frame = 0; frame < 5; ++frame) {
        graph.processFrame(zeros.data(), zeros.data(), out.data());
        for (const float v : out) ASSERT_EQ(v, 0.0f);
    }
    // The network's other histories hold bias-driven values by now.
    bool anyNonZero = false;
    for (const float v : graph.tap("d1")) anyNonZero |= v != 0.0f;
    EXPECT_TRUE(anyNonZero);

    std::mt19937 engine(9);
    std::vector<std::vector<float>> mics, fars;
    for (int frame = 0; frame < 6; ++frame) {
        mics.push_back(noise(32, engine));
        fars.push_back(noise(32, engine));
    }
    const auto run = [&] {
        graph.reset();
        std::vector<float> all;
        for (int frame = 0; frame < 6; ++frame) {
            graph.processFrame(mics[frame].data(), fars[frame].data(), out.data());
            all.insert(all.end(), out.begin(), out.end());
        }
        return all;
    };
    const auto first = run();
    const auto second = run();
    ASSERT_EQ(first.size(), second.size());
    EXPECT_EQ(std::memcmp(first.data(), second.data(), first.size() * sizeof(float)), 0);
}

// With identity transforms and a mask of one tap, the network passes the chosen past frame or
// neighbouring bin through: a check of the mask's indexing whatever the rest of the network does.
TEST_F(StreamGraphTest, OutputMaskTapsPickFrameBinAndPhase) {
    struct Case {
        int channel;   // of d1: A taps 0-8, B taps 9-17, C taps 18-26
        int frameLag;  // 2 - t
        int binShift;  // f - 1
        float re, im;  // the tap's complex weight
    };
    const Case cases[] = {
        {7, 0, 0, 1.0f, 0.0f}, {6, 0, -1, 1.0f, 0.0f},           {8, 0, 1, 1.0f, 0.0f},
        {1, 2, 0, 1.0f, 0.0f}, {9 + 7, 0, 0, -0.5f, 0.8660254f}, {18 + 4, 1, 0, -0.5f, -0.8660254f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("channel " + std::to_string(c.channel));
        auto random = randomTensorFill(4);
        const GraphModel model =
            load(testing::tinyNetworkShape(3),
                 [&](const std::string& name, const runtime::Shape& shape, std::span<float> values) {
                     random(name, shape, values);
                     if (name == "encoder.conv.weight" || name == "decoder.linear.weight") {
                         std::fill(values.begin(), values.end(), 0.0f);
                         for (int i = 0; i < 32; ++i) values[static_cast<std::size_t>(i * 32 + i)] = 1.0f;
                     } else if (name == "dec1.deconv.conv.weight") {
                         std::fill(values.begin(), values.end(), 0.0f);
                     } else if (name == "dec1.deconv.conv.bias") {
                         std::fill(values.begin(), values.end(), 0.0f);
                         values[static_cast<std::size_t>(c.channel)] = 1.0f;
                         values[static_cast<std::size_t>(27 + c.channel)] = 1.0f;
                     }
                 });
        StreamGraph graph;
        ASSERT_TRUE(graph.build(model));
        std::mt19937 engine(2);
        std::vector<std::vector<float>> windows;
        std::vector<float> out(32);
        for (int frame = 0; frame < 4; ++frame) {
            windows.push_back(noise(32, engine));
            const auto far = noise(32, engine);
            graph.processFrame(windows.back().data(), far.data(), out.data());
            const int source = frame - c.frameLag;
            for (int j = 0; j < 16; ++j) {
                const int bin = j + c.binShift;
                float xr = 0.0f, xi = 0.0f;
                if (source >= 0 && bin >= 0 && bin < 16) {
                    xr = windows[source][2 * bin];
                    xi = windows[source][2 * bin + 1];
                }
                ASSERT_NEAR(out[2 * j], c.re * xr - c.im * xi, 1e-6f) << "frame " << frame << " bin " << j;
                ASSERT_NEAR(out[2 * j + 1], c.re * xi + c.im * xr, 1e-6f) << "frame " << frame << " bin " << j;
            }
        }
    }
}

TEST_F(StreamGraphTest, BuildRefusesMismatchedSizesAndMissingTransforms) {
    {
        auto shape = testing::tinyNetworkShape(3);
        GraphModel model = load(shape, randomTensorFill(1));
        model.nFreqBins = 15;
        CapturedLog log;
        StreamGraph graph;
        EXPECT_FALSE(graph.build(model));
        EXPECT_TRUE(log.anyContains("build_stream_graph: n_fft (32) != 2*n_freq_bins (30)"));
        EXPECT_FALSE(graph.isBuilt());
    }
    {
        GraphModel model = load(testing::tinyNetworkShape(3), randomTensorFill(1));
        model.tensors.erase("decoder.linear.weight");
        CapturedLog log;
        StreamGraph graph;
        EXPECT_FALSE(graph.build(model));
        EXPECT_TRUE(log.anyContains("GGUF missing encoder.conv.weight / decoder.linear.weight"));
    }
    {
        GraphModel model = load(testing::tinyNetworkShape(3), randomTensorFill(1));
        model.tensors.erase("dec3.resblock.conv.bias");
        CapturedLog log;
        StreamGraph graph;
        EXPECT_FALSE(graph.build(model));
        EXPECT_TRUE(log.anyContains("dec3.resblock.conv.bias"));
    }
}

}  // namespace
}  // namespace quillmere::localvqe
