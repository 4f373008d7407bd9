// The full-size FastConformer encoder (24 layers, width 1024, 8 heads, feed-forward 4096,
// kernel 9, 128 mel bins, 8x subsampling with 256 channels) on one 15-second window (1501 mel
// frames, 188 encoded), in each weight precision, beside the product roofline measured in the
// same run with weights prepared in the same precision.
//
//   sonwright_networks_bench --benchmark_filter=Encoder
//
// Every layer's weights are prepared from one set of random float32 tensors: the arithmetic and
// the weight traffic (100 MB a layer in float32, far beyond the caches) are those of distinct
// layers. Precision argument: 0 float32, 1 float16, 2 int8.
//
// BM_Encoder15sWindow: one window on a thread budget (a live window). Counters: ms per window,
// CPU ms the process spent on it (spinning workers included), the scratch a context keeps,
// real-time factor, and the window's weight-product GFLOP/s over the roofline of one product
// on the same budget.
// BM_EncoderParallelWindows: `windows` windows at once, each on `threads` threads, the way long
// audio is encoded; "vs_roofline" is the windows' weight-product GFLOP/s over the aggregate
// roofline of one single-threaded product per core, all at once (target: at least 0.75), and
// "s_per_10min" the time for ten minutes of audio in 2 s-overlapped chunks. The preprocessor's
// figure is the log-mel front end of one window on one core.

#include "Core/Task.hpp"
#include "Platform/ModelRuntime/Kernels.hpp"
#include "Platform/ModelRuntime/PreparedLinear.hpp"
#include "Sonwright/Networks/FastConformerEncoder.hpp"
#include "Sonwright/Networks/MelPreprocessor.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>

#include <sys/resource.h>

