// Yardsticks for every model the runtime runs: single-precision matrix product throughput (the
// roofline) and one full-size conformer encoder layer with random weights.
//
//   quillmere_modelruntime_bench --benchmark_filter=Conformer
//
// Counters: GFLOPS of the products, ms per layer, the real-time factor a 24-layer encoder would
// have on 10 s of audio (125 frames after 8x subsampling), and the layer's time over what its
// matrix products would cost at the measured roofline (target: at most 2).

#include "Platform/ModelRuntime/Kernels.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <random>
#include <vector>

namespace {

using namespace quillmere::runtime;
using namespace quillmere::runtime::kernels;

std::vector<float> randomVector(std::size_t n, std::uint32_t seed, float scale) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<float> v(n);
    for (auto& x : v) x = dist(random);
    return v;
}

Compute computeFor(int threads) { return Compute{threads, nullptr}; }

// Best throughput of a large product on the given thread budget, in FLOP/s.
double measureRoofline(int threads) {
    static std::map<int, double> cache;
    if (auto it = cache.find(threads); it != cache.end()) return it->second;
    const std::int64_t M = 512, N = 4096, K = 1024;
    auto a = randomVector(static_cast<std::size_t>(M * K), 1, 1.0f);
    auto b = randomVector(static_cast<std::size_t>(N * K), 2, 1.0f);
    std::vector<float> c(static_cast<std::size_t>(M * N));
    const auto compute = computeFor(threads);
    double best = 0;
    for (int round = 0; round < 8; ++round) {
        const auto start = std::chrono::steady_clock::now();
        gemm(compute, false, true, M, N, K, 1.0f, a.data(), K, b.data(), K, 0.0f, c.data(), N);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        best = std::max(best, 2.0 * M * N * K / seconds);
    }
    cache[threads] = best;
    return best;
}

