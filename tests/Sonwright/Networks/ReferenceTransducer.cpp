#include "Sonwright/Networks/ReferenceTransducer.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>
#include <stdexcept>

namespace sonwright::testing::reference {

namespace {

using Planes = std::vector<Matrix>;  // [channels][height][width]

const std::vector<double>& values(const Weights& w, const std::string& name) {
    auto it = w.find(name);
    if (it == w.end()) throw std::runtime_error("reference: no weight " + name);
    return it->second;
}

bool has(const Weights& w, const std::string& name) { return w.find(name) != w.end(); }

Matrix zeros(std::size_t rows, std::size_t columns) { return Matrix(rows, std::vector<double>(columns, 0.0)); }

// x W^T + b with W stored [out][in...] under prefix.weight.
Matrix linear(const Matrix& x, const Weights& w, const std::string& prefix) {
    const auto weight = values(w, prefix + ".weight");
    const bool withBias = has(w, prefix + ".bias");
    const std::vector<double> bias = withBias ? values(w, prefix + ".bias") : std::vector<double>();
    const std::size_t in = x.empty() ? 0 : x[0].size();
    const std::size_t out = weight.size() / std::max<std::size_t>(in, 1);
    Matrix y = zeros(x.size(), out);
    for (std::size_t r = 0; r < x.size(); ++r) {
        for (std::size_t o = 0; o < out; ++o) {
            double sum = withBias ? bias[o] : 0.0;
            for (std::size_t i = 0; i < in; ++i) sum += x[r][i] * weight[o * in + i];
            y[r][o] = sum;
        }
    }
    return y;
}

Matrix layerNorm(const Matrix& x, const Weights& w, const std::string& prefix) {
    const auto gamma = values(w, prefix + ".weight"), beta = values(w, prefix + ".bias");
    Matrix y = x;
    for (auto& row : y) {
        const double mean = std::accumulate(row.begin(), row.end(), 0.0) / static_cast<double>(row.size());
        double variance = 0;
        for (double v : row) variance += (v - mean) * (v - mean);
        variance /= static_cast<double>(row.size());
        for (std::size_t i = 0; i < row.size(); ++i)
            row[i] = (row[i] - mean) / std::sqrt(variance + 1e-5) * gamma[i] + beta[i];
    }
    return y;
}

double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }
double silu(double v) { return v * sigmoid(v); }

// PyTorch's Conv2d over [channels][height][width].
Planes conv2d(const Planes& in, const std::vector<double>& weight, const std::vector<double>& bias,
              std::size_t outChannels, int kernel, int stride, int pad, std::size_t groups) {
    const std::size_t inChannels = in.size(), height = in[0].size(), width = in[0][0].size();
    const std::size_t perGroupIn = inChannels / groups, perGroupOut = outChannels / groups;
    const std::size_t outHeight = (height + 2 * pad - kernel) / stride + 1;
    const std::size_t outWidth = (width + 2 * pad - kernel) / stride + 1;
    Planes out(outChannels, zeros(outHeight, outWidth));
    for (std::size_t o = 0; o < outChannels; ++o) {
        const std::size_t group = o / perGroupOut;
        for (std::size_t y = 0; y < outHeight; ++y) {
            for (std::size_t x = 0; x < outWidth; ++x) {
                double sum = bias[o];
                for (std::size_t ci = 0; ci < perGroupIn; ++ci) {
                    const std::size_t c = group * perGroupIn + ci;
                    for (int ky = 0; ky < kernel; ++ky) {
                        for (int kx = 0; kx < kernel; ++kx) {
                            const long sy = static_cast<long>(y * stride) + ky - pad;
                            const long sx = static_cast<long>(x * stride) + kx - pad;
                            if (sy < 0 || sx < 0 || sy >= static_cast<long>(height) || sx >= static_cast<long>(width))
                                continue;
                            sum += in[c][sy][sx] * weight[((o * perGroupIn + ci) * kernel + ky) * kernel + kx];
                        }
                    }
                }
                out[o][y][x] = sum;
            }
        }
    }
    return out;
}

// Frames (the height) at and after `length` set to zero.
void maskTime(Planes& x, std::int64_t length) {
    for (auto& plane : x) {
        for (std::size_t t = static_cast<std::size_t>(std::max<std::int64_t>(length, 0)); t < plane.size(); ++t)
            std::fill(plane[t].begin(), plane[t].end(), 0.0);
    }
}

std::int64_t halveLength(std::int64_t length) {
    return static_cast<std::int64_t>(std::floor((static_cast<double>(length) + 2.0 - 3.0) / 2.0 + 1.0));
}

Matrix attention(const networks::FastConformerConfig& config, const Weights& w, const std::string& p, const Matrix& x,
                 std::int64_t valid) {
    const std::size_t T = x.size(), d = static_cast<std::size_t>(config.dModel),
                      H = static_cast<std::size_t>(config.nHeads), dk = d / H;
    const Matrix q = linear(x, w, p + "linear_q"), k = linear(x, w, p + "linear_k"), v = linear(x, w, p + "linear_v");
    // Sinusoids of the relative positions T-1 ... -(T-1), projected without a bias.
    Matrix encodings = zeros(2 * T - 1, d);
    for (std::size_t r = 0; r < 2 * T - 1; ++r) {
        const double position = static_cast<double>(T) - 1.0 - static_cast<double>(r);
        for (std::size_t i = 0; i < d / 2; ++i) {
            const double rate = std::exp(static_cast<double>(2 * i) * -(std::log(10000.0) / static_cast<double>(d)));
            encodings[r][2 * i] = std::sin(position * rate);
            encodings[r][2 * i + 1] = std::cos(position * rate);
        }
    }
    const Matrix pos = linear(encodings, w, p + "linear_pos");
    const auto u = values(w, p + "pos_bias_u"), bv = values(w, p + "pos_bias_v");
    Matrix out = zeros(T, d);
    for (std::size_t h = 0; h < H; ++h) {
        // Content term and position term, then the shift: pad a zero column on the left, read the
        // [T, 2T] block as [2T, T], drop its first row and read the rest as [T, 2T-1].
        std::vector<double> padded(T * 2 * T, 0.0);
        Matrix scores = zeros(T, T);
        for (std::size_t i = 0; i < T; ++i) {
            for (std::size_t j = 0; j < T; ++j) {
                double ac = 0;
                for (std::size_t c = 0; c < dk; ++c) ac += (q[i][h * dk + c] + u[h * dk + c]) * k[j][h * dk + c];
                scores[i][j] = ac;
            }
            for (std::size_t r = 0; r < 2 * T - 1; ++r) {
                double bd = 0;
                for (std::size_t c = 0; c < dk; ++c) bd += (q[i][h * dk + c] + bv[h * dk + c]) * pos[r][h * dk + c];
                padded[i * 2 * T + 1 + r] = bd;
            }
        }
        const double* shifted = padded.data() + T;
        for (std::size_t i = 0; i < T; ++i) {
            for (std::size_t j = 0; j < T; ++j) {
                scores[i][j] = (scores[i][j] + shifted[i * (2 * T - 1) + j]) / std::sqrt(static_cast<double>(dk));
                const bool masked = static_cast<std::int64_t>(i) >= valid || static_cast<std::int64_t>(j) >= valid;
                if (masked) scores[i][j] = -10000.0;
            }
            const double top = *std::max_element(scores[i].begin(), scores[i].end());
            double sum = 0;
            for (double s : scores[i]) sum += std::exp(s - top);
            for (std::size_t j = 0; j < T; ++j) {
                const bool masked = static_cast<std::int64_t>(i) >= valid || static_cast<std::int64_t>(j) >= valid;
                const double weight = masked ? 0.0 : std::exp(scores[i][j] - top) / sum;
                for (std::size_t c = 0; c < dk; ++c) out[i][h * dk + c] += weight * v[j][h * dk + c];
            }
        }
    }
    return linear(out, w, p + "linear_out");
}

Matrix convolutionModule(const networks::FastConformerConfig& config, const Weights& w, const std::string& p,
                         const Matrix& x, std::int64_t valid) {
    const std::size_t T = x.size(), d = static_cast<std::size_t>(config.dModel),
                      K = static_cast<std::size_t>(config.convKernelSize);
    const Matrix a = linear(x, w, p + "pointwise_conv1");
    Matrix gated = zeros(T, d);
    for (std::size_t t = 0; t < T; ++t) {
        if (static_cast<std::int64_t>(t) >= valid) continue;
        for (std::size_t c = 0; c < d; ++c) gated[t][c] = a[t][c] * sigmoid(a[t][d + c]);
    }
    const auto filter = values(w, p + "depthwise_conv.weight");
    const bool withBias = has(w, p + "depthwise_conv.bias");
    const auto bias = withBias ? values(w, p + "depthwise_conv.bias") : std::vector<double>(d, 0.0);
    const auto gamma = values(w, p + "batch_norm.weight"), beta = values(w, p + "batch_norm.bias");
    const auto mean = values(w, p + "batch_norm.running_mean"), var = values(w, p + "batch_norm.running_var");
    Matrix y = zeros(T, d);
    const long pad = static_cast<long>((K - 1) / 2);
    for (std::size_t t = 0; t < T; ++t) {
        for (std::size_t c = 0; c < d; ++c) {
            double sum = bias[c];
            for (std::size_t k = 0; k < K; ++k) {
                const long s = static_cast<long>(t + k) - pad;
                if (s >= 0 && s < static_cast<long>(T)) sum += filter[c * K + k] * gated[s][c];
            }
            const double normalised = (sum - mean[c]) / std::sqrt(var[c] + 1e-5) * gamma[c] + beta[c];
            y[t][c] = silu(normalised);
        }
    }
    return linear(y, w, p + "pointwise_conv2");
}

Matrix feedForward(const Weights& w, const std::string& p, const Matrix& x) {
    Matrix hidden = linear(x, w, p + ".linear1");
    for (auto& row : hidden) {
        for (double& v : row) v = silu(v);
    }
    return linear(hidden, w, p + ".linear2");
}

void addScaled(Matrix& x, const Matrix& y, double scale) {
    for (std::size_t r = 0; r < x.size(); ++r) {
        for (std::size_t c = 0; c < x[r].size(); ++c) x[r][c] += scale * y[r][c];
    }
}

}  // namespace

