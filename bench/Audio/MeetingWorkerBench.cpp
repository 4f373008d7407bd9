// A ten-minute two-channel meeting in replay mode through the meeting worker base, with one
// streaming recognition worker per channel behind the base's per-buffer hooks.
//
//   quillmere_audio_meeting_worker_bench
//
// Parts: the echo canceller with a random-weight network of the shipped shape (network and
// front-end, one inference thread), the real voice-activity network (Silero, converted from
// /work/shared/models), and a random-weight full-size FastConformer encoder (24 layers, width
// 1024) with the full-size prediction network and joint, on a budget of `threads` per channel. Both
// channels are fed in 10 ms buffers, as the audio server delivers them: the far side speech-like,
// the microphone its own speech plus a delayed, quieter echo of the far side. The feeder keeps at
// most eight seconds of audio waiting per channel (a live source runs at its own pace and never
// further ahead), so the streams shed nothing unless a consumer stalls for twenty seconds.
//
// Counters: realtime_x (meeting seconds per second of wall time), machine_pct_live (CPU time as a
// share of the whole machine when the meeting runs at its live pace: CPU seconds / meeting seconds
// / cores; target under 10), peak_rss_mb, the shed buffers per channel (target 0), tokens.

#include "Audio/BaseMeetingWorker.hpp"
#include "Audio/LocalVQE/GraphModelWriter.hpp"
#include "Audio/Streaming/Accelerate/AccelerateTdtDecoder.hpp"
#include "Audio/Streaming/SharedVocabulary.hpp"
#include "Audio/Streaming/StreamingAsrWorker.hpp"
#include "Audio/Streaming/StreamingDecoder.hpp"
#include "Audio/Streaming/VoiceActivitySource.hpp"
#include "Platform/ModelRuntime/ArchitectureRegistry.hpp"
#include "Platform/ModelRuntime/Model.hpp"
#include "Sonwright/Networks/SileroVad.hpp"
#include "Sonwright/VAD/VadManager.hpp"
#include "Sonwright/support/TinyTransducer.hpp"
#include "onnx-to-model/SileroVadConverter.hpp"

#include "BenchSupport.hpp"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>

using quillmere::bench::TemporaryFolder;

namespace {

namespace fs = std::filesystem;
using namespace quillmere;

constexpr std::int64_t kRate = 16000;
constexpr std::int64_t kMeetingSeconds = 600;
constexpr std::size_t kBuffer = 160;  // 10 ms
constexpr double kMaxBacklogSeconds = 8.0;

// Speech-like audio: drifting tones with pauses, over low noise; `seed` tells the sides apart.
std::vector<float> speechLike(std::size_t frames, double seed) {
    std::vector<float> samples(frames);
    std::uint64_t state = 12345 + static_cast<std::uint64_t>(seed * 1000);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        const float noise = static_cast<float>(static_cast<std::int64_t>(state >> 40) - (1 << 23)) / (1 << 23);
        const double t = static_cast<double>(i) / kRate + seed * 2;
        const bool pause = std::fmod(t, 4.0) > 3.4 || std::fmod(t, 30.0) > 24.0;
        const double voice = std::sin(t * (900 + 300 * std::sin(t + seed))) + 0.5 * std::sin(t * 2300);
        samples[i] = static_cast<float>((pause ? 0.0 : 0.2 * voice) + 0.003 * noise);
    }
    return samples;
}

std::shared_ptr<const runtime::Model> sileroModel(const fs::path& folder) {
    const auto modelFolder = folder / "silero-vad-unified-256ms-v6.2.1.mlmodelc";
    onnx::convertSileroVad(SILERO_VAD_ONNX, modelFolder);
    sonwright::registerSileroVadArchitecture(runtime::ArchitectureRegistry::shared());
    return runtime::Model::load(modelFolder, {runtime::ComputeUnits::cpuOnly});
}

// The base worker with a recognizer per channel behind its hooks, as the live worker has.
class RecognizingWorker final : public BaseMeetingWorker {
public:
    using BaseMeetingWorker::BaseMeetingWorker;
    std::shared_ptr<StreamingAsrWorker> micAsr, systemAsr;

