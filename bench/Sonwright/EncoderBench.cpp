// The full-size FastConformer encoder (24 layers, width 1024, 8 heads, feed-forward 4096,
// kernel 9, 128 mel bins, 8x subsampling with 256 channels) on one 15-second window (1501 mel
// frames, 188 encoded), beside the runtime's single-precision product roofline measured in the
// same run at the encoder's main product shape.
//
//   sonwright_networks_bench --benchmark_filter=Encoder
//
// Every layer shares one set of random weights: the arithmetic and the weight traffic (100 MB a
// layer, far beyond the caches) are those of distinct layers, at a twenty-fourth of the memory.
// Counters: ms per window, the scratch memory a context keeps, real-time factor, achieved GFLOP/s, the roofline's
// GFLOP/s, and the window's time over what its arithmetic would cost at the roofline (target: at most 1.5). The
// parallel case runs one single-threaded window per hardware thread side by side, as long audio is decoded, and
// extrapolates the time for ten minutes of audio in 2 s-overlapped chunks. The preprocessor's figure is the log-mel
// front end of one window on one core.

#include "Platform/ModelRuntime/Kernels.hpp"
#include "Sonwright/Networks/FastConformerEncoder.hpp"
#include "Sonwright/Networks/MelPreprocessor.hpp"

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