Weights weightsOf(const networks::TensorMap& tensors) {
    Weights weights;
    for (const auto& [name, tensor] : tensors) weights.emplace(name, tensor.toDoubles());
    return weights;
}

Mel preprocess(const networks::MelPreprocessorConfig& config, const Weights& weights, const std::vector<float>& samples,
               std::int64_t length) {
    const std::int64_t n = static_cast<std::int64_t>(samples.size());
    const std::int64_t real = std::clamp<std::int64_t>(length, 0, n);
    const std::int64_t nFFT = config.nFFT, hop = config.hopLength(), win = config.winLength();
    const std::int64_t bins = nFFT / 2 + 1, F = config.features;
    // Pre-emphasis over the real samples; the rest is silence.
    std::vector<double> padded(static_cast<std::size_t>(n + nFFT), 0.0);
    for (std::int64_t i = 0; i < real; ++i)
        padded[i + nFFT / 2] = samples[i] - (i > 0 ? config.preemph * samples[i - 1] : 0.0);
    const auto window = values(weights, "preprocessor.featurizer.window");
    const auto bank = values(weights, "preprocessor.featurizer.fb");
    std::vector<double> cosines(static_cast<std::size_t>(bins * nFFT)), sines(cosines.size());
    for (std::int64_t k = 0; k < bins; ++k) {
        for (std::int64_t j = 0; j < nFFT; ++j) {
            const double angle = -2.0 * std::numbers::pi * static_cast<double>((k * j) % nFFT) / nFFT;
            cosines[k * nFFT + j] = std::cos(angle);
            sines[k * nFFT + j] = std::sin(angle);
        }
    }
    const std::int64_t frames = n / hop + 1, offset = (nFFT - win) / 2;
    Mel mel{zeros(static_cast<std::size_t>(F), static_cast<std::size_t>(frames)), real / hop};
    Matrix logs = zeros(static_cast<std::size_t>(F), static_cast<std::size_t>(frames));
    std::vector<double> buffer(static_cast<std::size_t>(nFFT)), power(static_cast<std::size_t>(bins));
    for (std::int64_t t = 0; t < frames; ++t) {
        std::fill(buffer.begin(), buffer.end(), 0.0);
        for (std::int64_t j = 0; j < win; ++j) buffer[offset + j] = padded[t * hop + offset + j] * window[j];
        for (std::int64_t k = 0; k < bins; ++k) {
            double re = 0, im = 0;
            for (std::int64_t j = 0; j < nFFT; ++j) {
                re += buffer[j] * cosines[k * nFFT + j];
                im += buffer[j] * sines[k * nFFT + j];
            }
            power[k] = std::pow(re * re + im * im, config.magPower / 2.0);
        }
        for (std::int64_t m = 0; m < F; ++m) {
            double energy = 0;
            for (std::int64_t k = 0; k < bins; ++k) energy += bank[m * bins + k] * power[k];
            logs[m][t] = config.logZeroGuardType == "add" ? std::log(energy + config.logZeroGuardValue)
                                                          : std::log(std::max(energy, config.logZeroGuardValue));
        }
    }
    for (std::int64_t m = 0; m < F; ++m) {
        double mean = 0, deviation = 0;
        if (config.normalize == "per_feature" && mel.valid > 0) {
            for (std::int64_t t = 0; t < mel.valid; ++t) mean += logs[m][t];
            mean /= static_cast<double>(mel.valid);
            for (std::int64_t t = 0; t < mel.valid; ++t) deviation += (logs[m][t] - mean) * (logs[m][t] - mean);
            deviation = std::sqrt(deviation / static_cast<double>(mel.valid - 1));
            if (std::isnan(deviation)) deviation = 0.0;
            deviation += 1e-5;
        } else {
            deviation = 1.0;
        }
        for (std::int64_t t = 0; t < mel.valid; ++t) mel.features[m][t] = (logs[m][t] - mean) / deviation;
    }
    return mel;
}

