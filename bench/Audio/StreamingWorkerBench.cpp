// The streaming recognition worker's own cost: one hour of two-channel audio fed through two
// workers (microphone and system) in 100 ms pieces from one thread, each decoding inline, with a
// decoder and a voice-activity detector that cost next to nothing.
//
//   quillmere_audio_streaming_worker_bench
//
// The decoder hears a word on every fourth frame whose sample value hashes so, wherever that frame
// falls in a window, and nothing in pauses, so overlapping windows agree as a real decoder's do and
// the merger has its usual work; the detector calls a 256 ms chunk speech when its RMS is above
// -40 dB. The audio is speech-like: drifting tones with 0.6 s pauses every 4 s and 3 s of silence
// every 30 s (a minute of it, repeated).
//
// WindowPasses: feeding, voice activity, window passes, merges, seam repair, endpoint passes and
// finalize. WithPreviews: the same with one preview (utterances with their frontier) per channel
// after every second of audio, over the live transcript's window, as the live refresh asks. Counter realtime_x: seconds
// of the hour per second of wall time (the target for WindowPasses is at least 500).

#include "Audio/Streaming/StreamingAsrWorker.hpp"
#include "Audio/Streaming/StreamingDecoder.hpp"
#include "Audio/Streaming/VoiceActivitySource.hpp"
#include "Audio/StreamingAsrConstants.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using quillmere::SharedVocabulary;
using quillmere::StreamingAsrWorker;
using quillmere::StreamingDecoder;
using quillmere::StreamingToken;
using quillmere::VoiceActivitySource;

constexpr std::int64_t kRate = 16000;
constexpr std::int64_t kFrame = 1280;
constexpr std::int64_t kWords = 200;
constexpr std::int64_t kPeriod = 13;  // "." after every 13th word id

std::uint32_t hashOf(float sample) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &sample, sizeof bits);
    bits ^= bits >> 16;
    bits *= 0x7feb352dU;
    bits ^= bits >> 15;
    bits *= 0x846ca68bU;
    return bits ^ (bits >> 16);
}

class HashingDecoder final : public StreamingDecoder {
public:
    std::int64_t prepareAudio(std::span<const float> samples) override {
        prepared_.assign(samples.begin(), samples.end());
        return static_cast<std::int64_t>(samples.size());
    }
    std::vector<StreamingToken> transcribePrepared(std::int64_t sampleCount, std::int64_t decodeStartFrame, bool,
                                                   std::optional<std::int64_t>,
                                                   const std::vector<std::int64_t>&) override {
        std::vector<StreamingToken> tokens;
        for (std::int64_t f = decodeStartFrame; (f + 1) * kFrame <= sampleCount; ++f) {
            const float sample = prepared_[static_cast<std::size_t>(f * kFrame + kFrame / 2)];
            if (std::fabs(sample) < 0.02F) continue;
            const std::uint32_t h = hashOf(sample);
            if (h % 4 != 0) continue;
            const auto id = static_cast<std::int64_t>(1 + (h / 4) % kWords);
            tokens.push_back({id, f, 0.9F, std::nullopt});
            if (id % kPeriod == 0) tokens.push_back({kWords + 1, f, 0.9F, std::nullopt});
        }
        return tokens;
    }
    float lastBlankRatio() const override { return 0.7F; }
    std::vector<BlankRun> lastBlankRuns() const override { return {}; }
    std::vector<BlankProbe> lastBlankProbes() const override { return {}; }
    std::vector<StreamingToken> lastColdRecovered() const override { return {}; }
    std::vector<quillmere::DigitRunVerbalizer::Evidence> lastDigitRunEvidence() const override { return {}; }
    std::vector<quillmere::DigitRunVerbalizer::JudgedSpan> lastDigitRunsJudged() const override { return {}; }
    void setShadowSkip(std::vector<quillmere::DigitRunVerbalizer::JudgedSpan>) override {}
    void restoreCachedPassState(float, std::vector<BlankRun>,
                                std::vector<quillmere::DigitRunVerbalizer::Evidence>) override {}

private:
    std::vector<float> prepared_;
};

