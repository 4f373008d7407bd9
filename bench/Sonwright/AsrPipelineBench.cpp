// The recognizer over the full-size transducer set (encoder: 24 layers, width 1024, 8 heads,
// feed-forward 4096, kernel 9, 128 mel bins; a 640-wide two-layer prediction network and the
// joint over 8192 tokens): random float16 weights written to a temporary model folder per
// encoder precision (its "weight_precision" key: float32 or int8) and loaded through the model
// set on every core, on recorded-like audio.
//
//   sonwright_asr_bench --benchmark_filter=AsrPipeline
//
// BM_AsrPipeline: ten minutes through the chunked pipeline with a pool of `workers` recognizers
// (0: one per hardware thread), each window on its share of the cores. After each run, in the
// same repetition, the aggregate product roofline: one single-threaded [188 x 1024] x
// [1024 x 4096] product per hardware thread at once, weights prepared in the same precision
// (and in float32, for the int8 runs) and cycled through copies larger than the caches.
// "vs_roofline" is the encoder's weight-product GFLOP/s over that roofline (target: at least
// 0.75); the figure leaves out the attention scores, convolutions, front end and decoder, so it
// is conservative.
//
// BM_LiveWindows: two channels each decoding a 15 s window (front end, encoder and decoder) at
// once, as live recognition does every 9.4 s, on the models' own budget (every core). "share"
// is the process's CPU time for the pair over 9.4 s of the whole machine (target: under 0.10);
// "latency_ms" the time until both are decoded.

#include "Core/Task.hpp"
#include "Platform/ModelRuntime/ThreadPool.hpp"
#include "Sonwright/ASR/AsrManager.hpp"
#include "Sonwright/ASR/AsrModels.hpp"

#include "Sonwright/support/TinyTransducer.hpp"

#include "ProductRoofline.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include <unistd.h>

namespace {

using namespace sonwright;
using quillmere::runtime::DataType;
using quillmere::runtime::WeightPrecision;

constexpr std::int64_t kSampleRate = 16000;

WeightPrecision precisionOf(std::int64_t arg) { return arg == 2 ? WeightPrecision::int8 : WeightPrecision::float32; }

std::filesystem::path benchRoot() {
    return std::filesystem::temp_directory_path() / ("quillmere-asr-bench-" + std::to_string(::getpid()));
}

// The full-size set of one encoder precision on disk, written on first use; every folder is
// removed at the program's end.
struct FullSizeSets {
    std::mutex mutex;
    std::map<WeightPrecision, AsrModels> sets;

    ~FullSizeSets() {
        std::error_code error;
        std::filesystem::remove_all(benchRoot(), error);
    }

    const AsrModels& models(WeightPrecision precision) {
        std::lock_guard lock(mutex);
        if (auto it = sets.find(precision); it != sets.end()) return it->second;
        const auto folder =
            benchRoot() / std::string(quillmere::runtime::weightPrecisionName(precision)) / "parakeet-tdt-0.6b-v3";
        auto spec = testing::TinyTransducerSpec::fullSize();
        spec.weightType = DataType::float16;
        spec.encoderPrecision = precision;
        spec.jointFolders = {{"JointDecisionv3.mlmodelc", 64}};
        testing::writeTinyTransducer(folder, spec);
        quillmere::runtime::ModelConfiguration everyCore;
        everyCore.computeUnits = quillmere::runtime::ComputeUnits::all;
        auto models = AsrModels::load(folder, everyCore, AsrModelVersion::v3, ParakeetEncoderPrecision::int8,
                                      quillmere::runtime::ComputeUnits::all);
        return sets.emplace(precision, std::move(models)).first->second;
    }
};

FullSizeSets& fullSizeSets() {
    static FullSizeSets sets;
    return sets;
}

// Speech-like audio: a few drifting tones over low noise, with pauses every few seconds.
std::vector<float> audio(double seconds, double offset = 0) {
    std::vector<float> samples(static_cast<std::size_t>(seconds * kSampleRate));
    std::uint64_t state = 12345;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        const float noise = static_cast<float>(static_cast<std::int64_t>(state >> 40) - (1 << 23)) / (1 << 23);
        const double t = offset + static_cast<double>(i) / kSampleRate;
        const bool pause = std::fmod(t, 4.0) > 3.4;
        const double voice = std::sin(t * (900 + 300 * std::sin(t))) + 0.5 * std::sin(t * 2300);
        samples[i] = static_cast<float>((pause ? 0.0 : 0.2 * voice) + 0.003 * noise);
    }
    return samples;
}