Encoded encode(const networks::FastConformerConfig& config, const Weights& w, const Matrix& mel,
               std::int64_t melLength) {
    const std::size_t frames = mel[0].size(), F = mel.size();
    const std::size_t C = static_cast<std::size_t>(config.subsamplingConvChannels);
    // [1, time, frequency]: time is the height.
    Planes x(1, zeros(frames, F));
    for (std::size_t t = 0; t < frames; ++t) {
        for (std::size_t f = 0; f < F; ++f) x[0][t][f] = mel[f][t];
    }
    // Masked before every layer with the current length; strided layers shorten it.
    std::int64_t length = std::min<std::int64_t>(melLength, static_cast<std::int64_t>(frames));
    auto relu = [](Planes& planes) {
        for (auto& plane : planes) {
            for (auto& row : plane) {
                for (double& v : row) v = std::max(v, 0.0);
            }
        }
    };
    maskTime(x, length);
    x = conv2d(x, values(w, "encoder.pre_encode.conv.0.weight"), values(w, "encoder.pre_encode.conv.0.bias"), C, 3, 2,
               1, 1);
    length = halveLength(length);
    maskTime(x, length);
    relu(x);
    for (std::int64_t stage = 1; stage < config.subsamplingStages(); ++stage) {
        const std::string dw = "encoder.pre_encode.conv." + std::to_string(3 * stage - 1);
        const std::string pw = "encoder.pre_encode.conv." + std::to_string(3 * stage);
        maskTime(x, length);
        x = conv2d(x, values(w, dw + ".weight"), values(w, dw + ".bias"), C, 3, 2, 1, C);
        length = halveLength(length);
        maskTime(x, length);
        x = conv2d(x, values(w, pw + ".weight"), values(w, pw + ".bias"), C, 1, 1, 0, 1);
        maskTime(x, length);
        relu(x);
    }
    maskTime(x, length);
    const std::size_t T = x[0].size(), W = x[0][0].size();
    Matrix flat = zeros(T, C * W);
    for (std::size_t t = 0; t < T; ++t) {
        for (std::size_t c = 0; c < C; ++c) {
            for (std::size_t f = 0; f < W; ++f) flat[t][c * W + f] = x[c][t][f];
        }
    }
    Matrix h = linear(flat, w, "encoder.pre_encode.out");
    if (config.xscaling) {
        for (auto& row : h) {
            for (double& v : row) v *= std::sqrt(static_cast<double>(config.dModel));
        }
    }
    const std::int64_t valid = length;
    for (std::int64_t n = 0; n < config.nLayers; ++n) {
        const std::string p = "encoder.layers." + std::to_string(n) + ".";
        addScaled(h, feedForward(w, p + "feed_forward1", layerNorm(h, w, p + "norm_feed_forward1")), 0.5);
        addScaled(h, attention(config, w, p + "self_attn.", layerNorm(h, w, p + "norm_self_att"), valid), 1.0);
        addScaled(h, convolutionModule(config, w, p + "conv.", layerNorm(h, w, p + "norm_conv"), valid), 1.0);
        addScaled(h, feedForward(w, p + "feed_forward2", layerNorm(h, w, p + "norm_feed_forward2")), 0.5);
        h = layerNorm(h, w, p + "norm_out");
    }
    if (has(w, "encoder.out_proj.weight")) h = linear(h, w, "encoder.out_proj");
    return Encoded{h, valid};
}