// One encoder for the whole program, built once.
const FastConformerEncoder& encoder() {
    static const auto built = [] {
        const auto config = fullSize();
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
        return std::make_unique<FastConformerEncoder>(
            config, NetworkWeights(std::move(tensors), config.metadata(), "tdt.encoder"));
    }();
    return *built;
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

// Floating-point operations of one window, counted from the architecture (multiply-adds as 2).
double windowFlops(const FastConformerConfig& c, std::int64_t frames) {
    const double C = static_cast<double>(c.subsamplingConvChannels), d = static_cast<double>(c.dModel);
    const double ff = static_cast<double>(c.ffWidth()), K = static_cast<double>(c.convKernelSize);
    double flops = 0;
    double height = static_cast<double>(frames), width = static_cast<double>(c.featIn);
    auto halve = [](double x) { return std::floor((x - 1) / 2) + 1; };
    height = halve(height);
    width = halve(width);
    flops += 2 * height * width * C * 9;  // first convolution
    for (std::int64_t s = 1; s < c.subsamplingStages(); ++s) {
        height = halve(height);
        width = halve(width);
        flops += 2 * height * width * C * 9 + 2 * height * width * C * C;
    }
    const double T = height;
    flops += 2 * T * C * width * d;           // the subsampling's output projection
    double layer = 2 * (2 * T * d * ff * 2);  // two feed-forward modules
    // Query, key, value and output; the projected positions depend on the frame count alone and
    // are made once per count, not per window.
    layer += 4 * 2 * T * d * d;
    layer += 2 * T * T * d + 2 * T * (2 * T - 1) * d + 2 * T * T * d;  // content, position, values
    layer += 2 * T * d * 2 * d + 2 * T * d * K + 2 * T * d * d;        // convolution module
    return flops + static_cast<double>(c.nLayers) * layer;
}

int threadsFor(std::int64_t arg) { return arg == 0 ? hardwareThreads() : static_cast<int>(arg); }

// Best throughput of the encoder's main product, [188 x 1024] x [1024 x 4096], on a thread
// budget, with the weight cycled through copies larger than the caches. Measured once per
// budget in each run, in FLOP/s.
double roofline(int threads) {
    static std::mutex mutex;
    static std::map<int, double> measured;
    std::lock_guard lock(mutex);
    if (auto it = measured.find(threads); it != measured.end()) return it->second;
    const std::int64_t M = 188, K = 1024, N = 4096, copies = 8;
    Random random{3};
    std::vector<float> x(static_cast<std::size_t>(M * K)), y(static_cast<std::size_t>(M * N));
    std::vector<float> weights(static_cast<std::size_t>(copies * N * K));
    for (auto& v : x) v = random.next(1.0f);
    for (auto& v : weights) v = random.next(0.03f);
    const Compute compute{threads, nullptr};
    double best = 0;
    for (int round = 0; round < 3 * copies; ++round) {
        const float* w = weights.data() + (round % copies) * N * K;
        const auto start = std::chrono::steady_clock::now();
        kernels::linear(compute, M, N, K, x.data(), K, w, nullptr, y.data(), N);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        best = std::max(best, 2.0 * M * N * K / seconds);
    }
    measured[threads] = best;
    return best;
}

void reportWindow(benchmark::State& state, int threads, double secondsPerWindow) {
    const double flops = windowFlops(fullSize(), kWindowFrames);
    const double peak = roofline(threads);
    state.counters["ms_per_window"] = secondsPerWindow * 1e3;
    state.counters["realtime_x"] = kWindowSeconds / secondsPerWindow;
    state.counters["GFLOPS"] = flops / secondsPerWindow * 1e-9;
    state.counters["roofline_GFLOPS"] = peak * 1e-9;
    state.counters["vs_roofline"] = secondsPerWindow / (flops / peak);
}

void BM_Encoder15sWindow(benchmark::State& state) {
    const int threads = threadsFor(state.range(0));
    const auto& model = encoder();
    const auto& mel = windowFeatures();
    // A context keeps its workspace from call to call, as a loaded model does: the first window
    // of a budget pays for the memory, and is not timed.
    static std::map<int, Workspace> workspaces;
    Workspace& workspace = workspaces[threads];
    RunContext context{Compute{threads, nullptr}, workspace};
    if (workspace.capacity() == 0) model.compute(context, mel.data(), kWindowFrames, kWindowFrames, kWindowFrames - 1);
    double seconds = 0;
    for (auto _ : state) {
        workspace.reset();
        const auto start = std::chrono::steady_clock::now();
        const auto encoded = model.compute(context, mel.data(), kWindowFrames, kWindowFrames, kWindowFrames - 1);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(encoded.frames);
        state.SetIterationTime(seconds);
    }
    state.counters["threads"] = threads;
    state.counters["workspace_MB"] = static_cast<double>(workspace.capacity()) / (1 << 20);
    reportWindow(state, threads, seconds);
}

// One single-threaded window per thread at once, the way long audio is encoded.
void BM_EncoderParallelWindows(benchmark::State& state) {
    const int windows = threadsFor(state.range(0));
    const auto& model = encoder();
    const auto& mel = windowFeatures();
    static std::vector<std::unique_ptr<Workspace>> workspaces;
    auto encodeAll = [&] {
        ThreadPool::shared().parallelFor(windows, windows, 1, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t i = begin; i < end; ++i) {
                auto& workspace = *workspaces[static_cast<std::size_t>(i)];
                workspace.reset();
                RunContext context{Compute::singleThread(), workspace};
                benchmark::DoNotOptimize(
                    model.compute(context, mel.data(), kWindowFrames, kWindowFrames, kWindowFrames - 1).frames);
            }
        });
    };
    if (static_cast<int>(workspaces.size()) < windows) {
        while (static_cast<int>(workspaces.size()) < windows) workspaces.push_back(std::make_unique<Workspace>());
        encodeAll();  // makes the workspaces; not timed
    }
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        encodeAll();
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
    }
    // Ten minutes in chunks of 15 s that overlap by 2 s.
    const double chunks = std::ceil((600.0 - 2.0) / (kWindowSeconds - 2.0));
    const double perWindow = seconds / windows;
    state.counters["windows"] = windows;
    state.counters["s_per_10min"] = chunks * perWindow;
    state.counters["realtime_x"] = 600.0 / (chunks * perWindow);
    state.counters["GFLOPS"] = windowFlops(fullSize(), kWindowFrames) * windows / seconds * 1e-9;
    state.counters["roofline_1thread_x_windows_GFLOPS"] = roofline(1) * windows * 1e-9;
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

BENCHMARK(BM_Encoder15sWindow)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("threads(0=all)")
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->Unit(benchmark::kMillisecond)
    ->Apply(minimum);
BENCHMARK(BM_Preprocessor15sWindow)->Unit(benchmark::kMillisecond)->Repetitions(5)->Apply(minimum);
BENCHMARK(BM_EncoderParallelWindows)
    ->Arg(0)
    ->ArgName("windows(0=one per thread)")
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->Unit(benchmark::kMillisecond)
    ->Apply(minimum);

}  // namespace