// Arguments: precision (0 float32, 2 int8), workers (0: one per hardware thread), seam repair.
void BM_AsrPipeline(benchmark::State& state) {
    const auto precision = precisionOf(state.range(0));
    const int cores = quillmere::runtime::hardwareThreads();
    const int workers = state.range(1) == 0 ? cores : static_cast<int>(state.range(1));
    const double seconds = 600;
    const auto& models = fullSizeSets().models(precision);
    const auto samples = audio(seconds);
    auto manager = AsrManager::create(
        ASRConfig({.parallelChunkConcurrency = workers, .seamGapRepair = state.range(2) != 0}), models);
    double elapsed = 0, peak = 0, peakFloat32 = 0;
    std::size_t tokens = 0;
    for (auto _ : state) {
        TdtDecoderState decoderState(2);
        const auto start = std::chrono::steady_clock::now();
        const auto result = manager->transcribe(samples, decoderState);
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        tokens = result.tokenTimings ? result.tokenTimings->size() : 0;
        state.SetIterationTime(elapsed);
        peak = bench::productRoofline(precision, quillmere::runtime::hardwareThreads(), 1);
        peakFloat32 = precision == WeightPrecision::float32
                          ? peak
                          : bench::productRoofline(WeightPrecision::float32, quillmere::runtime::hardwareThreads(), 1);
    }
    // Windows of 15 s (1501 mel frames) with 2 s of overlap, as the plan lays them.
    const double windows = std::ceil((seconds - 2.0) / (14.96 - 2.0));
    const double flops =
        bench::windowProductFlops(testing::TinyTransducerSpec::fullSize().encoderConfig(), 1501) * windows;
    state.SetLabel(std::string(quillmere::runtime::weightPrecisionName(precision)));
    state.counters["workers"] = workers;
    state.counters["tokens"] = static_cast<double>(tokens);
    state.counters["realtime_x"] = seconds / elapsed;
    state.counters["s_per_10min"] = elapsed * 600.0 / seconds;
    state.counters["encoder_GFLOPS"] = flops / elapsed * 1e-9;
    state.counters["roofline_GFLOPS"] = peak * 1e-9;
    state.counters["vs_roofline"] = flops / elapsed / peak;
    state.counters["vs_f32_roofline"] = flops / elapsed / peakFloat32;
}

void BM_LiveWindows(benchmark::State& state) {
    const auto precision = precisionOf(state.range(0));
    const auto& models = fullSizeSets().models(precision);
    const std::vector<std::vector<float>> channels = {audio(15.0, 0.0), audio(15.0, 7.3)};
    std::vector<std::shared_ptr<AsrManager>> managers;
    for (std::size_t i = 0; i < channels.size(); ++i) managers.push_back(AsrManager::create({}, models));
    auto decodeBoth = [&] {
        std::vector<quillmere::Task<std::size_t>> tasks;
        for (std::size_t i = 0; i < channels.size(); ++i) {
            tasks.push_back(quillmere::Task<std::size_t>::run([&, i] {
                TdtDecoderState decoderState(2);
                const auto result = managers[i]->transcribe(channels[i], decoderState);
                return result.tokenTimings ? result.tokenTimings->size() : std::size_t{0};
            }));
        }
        std::size_t tokens = 0;
        for (auto& task : tasks) tokens += task.get();
        return tokens;
    };
    decodeBoth();  // contexts and primitives made
    double elapsed = 0, cpu = 0;
    std::size_t tokens = 0;
    for (auto _ : state) {
        const double cpuStart = bench::processCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        tokens = decodeBoth();
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpu = bench::processCpuSeconds() - cpuStart;
        state.SetIterationTime(elapsed);
    }
    state.SetLabel(std::string(quillmere::runtime::weightPrecisionName(precision)));
    state.counters["tokens"] = static_cast<double>(tokens);
    state.counters["latency_ms"] = elapsed * 1e3;
    state.counters["cpu_s"] = cpu;
    state.counters["share"] = cpu / (9.4 * quillmere::runtime::hardwareThreads());
}

void minimum(benchmark::internal::Benchmark* b) {
    b->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
}

BENCHMARK(BM_AsrPipeline)
    ->Args({0, 0, 0})
    ->Args({2, 0, 0})
    ->Args({0, 4, 0})
    ->Args({2, 4, 0})
    ->Args({2, 0, 1})
    ->ArgNames({"precision", "workers", "seam_repair"})
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->Unit(benchmark::kSecond)
    ->Apply(minimum);
BENCHMARK(BM_LiveWindows)
    ->Arg(0)
    ->Arg(2)
    ->ArgName("precision")
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->Unit(benchmark::kMillisecond)
    ->Apply(minimum);

}  // namespace