std::vector<double> predict(const networks::PredictionNetworkConfig& config, const Weights& w, std::int64_t token,
                            Matrix& h, Matrix& c) {
    const std::size_t H = static_cast<std::size_t>(config.predHidden);
    std::vector<double> x(H, 0.0);
    if (token != config.vocabSize) {
        const auto table = values(w, "decoder.prediction.embed.weight");
        for (std::size_t i = 0; i < H; ++i) x[i] = table[static_cast<std::size_t>(token) * H + i];
    }
    for (std::int64_t l = 0; l < config.predRnnLayers; ++l) {
        const std::string suffix = "_l" + std::to_string(l);
        const std::string p = "decoder.prediction.dec_rnn.lstm.";
        const auto wih = values(w, p + "weight_ih" + suffix), whh = values(w, p + "weight_hh" + suffix);
        const auto bih = values(w, p + "bias_ih" + suffix), bhh = values(w, p + "bias_hh" + suffix);
        std::vector<double> gates(4 * H);
        for (std::size_t g = 0; g < 4 * H; ++g) {
            double sum = bih[g] + bhh[g];
            for (std::size_t i = 0; i < H; ++i) sum += wih[g * H + i] * x[i] + whh[g * H + i] * h[l][i];
            gates[g] = sum;
        }
        for (std::size_t i = 0; i < H; ++i) {
            const double in = sigmoid(gates[i]), forget = sigmoid(gates[H + i]), cell = std::tanh(gates[2 * H + i]),
                         out = sigmoid(gates[3 * H + i]);
            c[l][i] = forget * c[l][i] + in * cell;
            h[l][i] = out * std::tanh(c[l][i]);
        }
        x = h[l];
    }
    return x;
}