class LevelVad final : public VoiceActivitySource {
public:
    sonwright::VadStreamResult processStreamingChunk(std::span<const float> chunk,
                                                     const sonwright::VadStreamState& state) override {
        double squares = 0;
        for (const float x : chunk) squares += static_cast<double>(x) * x;
        const double rms = std::sqrt(squares / static_cast<double>(std::max<std::size_t>(1, chunk.size())));
        sonwright::VadStreamResult result;
        result.state = state;
        result.state.processedSamples += static_cast<std::int64_t>(chunk.size());
        result.probability = rms > 0.01 ? 0.9F : 0.05F;
        result.state.triggered = result.probability >= 0.5F;
        return result;
    }
};

std::shared_ptr<const SharedVocabulary> vocabulary() {
    sonwright::Vocabulary pieces;
    for (std::int64_t id = 1; id <= kWords; ++id) pieces[id] = "\xE2\x96\x81w" + std::to_string(id);
    pieces[kWords + 1] = ".";
    return std::make_shared<const SharedVocabulary>(std::move(pieces));
}

// A minute of speech-like audio; `seed` tells the channels apart.
std::vector<float> minute(double seed) {
    std::vector<float> samples(static_cast<std::size_t>(60 * kRate));
    std::uint64_t state = 12345 + static_cast<std::uint64_t>(seed * 1000);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        const float noise = static_cast<float>(static_cast<std::int64_t>(state >> 40) - (1 << 23)) / (1 << 23);
        const double t = static_cast<double>(i) / kRate;
        const bool pause = std::fmod(t, 4.0) > 3.4 || std::fmod(t, 30.0) > 27.0;
        const double voice = std::sin(t * (900 + 300 * std::sin(t + seed))) + 0.5 * std::sin(t * 2300);
        samples[i] = static_cast<float>((pause ? 0.0 : 0.2 * voice) + 0.003 * noise);
    }
    return samples;
}

std::shared_ptr<StreamingAsrWorker> worker(sonwright::AudioSource source) {
    StreamingAsrWorker::Parts parts;
    parts.decoder = std::make_unique<HashingDecoder>();
    parts.vocabulary = vocabulary();
    parts.source = source;
    parts.vad = std::make_shared<LevelVad>();
    return StreamingAsrWorker::make(std::move(parts));
}

void runHour(benchmark::State& state, bool previews) {
    const std::vector<float> audio[2] = {minute(0), minute(1)};
    constexpr std::int64_t kPiece = kRate / 10;
    constexpr std::int64_t kSeconds = 3600;
    double seconds = 0;
    std::size_t tokens = 0;
    for (auto _ : state) {
        auto mic = worker(sonwright::AudioSource::microphone);
        auto system = worker(sonwright::AudioSource::system);
        StreamingAsrWorker* workers[2] = {mic.get(), system.get()};
        const auto start = std::chrono::steady_clock::now();
        std::int64_t position = 0;
        for (std::int64_t piece = 0; piece < kSeconds * 10; ++piece) {
            for (int channel = 0; channel < 2; ++channel) {
                const auto& loop = audio[channel];
                const auto at = static_cast<std::size_t>(position % static_cast<std::int64_t>(loop.size()));
                workers[channel]->feedAudio(std::span<const float>(loop).subspan(at, kPiece), {});
                if (previews && piece % 10 == 9)
                    benchmark::DoNotOptimize(workers[channel]->previewUtterancesWithFrontier(
                        true, quillmere::StreamingAsrConstants::liveTranscriptWindowSeconds(),
                        StreamingAsrWorker::PreviewCaller::refresh));
            }
            position += kPiece;
        }
        tokens = 0;
        for (auto* w : workers) tokens += w->finalize(false).tokens.size();
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
    }
    state.counters["realtime_x"] = static_cast<double>(kSeconds) / seconds;
    state.counters["tokens"] = static_cast<double>(tokens);
}

void BM_WindowPasses(benchmark::State& state) { runHour(state, false); }
void BM_WithPreviews(benchmark::State& state) { runHour(state, true); }

}  // namespace

BENCHMARK(BM_WindowPasses)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_WithPreviews)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
