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
#include "Sonwright/Networks/FastConformerEncoder.hpp"
#include "Sonwright/Networks/MelPreprocessor.hpp"

#include "ProductRoofline.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>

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

using sonwright::bench::Random;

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

int threadsFor(std::int64_t arg) { return arg == 0 ? hardwareThreads() : static_cast<int>(arg); }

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
        const double cpuStart = sonwright::bench::processCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        const auto encoded = model.compute(context, mel.data(), kWindowFrames, kWindowFrames, kWindowFrames - 1);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpu = sonwright::bench::processCpuSeconds() - cpuStart;
        benchmark::DoNotOptimize(encoded.frames);
        state.SetIterationTime(seconds);
        peak = sonwright::bench::productRoofline(precision, 1, threads);
    }
    const double flops = sonwright::bench::windowProductFlops(fullSize(), kWindowFrames);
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
        aggregate = sonwright::bench::productRoofline(precision, hardwareThreads(), 1);
    }
    // Ten minutes in chunks of 15 s that overlap by 2 s.
    const double chunks = std::ceil((600.0 - 2.0) / (kWindowSeconds - 2.0));
    const double perWindow = seconds / windows;
    const double achieved = sonwright::bench::windowProductFlops(fullSize(), kWindowFrames) * windows / seconds;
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
