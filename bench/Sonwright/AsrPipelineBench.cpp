// The recognizer's chunked pipeline over the full-size transducer set (encoder: 24 layers, width
// 1024, 8 heads, feed-forward 4096, kernel 9, 128 mel bins; a 640-wide two-layer prediction
// network and the joint over 8192 tokens), random float32 weights written to a temporary model
// folder and loaded through the model set, on recorded-like audio decoded in parallel chunks.
//
//   sonwright_asr_bench --benchmark_filter=AsrPipeline
//
// Every network runs single-threaded: long audio is fastest as chunks decoded side by side (see
// the perf notes). "all cores" gives the pool one worker per hardware thread over ten minutes of
// audio; "one core" one worker over two minutes (its ten-minute time is extrapolated, since the
// chunks are independent). Beside each, the runtime's single-precision product roofline measured
// in the same run: one single-threaded [188 x 1024] x [1024 x 4096] product per worker at once,
// weights cycled through copies larger than the caches. "vs_roofline" is the pipeline's time
// over what the encoder's matrix products alone would cost at that roofline (target: at most 1.5;
// ten minutes in under 7.5 s on 16 cores).

#include "Platform/ModelRuntime/Kernels.hpp"
#include "Platform/ModelRuntime/ThreadPool.hpp"
#include "Sonwright/ASR/AsrManager.hpp"
#include "Sonwright/ASR/AsrModels.hpp"

#include "Sonwright/support/TinyTransducer.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>

namespace {

using namespace sonwright;
using quillmere::runtime::Compute;
using quillmere::runtime::ComputeUnits;

constexpr std::int64_t kSampleRate = 16000;

// The full-size set on disk, written once for the program and removed at its end.
struct FullSizeSet {
    std::filesystem::path root;
    AsrModels models;

    FullSizeSet() {
        root = std::filesystem::temp_directory_path() / ("quillmere-asr-bench-" + std::to_string(::getpid()));
        const auto folder = root / "parakeet-tdt-0.6b-v3";
        auto spec = testing::TinyTransducerSpec::fullSize();  // float32: used in place from the mapped file
        spec.jointFolders = {{"JointDecisionv3.mlmodelc", 64}};
        testing::writeTinyTransducer(folder, spec);
        quillmere::runtime::ModelConfiguration single;
        single.computeUnits = ComputeUnits::cpuOnly;
        models =
            AsrModels::load(folder, single, AsrModelVersion::v3, ParakeetEncoderPrecision::int8, ComputeUnits::cpuOnly);
    }
    ~FullSizeSet() {
        std::error_code error;
        std::filesystem::remove_all(root, error);
    }
};

const FullSizeSet& fullSizeSet() {
    static const FullSizeSet set;
    return set;
}

// Speech-like audio: a few drifting tones over low noise, with pauses every few seconds.
std::vector<float> audio(double seconds) {
    std::vector<float> samples(static_cast<std::size_t>(seconds * kSampleRate));
    std::uint64_t state = 12345;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        const float noise = static_cast<float>(static_cast<std::int64_t>(state >> 40) - (1 << 23)) / (1 << 23);
        const double t = static_cast<double>(i) / kSampleRate;
        const bool pause = std::fmod(t, 4.0) > 3.4;
        const double voice = std::sin(t * (900 + 300 * std::sin(t))) + 0.5 * std::sin(t * 2300);
        samples[i] = static_cast<float>((pause ? 0.0 : 0.2 * voice) + 0.003 * noise);
    }
    return samples;
}

// Matrix-product operations of the encoder over one window of 188 frames (multiply-adds as 2):
// the two feed-forward modules, the four attention projections and the convolution module's two
// pointwise products of each layer. Attention scores, the depthwise convolution and the
// subsampling add a few percent more; they are left out, which flatters "vs_roofline" slightly.
double encoderProductFlops(double frames) {
    const double d = 1024, ff = 4096, layers = 24;
    const double perLayer =
        2 * (2 * 2 * frames * d * ff) + 4 * 2 * frames * d * d + 2 * frames * d * 2 * d + 2 * frames * d * d;
    return layers * perLayer;
}

// Products per second with `workers` single-threaded products running at once.
double roofline(int workers) {
    static std::mutex mutex;
    static std::map<int, double> measured;
    std::lock_guard lock(mutex);
    if (auto it = measured.find(workers); it != measured.end()) return it->second;
    const std::int64_t M = 188, K = 1024, N = 4096, copies = 4, rounds = 3 * copies;
    std::vector<std::vector<float>> x(static_cast<std::size_t>(workers)), y(static_cast<std::size_t>(workers)),
        w(static_cast<std::size_t>(workers));
    for (int i = 0; i < workers; ++i) {
        x[static_cast<std::size_t>(i)].assign(static_cast<std::size_t>(M * K), 0.5f);
        y[static_cast<std::size_t>(i)].assign(static_cast<std::size_t>(M * N), 0.0f);
        w[static_cast<std::size_t>(i)].assign(static_cast<std::size_t>(copies * N * K), 0.01f);
    }
    const auto start = std::chrono::steady_clock::now();
    quillmere::runtime::ThreadPool::shared().parallelFor(workers, workers, 1, [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t i = b; i < e; ++i) {
            const auto k = static_cast<std::size_t>(i);
            for (std::int64_t r = 0; r < rounds; ++r) {
                quillmere::runtime::kernels::linear(Compute::singleThread(), M, N, K, x[k].data(), K,
                                                    w[k].data() + (r % copies) * N * K, nullptr, y[k].data(), N);
            }
        }
    });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    measured[workers] = 2.0 * M * N * K * rounds * workers / seconds;
    return measured[workers];
}

void BM_AsrPipeline(benchmark::State& state) {
    const int workers = state.range(0) == 0 ? quillmere::runtime::hardwareThreads() : static_cast<int>(state.range(0));
    const double seconds = static_cast<double>(state.range(1));
    const auto& set = fullSizeSet();
    const auto samples = audio(seconds);
    auto manager = AsrManager::create(
        ASRConfig({.parallelChunkConcurrency = workers, .seamGapRepair = state.range(2) != 0}), set.models);
    double elapsed = 0;
    std::size_t tokens = 0;
    for (auto _ : state) {
        TdtDecoderState decoderState(2);
        const auto start = std::chrono::steady_clock::now();
        const auto result = manager->transcribe(samples, decoderState);
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        tokens = result.tokenTimings ? result.tokenTimings->size() : 0;
        state.SetIterationTime(elapsed);
    }
    // Chunks of 186 frames with 2 s of overlap, as the plan lays them.
    const double windows = std::ceil((seconds - 2.0) / (14.96 - 2.0));
    const double flops = encoderProductFlops(188) * windows;
    const double peak = roofline(workers);
    state.counters["workers"] = workers;
    state.counters["audio_s"] = seconds;
    state.counters["tokens"] = static_cast<double>(tokens);
    state.counters["realtime_x"] = seconds / elapsed;
    state.counters["s_per_10min"] = elapsed * 600.0 / seconds;
    state.counters["encoder_GFLOPS"] = flops / elapsed * 1e-9;
    state.counters["roofline_GFLOPS"] = peak * 1e-9;
    state.counters["vs_roofline"] = elapsed / (flops / peak);
}

BENCHMARK(BM_AsrPipeline)
    ->Args({0, 600, 0})
    ->Args({1, 120, 0})
    ->Args({0, 600, 1})
    ->ArgNames({"workers(0=all)", "audio_s", "seam_repair"})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
