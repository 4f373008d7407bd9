#include "Audio/FakeAudioHardware.hpp"
#include "Audio/FakeInputEngine.hpp"
#include "Audio/FakeProcessTap.hpp"
#include "Audio/MicCaptureEngine.hpp"
#include "Audio/SystemAudioCapture.hpp"
#include "Platform/Media/AudioFileWriter.hpp"
#include "Platform/Media/Resampler.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <unistd.h>

using namespace quillmere;

namespace {

constexpr double minute = 60.0;

// One minute of speech-band audio at `rate`, interleaved: two tones, one per channel.
std::vector<float> minuteOf(double rate, std::uint32_t channels) {
    const auto frames = static_cast<std::size_t>(rate * minute);
    std::vector<float> samples(frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        for (std::uint32_t c = 0; c < channels; ++c) {
            samples[i * channels + c] =
                static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * (220.0 + 900.0 * c) * t));
        }
    }
    return samples;
}

std::filesystem::path scratchWav(const char* name) {
    return std::filesystem::temp_directory_path() /
           (std::string("quillmere-bench-") + name + "-" + std::to_string(::getpid()) + ".wav");
}

// Microphone: tap blocks of 1,024 frames through conversion to 16 kHz mono, the non-finite
// guard and level measurement, then into the channel's WAV file.
void BM_MicrophoneChannel(benchmark::State& state) {
    const double rate = static_cast<double>(state.range(0));
    const auto channels = static_cast<std::uint32_t>(state.range(1));
    const auto audio = minuteOf(rate, channels);
    const auto path = scratchWav("mic");
    for (auto _ : state) {
        auto node = std::make_shared<testing::FakeInputEngine::State>();
        node->format = {rate, channels};
        MicCaptureEngine engine("Bench", false, std::make_unique<testing::FakeInputEngine>(node),
                                std::make_shared<testing::FakeAudioHardware>());
        media::AudioFileWriter wav(path, 16000, 1, media::AudioFileFormat::wavFloat32);
        engine.start(std::nullopt, [&](std::shared_ptr<sonwright::PcmBuffer> buffer, double) {
            wav.write(buffer->channelData(0), buffer->frameLength());
        });
        const std::size_t block = 1024 * channels;
        for (std::size_t at = 0; at + block <= audio.size(); at += block) {
            node->deliver(std::vector<float>(audio.begin() + static_cast<std::ptrdiff_t>(at),
                                             audio.begin() + static_cast<std::ptrdiff_t>(at + block)),
                          channels, rate);
        }
        engine.stop();
        wav.close();
    }
    std::filesystem::remove(path);
    state.counters["realTimeFactor"] =
        benchmark::Counter(minute * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MicrophoneChannel)->Args({48000, 2})->Args({16000, 1})->Unit(benchmark::kMillisecond);

// System audio: the tap's 10 ms blocks through the buffer-list conversion and the guard, then,
// as the meeting worker does, to 16 kHz mono and into the channel's WAV file.
void BM_SystemChannel(benchmark::State& state) {
    const double rate = 48000;
    const std::uint32_t channels = 2;
    const auto audio = minuteOf(rate, channels);
    const auto path = scratchWav("system");
    for (auto _ : state) {
        auto tap = std::make_shared<testing::FakeProcessTap>();
        tap->format = audio::StreamDescription::float32(rate, channels);
        SystemAudioCapture capture(SystemAudioCapture::Configuration{16000, 1}, tap,
                                   std::make_shared<testing::FakeAudioHardware>());
        media::AudioFileWriter wav(path, 16000, 1, media::AudioFileFormat::wavFloat32);
        media::Resampler resampler(rate, 16000, 1, media::Resampler::Quality::high);
        std::vector<float> mono, converted;
        capture.start([&](std::shared_ptr<sonwright::PcmBuffer> buffer, double) {
            const std::size_t frames = buffer->frameLength();
            mono.resize(frames);
            const float* samples = buffer->channelData(0);
            for (std::size_t i = 0; i < frames; ++i) mono[i] = 0.5f * (samples[2 * i] + samples[2 * i + 1]);
            converted.clear();
            resampler.process(mono.data(), frames, converted);
            wav.write(converted.data(), converted.size());
        });
        const std::size_t block = 480 * channels;
        for (std::size_t at = 0; at + block <= audio.size(); at += block) {
            audio::AudioBufferListView list;
            list.buffers.push_back({channels, static_cast<std::uint32_t>(block * 4), audio.data() + at});
            tap->deliver(list);
        }
        capture.stop();
        wav.close();
    }
    std::filesystem::remove(path);
    state.counters["realTimeFactor"] =
        benchmark::Counter(minute * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SystemChannel)->Unit(benchmark::kMillisecond);

}  // namespace