namespace {

using namespace quillmere::runtime;
using sonwright::networks::FastConformerConfig;
using sonwright::networks::FastConformerEncoder;
using sonwright::networks::NetworkWeights;
using sonwright::networks::TensorMap;

constexpr std::int64_t kWindowFrames = 1501;  // 240000 samples, 160 per frame, centred
constexpr double kWindowSeconds = 15.0;

FastConformerConfig fullSize() {
    FastConformerConfig c;  // the defaults are the full-size encoder
    c.featIn = 128;
    c.nLayers = 24;
    c.dModel = 1024;
    c.nHeads = 8;
    c.ffExpansionFactor = 4;
    c.convKernelSize = 9;
    c.subsamplingFactor = 8;
    c.subsamplingConvChannels = 256;
    return c;
}

struct Random {
    std::uint64_t state;
    float next(float scale) {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        z ^= z >> 31;
        return scale * (static_cast<float>(z >> 40) * (2.0f / 16777216.0f) - 1.0f);
    }
};

Tensor randomTensor(const Shape& shape, Random& random, bool positive) {
    Tensor t = Tensor::allocate(shape, DataType::float32, false);
    std::int64_t fanIn = 1;
    for (std::size_t i = 1; i < shape.size(); ++i) fanIn *= shape[i];
    const float scale = shape.size() >= 2 ? 1.0f / std::sqrt(static_cast<float>(fanIn)) : 0.1f;
    float* data = t.data<float>();
    for (std::int64_t i = 0; i < t.count(); ++i) data[i] = positive ? 1.0f + random.next(0.1f) : random.next(scale);
    return t;
}

using quillmere::runtime::WeightPrecision;

WeightPrecision precisionOf(std::int64_t arg) {
    return arg == 1 ? WeightPrecision::float16 : (arg == 2 ? WeightPrecision::int8 : WeightPrecision::float32);
}

// One encoder per precision for the whole program, built on first use.
const FastConformerEncoder& encoder(WeightPrecision precision) {
    static std::mutex mutex;
    static std::map<WeightPrecision, std::unique_ptr<FastConformerEncoder>> built;
    std::lock_guard lock(mutex);
    auto& slot = built[precision];
    if (slot) return *slot;
    auto config = fullSize();
    config.weightPrecision = precision;
    Random random{7};
    TensorMap tensors;
    std::map<std::string, Tensor> layerZero;
    for (const auto& [name, shape] : config.tensorShapes()) {
        const bool positive =
            name.find("norm") != std::string::npos && (name.ends_with(".weight") || name.ends_with("running_var"));
        const std::string prefix = "encoder.layers.";
        if (name.rfind(prefix, 0) == 0) {
            const auto dot = name.find('.', prefix.size());
            const std::string suffix = name.substr(dot);
            auto it = layerZero.find(suffix);
            if (it == layerZero.end()) it = layerZero.emplace(suffix, randomTensor(shape, random, positive)).first;
            tensors.emplace(name, it->second);
        } else {
            tensors.emplace(name, randomTensor(shape, random, positive));
        }
    }
    slot = std::make_unique<FastConformerEncoder>(config,
                                                  NetworkWeights(std::move(tensors), config.metadata(), "tdt.encoder"));
    return *slot;
}

const std::vector<float>& windowFeatures() {
    static const auto mel = [] {
        Random random{11};
        std::vector<float> values(static_cast<std::size_t>(128 * kWindowFrames));
        for (auto& v : values) v = random.next(1.7f);
        return values;
    }();
    return mel;
}

// Operations of one window's products with the weights (multiply-adds as 2): the subsampling's
// pointwise convolutions and output projection, and per layer the two feed-forward modules,
// query, key, value and output, and the convolution module's two pointwise products. The
// attention scores, depthwise convolutions and element-wise work are left out, so every
// figure against the roofline is conservative.
double windowProductFlops(const FastConformerConfig& c, std::int64_t frames) {
    const double C = static_cast<double>(c.subsamplingConvChannels), d = static_cast<double>(c.dModel);
    const double ff = static_cast<double>(c.ffWidth());
    double flops = 0;
    double height = static_cast<double>(frames), width = static_cast<double>(c.featIn);
    auto halve = [](double x) { return std::floor((x - 1) / 2) + 1; };
    height = halve(height);
    width = halve(width);
    for (std::int64_t s = 1; s < c.subsamplingStages(); ++s) {
        height = halve(height);
        width = halve(width);
        flops += 2 * height * width * C * C;
    }
    const double T = height;
    flops += 2 * T * C * width * d;
    const double layer = 2 * (2 * T * d * ff * 2) + 4 * 2 * T * d * d + 2 * T * d * 2 * d + 2 * T * d * d;
    return flops + static_cast<double>(c.nLayers) * layer;
}

int threadsFor(std::int64_t arg) { return arg == 0 ? hardwareThreads() : static_cast<int>(arg); }

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// Throughput of the encoder's main product, [188 x 1024] x [1024 x 4096], with weights prepared
// in the precision: `products` products at once, each on `threads` threads, their weights
// cycled through copies larger than the caches; in FLOP/s summed over the products. The
// weights are prepared once per precision; the measurement runs each time it is asked, so a
// ratio against it comes from the same repetition.
double roofline(WeightPrecision precision, int products, int threads) {
    constexpr std::int64_t M = 188, K = 1024, N = 4096, copies = 6, rounds = 8;
    static std::mutex mutex;
    static std::map<WeightPrecision, std::vector<PreparedLinear>> prepared;
    std::vector<PreparedLinear>* weights = nullptr;
    {
        std::lock_guard lock(mutex);
        weights = &prepared[precision];
        Random random{3};
        while (static_cast<std::int64_t>(weights->size()) < copies) {
            Tensor w = Tensor::allocate({N, K}, DataType::float32, false);
            for (std::int64_t j = 0; j < N * K; ++j) w.data<float>()[j] = random.next(0.03f);
            weights->push_back(PreparedLinear::prepare(
                precision == WeightPrecision::float16 ? w.converted(DataType::float16) : w, {}, precision));
        }
    }
    const Compute compute{threads, nullptr};
    auto runAll = [&] {
        std::vector<quillmere::Task<void>> tasks;
        for (int p = 0; p < products; ++p) {
            tasks.push_back(quillmere::Task<void>::run([&, p] {
                Random random{static_cast<std::uint64_t>(p) + 5};
                std::vector<float> x(static_cast<std::size_t>(M * K)), y(static_cast<std::size_t>(M * N));
                for (auto& v : x) v = random.next(1.0f);
                std::vector<float> scratch(weights->front().workspaceSize(M, compute));
                for (std::int64_t r = 0; r < rounds; ++r) {
                    kernels::linear(compute, M, x.data(), K, (*weights)[static_cast<std::size_t>((r + p) % copies)],
                                    y.data(), N, scratch.data());
                }
            }));
        }
        for (auto& task : tasks) task.get();
    };
    runAll();  // every thread's primitives made
    const auto start = std::chrono::steady_clock::now();
    runAll();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return 2.0 * M * N * K * rounds * products / seconds;
}

void BM_Encoder15sWindow(benchmark::State& state) {
    const int threads = threadsFor(state.range(0));
    const auto precision = precisionOf(state.range(1));
    const auto& model = encoder(precision);
    const auto& mel = windowFeatures();
    // A context keeps its workspace from call to call, as a loaded model does: the first window
    // of a budget pays for the memory, and is not timed.
    static std::map<std::pair<int, WeightPrecision>, Workspace> workspaces;
    Workspace& workspace = workspaces[{threads, precision}];
    RunContext context{Compute{threads, nullptr}, workspace};
    if (workspace.capacity() == 0) model.compute(context, mel.data(), kWindowFrames, kWindowFrames, kWindowFrames - 1);
    double seconds = 0, cpu = 0, peak = 0;
    for (auto _ : state) {
        workspace.reset();
        const double cpuStart = cpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        const auto encoded = model.compute(context, mel.data(), kWindowFrames, kWindowFrames, kWindowFrames - 1);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpu = cpuSeconds() - cpuStart;
        benchmark::DoNotOptimize(encoded.frames);
        state.SetIterationTime(seconds);
        peak = roofline(precision, 1, threads);
    }
    const double flops = windowProductFlops(fullSize(), kWindowFrames);
    state.SetLabel(std::string(quillmere::runtime::weightPrecisionName(precision)));
    state.counters["threads"] = threads;
    state.counters["workspace_MB"] = static_cast<double>(workspace.capacity()) / (1 << 20);
    state.counters["ms_per_window"] = seconds * 1e3;
    state.counters["cpu_ms"] = cpu * 1e3;
    state.counters["realtime_x"] = kWindowSeconds / seconds;
    state.counters["GFLOPS"] = flops / seconds * 1e-9;
    state.counters["roofline_GFLOPS"] = peak * 1e-9;
    state.counters["vs_roofline"] = flops / seconds / peak;
}

// `windows` windows at once, each on `threads` threads, on tasks of their own, the way long
// audio is encoded; all share the one prepared weight set.
void BM_EncoderParallelWindows(benchmark::State& state) {
    const int windows = threadsFor(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    const auto precision = precisionOf(state.range(2));
    const auto& model = encoder(precision);
    const auto& mel = windowFeatures();
    static std::map<std::pair<int, WeightPrecision>, std::vector<std::unique_ptr<Workspace>>> pools;
    auto& workspaces = pools[{threads, precision}];
    auto encodeAll = [&] {
        std::vector<quillmere::Task<void>> tasks;
        for (int i = 0; i < windows; ++i) {
            tasks.push_back(quillmere::Task<void>::run([&, i] {
                auto& workspace = *workspaces[static_cast<std::size_t>(i)];
                workspace.reset();
                RunContext context{Compute{threads, nullptr}, workspace};
                benchmark::DoNotOptimize(
                    model.compute(context, mel.data(), kWindowFrames, kWindowFrames, kWindowFrames - 1).frames);
            }));
        }
        for (auto& task : tasks) task.get();
    };
    if (static_cast<int>(workspaces.size()) < windows) {
        while (static_cast<int>(workspaces.size()) < windows) workspaces.push_back(std::make_unique<Workspace>());
        encodeAll();  // makes the workspaces; not timed
    }
    double seconds = 0, aggregate = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        encodeAll();
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        aggregate = roofline(precision, hardwareThreads(), 1);
    }
    // Ten minutes in chunks of 15 s that overlap by 2 s.
    const double chunks = std::ceil((600.0 - 2.0) / (kWindowSeconds - 2.0));
    const double perWindow = seconds / windows;
    const double achieved = windowProductFlops(fullSize(), kWindowFrames) * windows / seconds;
    state.SetLabel(std::string(quillmere::runtime::weightPrecisionName(precision)));
    state.counters["windows"] = windows;
    state.counters["threads"] = threads;
    state.counters["s_per_10min"] = chunks * perWindow;
    state.counters["realtime_x"] = 600.0 / (chunks * perWindow);
    state.counters["GFLOPS"] = achieved * 1e-9;
    state.counters["aggregate_roofline_GFLOPS"] = aggregate * 1e-9;
    state.counters["vs_roofline"] = achieved / aggregate;
}

// The front end of the same window on one core, as the recognizer runs it.
void BM_Preprocessor15sWindow(benchmark::State& state) {
    const sonwright::networks::MelPreprocessorConfig config;
    const auto preprocessor =
        sonwright::networks::makeMelPreprocessor(NetworkWeights(TensorMap{}, config.metadata(), "tdt.preprocessor"));
    Random random{5};
    std::vector<float> samples(240000);
    for (auto& v : samples) v = random.next(0.3f);
    std::vector<float> mel(static_cast<std::size_t>(config.features * kWindowFrames));
    Workspace workspace;
    RunContext context{Compute::singleThread(), workspace};
    for (auto _ : state) {
        workspace.reset();
        benchmark::DoNotOptimize(
            preprocessor->compute(context, samples.data(), 240000, 240000, mel.data(), kWindowFrames));
    }
    state.counters["realtime_x"] =
        benchmark::Counter(kWindowSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void minimum(benchmark::internal::Benchmark* b) {
    b->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
}

// Thread budgets: 0 is every hardware thread.
BENCHMARK(BM_Encoder15sWindow)
    ->ArgsProduct({{1, 4, 8, 0}, {0, 2}})
    ->ArgNames({"threads", "precision"})
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->Unit(benchmark::kMillisecond)
    ->Apply(minimum);
BENCHMARK(BM_Preprocessor15sWindow)->Unit(benchmark::kMillisecond)->Repetitions(5)->Apply(minimum);
// Splits of a 16-thread machine: 16 windows of one thread, 8 of two, 4 of four.
BENCHMARK(BM_EncoderParallelWindows)
    ->Args({0, 1, 0})
    ->Args({8, 2, 0})
    ->Args({4, 4, 0})
    ->Args({0, 1, 2})
    ->Args({8, 2, 2})
    ->Args({4, 4, 2})
    ->Args({0, 1, 1})
    ->ArgNames({"windows", "threads", "precision"})
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->Unit(benchmark::kMillisecond)
    ->Apply(minimum);

}  // namespace
