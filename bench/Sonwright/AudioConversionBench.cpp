#include "Sonwright/Shared/AudioConverter.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>

using namespace sonwright;

namespace {

// One minute of 48 kHz stereo speech-band audio (two tones) in the capture layout.
PcmBuffer minuteOfStereo() {
    const std::size_t frames = 48000 * 60;
    PcmBuffer buffer(AudioFormat::standard(48000, 2), frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        buffer.sample(0, i) = 0.4f * static_cast<float>(std::sin(2 * std::numbers::pi * 220 * t));
        buffer.sample(1, i) = 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 1375 * t));
    }
    buffer.setFrameLength(frames);
    return buffer;
}

// One hour of 48 kHz stereo to 16 kHz mono, fed as sixty one-minute buffers.
void BM_ConvertOneHour48kStereoTo16kMono(benchmark::State& state) {
    const PcmBuffer minute = minuteOfStereo();
    AudioConverter converter;
    std::size_t produced = 0;
    for (auto _ : state) {
        produced = 0;
        for (int m = 0; m < 60; ++m) {
            auto out = converter.resampleBuffer(minute);
            produced += out.size();
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.counters["outputSamples"] = static_cast<double>(produced);
    state.counters["audioSecondsPerSecond"] =
        benchmark::Counter(3600.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ConvertOneHour48kStereoTo16kMono)->Unit(benchmark::kMillisecond)->Iterations(2);

// One minute of 48 kHz mono samples resampled as an array.
void BM_ResampleMinuteOfMono(benchmark::State& state) {
    std::vector<float> samples(48000 * 60);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 440 * static_cast<double>(i) / 48000));
    }
    AudioConverter converter;
    for (auto _ : state) {
        auto out = converter.resample(samples, 48000);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_ResampleMinuteOfMono)->Unit(benchmark::kMillisecond);

}  // namespace
