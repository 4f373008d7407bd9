// Yardsticks for every model the runtime runs: matrix product throughput (the roofline, with
// OpenBLAS and with weights prepared for the adopted kernel) and one full-size conformer encoder
// layer with random weights, its weight products on OpenBLAS, prepared float32 or int8.
//
//   quillmere_modelruntime_bench --benchmark_filter=Conformer --benchmark_repetitions=5
//
// Counters: GFLOPS of the products, ms per layer, the real-time factor a 24-layer encoder would
// have on the layer's audio (8x subsampling: 125 frames are 10 s), and the layer's time over
// what its matrix products would cost at the roofline measured in the same run with OpenBLAS
// (x_roofline_blas) and with the kernel the layer used (x_roofline; target: at most 2).

#include "Platform/ModelRuntime/Kernels.hpp"
#include "Platform/ModelRuntime/MatrixVector.hpp"
#include "Platform/ModelRuntime/PreparedLinear.hpp"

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

// How the layer's weight products run: OpenBLAS on the plain weights (the old path), or weights
// prepared once for the adopted kernel.
enum class Products { openBlas = 0, float32 = 1, int8 = 2 };
const char* productsName(Products p) {
    return p == Products::openBlas ? "openblas" : (p == Products::float32 ? "prepared-f32" : "prepared-int8");
}