Decision joint(const networks::JointNetworkConfig& config, const Weights& w, const std::vector<double>& encoderFrame,
               const std::vector<double>& prediction) {
    const Matrix enc = linear(Matrix{encoderFrame}, w, "joint.enc");
    const Matrix pred = linear(Matrix{prediction}, w, "joint.pred");
    Matrix hidden = zeros(1, enc[0].size());
    for (std::size_t i = 0; i < hidden[0].size(); ++i) hidden[0][i] = std::max(0.0, enc[0][i] + pred[0][i]);
    const std::string output = has(w, "joint.joint_net.2.weight") ? "joint.joint_net.2" : "joint.joint_net.1";
    const std::vector<double> logits = linear(hidden, w, output)[0];
    const std::size_t tokens = static_cast<std::size_t>(config.numClasses + 1);
    Decision decision;
    for (std::size_t i = 1; i < tokens; ++i) {
        if (logits[i] > logits[static_cast<std::size_t>(decision.token)]) decision.token = static_cast<std::int64_t>(i);
    }
    double sum = 0;
    for (std::size_t i = 0; i < tokens; ++i) sum += std::exp(logits[i] - logits[decision.token]);
    decision.probability = 1.0 / sum;
    for (std::size_t i = 1; i < config.durations.size(); ++i) {
        if (logits[tokens + i] > logits[tokens + static_cast<std::size_t>(decision.duration)])
            decision.duration = static_cast<std::int64_t>(i);
    }
    std::vector<std::int64_t> order(tokens);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return logits[a] > logits[b]; });
    for (std::int64_t i = 0; i < config.topK; ++i) {
        decision.topIds.push_back(order[i]);
        decision.topLogits.push_back(logits[order[i]]);
    }
    return decision;
}

}  // namespace sonwright::testing::reference