void BM_SgemmRoofline(benchmark::State& state) {
    const std::int64_t n = state.range(0);
    const int threads = state.range(1) == 0 ? hardwareThreads() : static_cast<int>(state.range(1));
    auto a = randomVector(static_cast<std::size_t>(n * n), 1, 1.0f);
    auto b = randomVector(static_cast<std::size_t>(n * n), 2, 1.0f);
    std::vector<float> c(static_cast<std::size_t>(n * n));
    const auto compute = computeFor(threads);
    for (auto _ : state) {
        gemm(compute, false, false, n, n, n, 1.0f, a.data(), n, b.data(), n, 0.0f, c.data(), n);
        benchmark::DoNotOptimize(c.data());
    }
    state.counters["GFLOPS"] = benchmark::Counter(2.0 * n * n * n * 1e-9 * static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
}

// One conformer layer, time-major activations [T, D]: half-step feed-forward, relative-position
// multi-head self-attention, convolution module (pointwise, GLU, depthwise, batch norm, SiLU,
// pointwise), second half-step feed-forward, final layer norm.
struct ConformerLayer {
    std::int64_t T, D, H, F, kernel;
    struct FeedForward {
        std::vector<float> lnGamma, lnBeta, w1, b1, w2, b2;
    } ff1, ff2;
    std::vector<float> attnLnGamma, attnLnBeta, wqkv, bqkv, wpos, biasU, biasV, wo, bo;
    std::vector<float> convLnGamma, convLnBeta, pw1, pw1b, dw, dwb, bnMean, bnVar, bnGamma, bnBeta, pw2, pw2b;
    std::vector<float> outLnGamma, outLnBeta;
    std::vector<float> posEmb;  // [2T-1, D]

    // Scratch, sized once.
    std::vector<float> norm, hidden, qkv, pos, attn, proj, conv, conv2, workspace;

    ConformerLayer(std::int64_t t, std::int64_t d, std::int64_t h, std::int64_t f, std::int64_t k,
                   const Compute& compute)
        : T(t), D(d), H(h), F(f), kernel(k) {
        std::uint32_t seed = 10;
        auto w = [&](std::int64_t rows, std::int64_t cols) {
            return randomVector(static_cast<std::size_t>(rows * cols), seed++,
                                1.0f / std::sqrt(static_cast<float>(cols)));
        };
        auto ones = [&](std::int64_t n) { return std::vector<float>(static_cast<std::size_t>(n), 1.0f); };
        auto zeros = [&](std::int64_t n) { return std::vector<float>(static_cast<std::size_t>(n), 0.0f); };
        for (auto* ff : {&ff1, &ff2}) *ff = FeedForward{ones(D), zeros(D), w(F, D), w(1, F), w(D, F), w(1, D)};
        attnLnGamma = ones(D);
        attnLnBeta = zeros(D);
        wqkv = w(3 * D, D);
        bqkv = w(1, 3 * D);
        wpos = w(D, D);
        biasU = w(1, D);
        biasV = w(1, D);
        wo = w(D, D);
        bo = w(1, D);
        convLnGamma = ones(D);
        convLnBeta = zeros(D);
        pw1 = w(2 * D, D);
        pw1b = w(1, 2 * D);
        dw = w(kernel, D);
        dwb = w(1, D);
        bnMean = zeros(D);
        bnVar = ones(D);
        bnGamma = ones(D);
        bnBeta = zeros(D);
        pw2 = w(D, D);
        pw2b = w(1, D);
        outLnGamma = ones(D);
        outLnBeta = zeros(D);
        posEmb.resize(static_cast<std::size_t>((2 * T - 1) * D));
        relativePositionalEncoding(T, D, posEmb.data());
        norm.resize(static_cast<std::size_t>(T * D));
        hidden.resize(static_cast<std::size_t>(T * std::max(F, 2 * D)));
        qkv.resize(static_cast<std::size_t>(T * 3 * D));
        pos.resize(static_cast<std::size_t>((2 * T - 1) * D));
        attn.resize(static_cast<std::size_t>(T * D));
        proj.resize(static_cast<std::size_t>(T * D));
        conv.resize(static_cast<std::size_t>(T * D));
        conv2.resize(static_cast<std::size_t>(T * D));
        workspace.resize(attentionWorkspaceSize(AttentionParams{T, T, H, D / H}, compute));
    }

    void feedForward(const Compute& c, const FeedForward& ff, float* x) {
        layerNorm(c, T, D, x, D, ff.lnGamma.data(), ff.lnBeta.data(), 1e-5f, norm.data(), D);
        linear(c, T, F, D, norm.data(), D, ff.w1.data(), ff.b1.data(), hidden.data(), F);
        activate(c, Activation::silu, T * F, hidden.data(), hidden.data());
        linear(c, T, D, F, hidden.data(), F, ff.w2.data(), ff.b2.data(), proj.data(), D);
        addScaled(T * D, x, proj.data(), 0.5f, x);
    }

    void run(const Compute& c, float* x) {
        feedForward(c, ff1, x);
        // Self-attention with relative positions.
        layerNorm(c, T, D, x, D, attnLnGamma.data(), attnLnBeta.data(), 1e-5f, norm.data(), D);
        linear(c, T, 3 * D, D, norm.data(), D, wqkv.data(), bqkv.data(), qkv.data(), 3 * D);
        linear(c, 2 * T - 1, D, D, posEmb.data(), D, wpos.data(), nullptr, pos.data(), D);
        attention(c, AttentionParams{T, T, H, D / H}, qkv.data(), 3 * D, qkv.data() + D, 3 * D, qkv.data() + 2 * D,
                  3 * D, pos.data(), D, biasU.data(), biasV.data(), attn.data(), D, workspace.data());
        linear(c, T, D, D, attn.data(), D, wo.data(), bo.data(), proj.data(), D);
        addScaled(T * D, x, proj.data(), 1.0f, x);
        // Convolution module.
        layerNorm(c, T, D, x, D, convLnGamma.data(), convLnBeta.data(), 1e-5f, norm.data(), D);
        linear(c, T, 2 * D, D, norm.data(), D, pw1.data(), pw1b.data(), hidden.data(), 2 * D);
        glu(c, T, D, hidden.data(), 2 * D, conv.data(), D);
        depthwiseConv1dTimeMajor(c, D, T, kernel, (kernel - 1) / 2, (kernel - 1) / 2, conv.data(), D, dw.data(),
                                 dwb.data(), conv2.data(), D);
        batchNormTimeMajor(c, T, D, conv2.data(), bnMean.data(), bnVar.data(), bnGamma.data(), bnBeta.data(), 1e-5f,
                           conv2.data());
        activate(c, Activation::silu, T * D, conv2.data(), conv2.data());
        linear(c, T, D, D, conv2.data(), D, pw2.data(), pw2b.data(), proj.data(), D);
        addScaled(T * D, x, proj.data(), 1.0f, x);
        feedForward(c, ff2, x);
        layerNorm(c, T, D, x, D, outLnGamma.data(), outLnBeta.data(), 1e-5f, x, D);
    }

    // Floating-point operations of the layer's matrix products.
    double productFlops() const {
        const double t = static_cast<double>(T), d = static_cast<double>(D), f = static_cast<double>(F);
        const double dk = d / static_cast<double>(H), h = static_cast<double>(H);
        double flops = 0;
        flops += 2 * (2 * t * d * f) * 2;            // two feed-forward modules, two products each
        flops += 2 * t * d * 3 * d;                  // q, k, v
        flops += 2 * (2 * t - 1) * d * d;            // positions
        flops += h * 2 * t * t * dk;                 // content scores
        flops += h * 2 * t * (2 * t - 1) * dk;       // position scores
        flops += h * 2 * t * t * dk;                 // weighted values
        flops += 2 * t * d * d;                      // attention output
        flops += 2 * t * d * 2 * d + 2 * t * d * d;  // pointwise convolutions
        return flops;
    }
};

void BM_ConformerLayer(benchmark::State& state) {
    const int threads = state.range(0) == 0 ? hardwareThreads() : static_cast<int>(state.range(0));
    const auto compute = computeFor(threads);
    ConformerLayer layer(125, 1024, 8, 4096, 9, compute);
    const auto input = randomVector(125 * 1024, 7, 1.0f);
    std::vector<float> x = input;
    layer.run(compute, x.data());  // warm up
    double total = 0;
    for (auto _ : state) {
        std::copy(input.begin(), input.end(), x.begin());
        const auto start = std::chrono::steady_clock::now();
        layer.run(compute, x.data());
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(x.data());
        state.SetIterationTime(seconds);
        total += seconds;
    }
    const double perLayer = total / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    const double roofline = measureRoofline(threads);
    const double atRoofline = layer.productFlops() / roofline;
    state.counters["threads"] = threads;
    state.counters["ms_per_layer"] = perLayer * 1e3;
    state.counters["rtf_24_layers"] = 24.0 * perLayer / 10.0;
    state.counters["roofline_GFLOPS"] = roofline * 1e-9;
    state.counters["ms_at_roofline"] = atRoofline * 1e3;
    state.counters["x_roofline"] = perLayer / atRoofline;
}

}  // namespace

// threads 0 = every hardware thread.
BENCHMARK(BM_SgemmRoofline)
    ->Args({1024, 1})
    ->Args({2048, 1})
    ->Args({1024, 0})
    ->Args({2048, 0})
    ->ArgNames({"n", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ConformerLayer)->Arg(0)->Arg(1)->ArgNames({"threads"})->Unit(benchmark::kMillisecond)->UseManualTime();