// Best throughput of a [rows, 1024] x [1024, 4096] product (the encoder's feed-forward shape) on
// the given thread budget, in FLOP/s; measured each time it is asked, so a ratio against it
// comes from the same run.
double measureRoofline(int threads, Products products, std::int64_t M) {
    const std::int64_t N = 4096, K = 1024;
    auto a = randomVector(static_cast<std::size_t>(M * K), 1, 1.0f);
    auto b = randomVector(static_cast<std::size_t>(N * K), 2, 1.0f);
    std::vector<float> c(static_cast<std::size_t>(M * N));
    const auto compute = computeFor(threads);
    PreparedLinear prepared;
    if (products != Products::openBlas) {
        prepared =
            PreparedLinear::prepare(Tensor::borrow(b.data(), {N, K}, DataType::float32), {},
                                    products == Products::int8 ? WeightPrecision::int8 : WeightPrecision::float32);
    }
    std::vector<float> scratch(prepared.workspaceSize(M, compute));
    double best = 0;
    for (int round = 0; round < 8; ++round) {
        const auto start = std::chrono::steady_clock::now();
        if (products == Products::openBlas) {
            gemm(compute, false, true, M, N, K, 1.0f, a.data(), K, b.data(), K, 0.0f, c.data(), N);
        } else {
            linear(compute, M, a.data(), K, prepared, c.data(), N, scratch.data());
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        best = std::max(best, 2.0 * M * N * K / seconds);
    }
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
    std::vector<float> norm, hidden, qkv, pos, attn, proj, conv, conv2, workspace, linearScratch;

    Products products;
    std::map<const float*, PreparedLinear> prepared;  // by the plain weight they were made from

    ConformerLayer(std::int64_t t, std::int64_t d, std::int64_t h, std::int64_t f, std::int64_t k,
                   const Compute& compute, Products how)
        : T(t), D(d), H(h), F(f), kernel(k), products(how) {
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
        if (products == Products::openBlas) return;
        const auto precision = products == Products::int8 ? WeightPrecision::int8 : WeightPrecision::float32;
        auto prepare = [&](std::vector<float>& weight, std::vector<float>* bias, std::int64_t N, std::int64_t K,
                           std::int64_t rows) {
            const Tensor b = bias ? Tensor::borrow(bias->data(), {N}, DataType::float32) : Tensor();
            auto& p = prepared[weight.data()] =
                PreparedLinear::prepare(Tensor::borrow(weight.data(), {N, K}, DataType::float32), b, precision);
            linearScratch.resize(std::max(linearScratch.size(), p.workspaceSize(rows, compute)));
        };
        for (auto* ff : {&ff1, &ff2}) {
            prepare(ff->w1, &ff->b1, F, D, T);
            prepare(ff->w2, &ff->b2, D, F, T);
        }
        prepare(wqkv, &bqkv, 3 * D, D, T);
        prepare(wpos, nullptr, D, D, 2 * T - 1);
        prepare(wo, &bo, D, D, T);
        prepare(pw1, &pw1b, 2 * D, D, T);
        prepare(pw2, &pw2b, D, D, T);
    }

    void product(const Compute& c, std::int64_t M, std::int64_t N, std::int64_t K, const float* x, std::int64_t ldx,
                 const std::vector<float>& w, const std::vector<float>* b, float* y, std::int64_t ldy) {
        if (products == Products::openBlas) {
            linear(c, M, N, K, x, ldx, w.data(), b ? b->data() : nullptr, y, ldy);
        } else {
            linear(c, M, x, ldx, prepared.at(w.data()), y, ldy, linearScratch.data());
        }
    }

    void feedForward(const Compute& c, const FeedForward& ff, float* x) {
        layerNorm(c, T, D, x, D, ff.lnGamma.data(), ff.lnBeta.data(), 1e-5f, norm.data(), D);
        product(c, T, F, D, norm.data(), D, ff.w1, &ff.b1, hidden.data(), F);
        activate(c, Activation::silu, T * F, hidden.data(), hidden.data());
        product(c, T, D, F, hidden.data(), F, ff.w2, &ff.b2, proj.data(), D);
        addScaled(T * D, x, proj.data(), 0.5f, x);
    }

    void run(const Compute& c, float* x) {
        feedForward(c, ff1, x);
        // Self-attention with relative positions.
        layerNorm(c, T, D, x, D, attnLnGamma.data(), attnLnBeta.data(), 1e-5f, norm.data(), D);
        product(c, T, 3 * D, D, norm.data(), D, wqkv, &bqkv, qkv.data(), 3 * D);
        product(c, 2 * T - 1, D, D, posEmb.data(), D, wpos, nullptr, pos.data(), D);
        attention(c, AttentionParams{T, T, H, D / H}, qkv.data(), 3 * D, qkv.data() + D, 3 * D, qkv.data() + 2 * D,
                  3 * D, pos.data(), D, biasU.data(), biasV.data(), attn.data(), D, workspace.data());
        product(c, T, D, D, attn.data(), D, wo, &bo, proj.data(), D);
        addScaled(T * D, x, proj.data(), 1.0f, x);
        // Convolution module.
        layerNorm(c, T, D, x, D, convLnGamma.data(), convLnBeta.data(), 1e-5f, norm.data(), D);
        product(c, T, 2 * D, D, norm.data(), D, pw1, &pw1b, hidden.data(), 2 * D);
        glu(c, T, D, hidden.data(), 2 * D, conv.data(), D);
        depthwiseConv1dTimeMajor(c, D, T, kernel, (kernel - 1) / 2, (kernel - 1) / 2, conv.data(), D, dw.data(),
                                 dwb.data(), conv2.data(), D);
        batchNormTimeMajor(c, T, D, conv2.data(), bnMean.data(), bnVar.data(), bnGamma.data(), bnBeta.data(), 1e-5f,
                           conv2.data());
        activate(c, Activation::silu, T * D, conv2.data(), conv2.data());
        product(c, T, D, D, conv2.data(), D, pw2, &pw2b, proj.data(), D);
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

// Arguments: frames, threads (0: every hardware thread), products (0 OpenBLAS, 1 prepared
// float32, 2 prepared int8).
void BM_ConformerLayer(benchmark::State& state) {
    const std::int64_t frames = state.range(0);
    const int threads = state.range(1) == 0 ? hardwareThreads() : static_cast<int>(state.range(1));
    const auto products = static_cast<Products>(state.range(2));
    const auto compute = computeFor(threads);
    ConformerLayer layer(frames, 1024, 8, 4096, 9, compute, products);
    const auto input = randomVector(static_cast<std::size_t>(frames * 1024), 7, 1.0f);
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
    const double blasRoofline = measureRoofline(threads, Products::openBlas, frames);
    const double ownRoofline =
        products == Products::openBlas ? blasRoofline : measureRoofline(threads, products, frames);
    state.SetLabel(productsName(products));
    state.counters["threads"] = threads;
    state.counters["ms_per_layer"] = perLayer * 1e3;
    state.counters["rtf_24_layers"] = 24.0 * perLayer / (static_cast<double>(frames) * 0.08);
    state.counters["roofline_GFLOPS"] = ownRoofline * 1e-9;
    state.counters["blas_roofline_GFLOPS"] = blasRoofline * 1e-9;
    state.counters["x_roofline"] = perLayer / (layer.productFlops() / ownRoofline);
    state.counters["x_roofline_blas"] = perLayer / (layer.productFlops() / blasRoofline);
}

// The subsampling's depthwise stage and the pointwise one after it, on 10 s of audio (256
// channels, 500 x 40 after the first stride-2 stage).
void BM_SubsamplingDepthwiseStage(benchmark::State& state) {
    const int threads = state.range(0) == 0 ? hardwareThreads() : static_cast<int>(state.range(0));
    const auto compute = computeFor(threads);
    Conv2dParams dw;
    dw.inChannels = dw.outChannels = dw.groups = 256;
    dw.kernelH = dw.kernelW = 3;
    dw.strideH = dw.strideW = 2;
    dw.padTop = dw.padBottom = dw.padLeft = dw.padRight = 1;
    Conv2dParams pw;
    pw.inChannels = pw.outChannels = 256;
    const std::int64_t h = 500, w = 40, ho = dw.outputHeight(h), wo = dw.outputWidth(w);
    const auto input = randomVector(static_cast<std::size_t>(256 * h * w), 3, 1.0f);
    const auto dwWeight = randomVector(256 * 9, 4, 0.3f), pwWeight = randomVector(256 * 256, 5, 0.06f);
    std::vector<float> mid(static_cast<std::size_t>(256 * ho * wo)), out(mid.size());
    std::vector<float> scratch(std::max(conv2dWorkspaceSize(dw, h, w), conv2dWorkspaceSize(pw, ho, wo)) + 1);
    for (auto _ : state) {
        conv2d(compute, dw, h, w, input.data(), dwWeight.data(), nullptr, mid.data(), scratch.data());
        conv2d(compute, pw, ho, wo, mid.data(), pwWeight.data(), nullptr, out.data(), scratch.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["threads"] = threads;
}

// One row through a weight, as a recurrent or joint step multiplies (N outputs, K inputs): the
// matrix-vector kernels on float32 and float16 weights against the general product on the plain
// weight and on weights prepared for the product kernel. Weights stay warm, as they do in a
// decoding loop. Arguments: N, K, kernel (0 sgemv float32, 1 float16 in place, 2 general
// product, 3 prepared float32, 4 prepared int8).
void BM_SingleRowProduct(benchmark::State& state) {
    const std::int64_t N = state.range(0), K = state.range(1);
    const auto kernel = state.range(2);
    const auto w = randomVector(static_cast<std::size_t>(N * K), 2, 1.0f / std::sqrt(static_cast<float>(K)));
    const auto x = randomVector(static_cast<std::size_t>(K), 1, 1.0f);
    std::vector<float> y(static_cast<std::size_t>(N));
    const Tensor weight = Tensor::borrow(const_cast<float*>(w.data()), {N, K}, DataType::float32);
    const Tensor half = weight.converted(DataType::float16);
    PreparedLinear prepared;
    if (kernel >= 3) {
        prepared = PreparedLinear::prepare(weight, {}, kernel == 4 ? WeightPrecision::int8 : WeightPrecision::float32);
    }
    const auto one = Compute::singleThread();
    std::vector<float> scratch(kernel >= 3 ? prepared.workspaceSize(1, one) : 0);
    const char* names[] = {"sgemv-f32", "gemv-f16", "sgemm-f32", "prepared-f32", "prepared-int8"};
    for (auto _ : state) {
        switch (kernel) {
        case 0:
            matrixVector(one, N, K, w.data(), K, x.data(), 0.0f, y.data());
            break;
        case 1:
            matrixVectorHalf(one, N, K, half.data<std::uint16_t>(), K, x.data(), 0.0f, y.data());
            break;
        case 2:
            linear(one, 1, N, K, x.data(), K, w.data(), nullptr, y.data(), N);
            break;
        default:
            linear(one, 1, x.data(), K, prepared, y.data(), N, scratch.data());
        }
        benchmark::DoNotOptimize(y.data());
    }
    state.SetLabel(names[kernel]);
    state.counters["GBps_weights"] =
        benchmark::Counter(static_cast<double>(N * K) * (kernel == 1 ? 2 : (kernel == 4 ? 1 : 4)) *
                               static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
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
BENCHMARK(BM_ConformerLayer)
    ->ArgsProduct({{125, 188}, {1, 0}, {0, 1, 2}})
    ->ArgNames({"frames", "threads", "products"})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Repetitions(5)
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
BENCHMARK(BM_SingleRowProduct)
    ->ArgsProduct({{2560}, {640}, {0, 1, 2, 3, 4}})
    ->ArgsProduct({{640}, {1024}, {0, 1, 2, 3, 4}})
    ->ArgsProduct({{8198}, {640}, {0, 1, 2, 3, 4}})
    ->ArgNames({"N", "K", "kernel"})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SubsamplingDepthwiseStage)
    ->Arg(1)
    ->Arg(0)
    ->ArgNames({"threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
