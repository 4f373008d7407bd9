#include "Sonwright/Networks/SileroVad.hpp"
#include "Sonwright/VAD/VadManager.hpp"

#include "Platform/ModelRuntime/ArchitectureRegistry.hpp"
#include "onnx-to-model/SileroVadConverter.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <unistd.h>

using namespace sonwright;
namespace fs = std::filesystem;

namespace {

// The real Silero weights, converted once into a temporary folder.
std::shared_ptr<const quillmere::runtime::Model> sileroModel() {
    static const auto model = [] {
        const fs::path folder = fs::temp_directory_path() / ("quillmere-vad-bench-" + std::to_string(getpid())) /
                                "silero-vad-unified-256ms-v6.2.1.mlmodelc";
        quillmere::onnx::convertSileroVad(SILERO_VAD_ONNX, folder);
        registerSileroVadArchitecture(quillmere::runtime::ArchitectureRegistry::shared());
        auto loaded = quillmere::runtime::Model::load(folder, {quillmere::runtime::ComputeUnits::cpuOnly});
        fs::remove_all(folder.parent_path());
        return loaded;
    }();
    return model;
}

// One minute of noisy tones through the detector, chunk by chunk with the state carried, on one
// thread. "realtime_x" is audio seconds per second of processing.
void BM_VoiceActivityOneMinuteOneCore(benchmark::State& state) {
    VadManager manager(VadConfig{}, sileroModel());
    std::mt19937 random(3);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> audio(16000 * 60);
    for (std::size_t i = 0; i < audio.size(); ++i) {
        audio[i] = 0.2f * std::sin(0.05f * static_cast<float>(i % 20000)) + noise(random);
    }
    for (auto _ : state) {
        auto results = manager.processAudioSamples(audio);
        benchmark::DoNotOptimize(results.data());
    }
    state.counters["realtime_x"] =
        benchmark::Counter(60.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VoiceActivityOneMinuteOneCore)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