    void onMicrophoneAudioBuffer(const PcmBufferRef& buffer) override {
        writeMicBufferToFile(buffer);
        micAsr->feedAudio(std::span<const float>(buffer->channelData(0), buffer->frameLength()), {});
    }
    void onSystemAudioBuffer(const PcmBufferRef& buffer) override {
        writeSystemBufferToFile(buffer);
        systemAsr->feedAudio(std::span<const float>(buffer->channelData(0), buffer->frameLength()), {});
    }
};

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double peakRssMegabytes() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_TenMinuteMeeting(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    TemporaryFolder folder("quillmere-meeting-worker-bench");
    sonwright::testing::writeTinyTransducer(folder.path / "asr", sonwright::testing::TinyTransducerSpec::fullSize());
    localvqe::GraphModelShape echoShape;  // the shipped size
    echoShape.frontEnd = true;
    localvqe::writeGraphModel(echoShape, localvqe::randomTensorFill(7), folder.path / "echo.gguf");
    ::setenv("LOCALVQE_ALLOW_UNHASHED", "1", 1);
    ::setenv("QUILLMERE_LOCALVQE_MODEL_PATH", (folder.path / "echo.gguf").c_str(), 1);
    const auto vadModel = sileroModel(folder.path);
    const auto vocabulary = std::make_shared<const SharedVocabulary>(bench::numberedWordPieces());

    const auto frames = static_cast<std::size_t>(kMeetingSeconds * kRate);
    const auto far = speechLike(frames, 0);
    auto mic = speechLike(frames, 1);
    // A room: the far side comes back 60 ms later at a quarter of its level.
    for (std::size_t i = 960; i < frames; ++i) mic[i] = 0.6f * mic[i] + 0.25f * far[i - 960];

    std::int64_t micShed = 0, systemShed = 0;
    std::size_t tokens = 0;
    double wall = 0, cpu = 0;
    for (auto _ : state) {
        AccelerateTdtDecoder::resetProcessStateForTesting();
        // One set of models, shared by the two channels' decoders as the models manager shares it.
        runtime::ModelConfiguration configuration;
        configuration.threads = threads;
        sonwright::AsrModels models;
        models.encoder = runtime::Model::load(folder.path / "asr" / "Encoder.mlmodelc", configuration);
        models.vocabulary = bench::numberedWordPieces();
        const auto makeAsr = [&](sonwright::AudioSource source) {
            StreamingAsrWorker::Parts parts;
            parts.decoder = StreamingDecoder::over(std::make_unique<AccelerateTdtDecoder>(models, folder.path / "asr"));
            parts.vocabulary = vocabulary;
            parts.source = source;
            parts.vad =
                VoiceActivitySource::of(std::make_shared<sonwright::VadManager>(sonwright::VadConfig{}, vadModel));
            return StreamingAsrWorker::make(std::move(parts));
        };
        BaseMeetingWorker::Dependencies dependencies;
        dependencies.signal = [](const std::string&, const TelemetryService::Properties&) {};
        auto worker =
            std::make_shared<RecognizingWorker>("BenchWorker", "app.quillmere.benchworker", true, dependencies);
        worker->micAsr = makeAsr(sonwright::AudioSource::microphone);
        worker->systemAsr = makeAsr(sonwright::AudioSource::system);

        const double cpuStart = cpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        worker->startRecordingInfrastructure();
        for (std::size_t at = 0; at + kBuffer <= frames; at += kBuffer) {
            worker->feedExternalSystemSamples(std::vector<float>(far.begin() + at, far.begin() + at + kBuffer));
            worker->feedExternalMicSamples(std::vector<float>(mic.begin() + at, mic.begin() + at + kBuffer));
            if ((at / kBuffer) % 10 != 9) continue;
            // A live source is never further ahead of its consumer than it has been capturing:
            // what waits on the worker queue counts as well as what waits in the streams.
            const double fed = static_cast<double>(at + kBuffer) / kRate;
            for (;;) {
                const auto flow = worker->captureFlowSnapshot();
                const double micWaiting = fed - flow.micConsumedSeconds - flow.micShedSeconds;
                const double systemWaiting = fed - flow.systemConsumedSeconds - flow.systemShedSeconds;
                if (micWaiting <= kMaxBacklogSeconds && systemWaiting <= kMaxBacklogSeconds) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        worker->stopPathDrain("stop()", std::nullopt);
        worker->stopMicSourceAndFlushAecTail(std::nullopt);
        const auto drops = worker->dropAccountingForTest();
        micShed = std::get<0>(drops);
        systemShed = std::get<3>(drops);
        tokens = worker->micAsr->finalize(false).tokens.size() + worker->systemAsr->finalize(false).tokens.size();
        worker->stopRecordingInfrastructure();
        wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpu = cpuSeconds() - cpuStart;
        state.SetIterationTime(wall);
        std::error_code ignored;
        fs::remove_all(worker->tempMicWavURL->parent_path(), ignored);
    }
    const double cores = static_cast<double>(std::max(1u, std::thread::hardware_concurrency()));
    state.counters["threads"] = threads;
    state.counters["realtime_x"] = static_cast<double>(kMeetingSeconds) / wall;
    state.counters["cpu_s"] = cpu;
    state.counters["machine_pct_live"] = 100.0 * cpu / static_cast<double>(kMeetingSeconds) / cores;
    state.counters["peak_rss_mb"] = peakRssMegabytes();
    state.counters["mic_shed_buffers"] = static_cast<double>(micShed);
    state.counters["system_shed_buffers"] = static_cast<double>(systemShed);
    state.counters["tokens"] = static_cast<double>(tokens);
    AccelerateTdtDecoder::resetProcessStateForTesting();
}

}  // namespace

BENCHMARK(BM_TenMinuteMeeting)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
