#include "Audio/PostStop/DualDiarizationPipeline.hpp"

#include "Audio/PostStop/ChannelDiarizationPipeline.hpp"
#include "Audio/PostStop/ChildTaskGroup.hpp"
#include "Audio/PostStop/DualExtractStage.hpp"
#include "Audio/PostStop/PostStopPreparation.hpp"
#include "Audio/PostStop/WovenAssembly.hpp"
#include "Core/Cancellation.hpp"
#include "Core/Text.hpp"
#include "Utilities/DevLogger.hpp"
#include "Utilities/MemoryFootprint.hpp"
#include "Utilities/Signposts.hpp"
#include "Utilities/TimeLimits.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace quillmere {

namespace {

using ModelPair = PostStopServices::ModelPair;

// Removes (or, when the session is to be preserved, keeps) the two recordings on every way out.
class SourceCleanup {
public:
    SourceCleanup(const DualDiarizationInput& input) : input_(input) {}
    ~SourceCleanup() {
        if (std::getenv("QUILLMERE_PRESERVE_SESSION") != nullptr) {
            Log::audio().debug("[" + input_.workerName +
                               "] \U0001F512 Preserving processed WAVs (QUILLMERE_PRESERVE_SESSION=1): " +
                               input_.micWavURL.string() + ", " + input_.systemWavURL.string());
            return;
        }
        if (!input_.deletesSourceWAVs) return;
        std::error_code ignored;
        std::filesystem::remove(input_.micWavURL, ignored);
        std::filesystem::remove(input_.systemWavURL, ignored);
    }
    SourceCleanup(const SourceCleanup&) = delete;
    SourceCleanup& operator=(const SourceCleanup&) = delete;

private:
    const DualDiarizationInput& input_;
};

ModelPair obtainModelPair(DualDiarizationInput& input, const PostStopServices& services, const std::stop_token& stop) {
    if (auto prewarm = std::move(input.prewarmDiarizerModels)) {
        input.prewarmDiarizerModels.reset();
        try {
            return awaitValue(*prewarm, 1.0e9, stop);
        } catch (const CancellationError&) {
            prewarm->cancel();
            prewarm->wait();
            if (stop.stop_requested()) throw;
        } catch (...) {
            // A prewarm that failed is not an error: the pair is loaded afresh.
        }
    }
    return services.makeFreshOfflineDiarizerModelPair(stop);
}

DualDiarizationResult diarize(DualDiarizationInput& input, const PostStopServices& services, bool parallel,
                              const std::stop_token& stop) {
    const std::string& w = input.workerName;
    const auto started = std::chrono::steady_clock::now();
    Log::audio().debug([&] {
        return fmt::format("\u23F1\uFE0F  [{}] processWithDualDiarizationAndSimilarities() BEGIN (\U0001F9E0 {} MB)", w,
                           MemoryFootprint::currentMegabytes());
    });
    const ModelPair models = obtainModelPair(input, services, stop);

    const SourceCleanup cleanup(input);
    DualExtractStage::Input stageInput;
    stageInput.workerName = w;
    stageInput.micWavURL = input.micWavURL;
    stageInput.systemWavURL = input.systemWavURL;
    stageInput.liveChunkCache = input.liveChunkCache;
    stageInput.micDiarizerModels = models.mic;
    stageInput.systemDiarizerModels = models.system;
    stageInput.precomputedMicTokens = input.precomputedMicTokens;
    stageInput.precomputedSystemTokens = input.precomputedSystemTokens;
    stageInput.micNeedsRecovery = input.micNeedsRecovery;
    stageInput.systemNeedsRecovery = input.systemNeedsRecovery;
    stageInput.precomputedMicVadProbabilities = input.precomputedMicVadProbabilities;
    stageInput.precomputedSystemVadProbabilities = input.precomputedSystemVadProbabilities;
    stageInput.micSingleSpeakerMode = input.micSingleSpeakerMode;
    auto stage = DualExtractStage::run(stageInput, services, stop);
    Log::audio().debug([&] {
        return fmt::format(
            "\U0001F9E0 [{}] extract stage returned \u2014 footprint {} MB (raw sample buffers released)", w,
            MemoryFootprint::currentMegabytes());
    });
    const auto tokens = [](const sonwright::ASRResult& r) { return r.tokenTimings ? r.tokenTimings->size() : 0; };
    const auto chunks = [](const auto& r) { return r ? r->chunkEmbeddings.size() : 0; };
    Log::audio().debug([&] {
        return fmt::format("  - Mic ASR: {} chars, {} tokens", text::characterCount(stage.micAsrResult.text),
                           tokens(stage.micAsrResult));
    });
    Log::audio().debug([&] {
        return fmt::format("  - System ASR: {} chars, {} tokens", text::characterCount(stage.systemAsrResult.text),
                           tokens(stage.systemAsrResult));
    });
    Log::audio().debug([&] { return fmt::format("  - Mic chunks: {}", chunks(stage.micChunkResult)); });
    Log::audio().debug([&] { return fmt::format("  - System chunks: {}", chunks(stage.systemChunkResult)); });

    const auto prepared = PostStopPreparation::prepare(stage, w, input.micDeviceSwitchEvents, input.deviceSwitch, stop);

    // What both channels' pipelines share; the channel's own inputs follow.
    const auto channelInput = [&](const std::optional<DualExtractStage::PreClusteringResult>& chunks,
                                  const std::vector<TranscriptionWord>& words,
                                  const std::shared_ptr<const ChannelAudioSource>& samples, const char* prefix,
                                  MeetingAudioSource source, const sonwright::OfflineDiarizerModels& channelModels,
                                  double duration) {
        ChannelDiarizationPipeline::Input in;
        in.chunkResult = chunks;
        in.words = words;
        in.samples = samples;
        in.speakerPrefix = prefix;
        in.audioSource = source;
        in.logTag = w + (source == MeetingAudioSource::microphone ? " Mic" : " Remote");
        in.liveEmbeddingCache = input.liveEmbeddingCache;
        in.models = channelModels;
        if (prepared.padEnabled) in.realDurationForPadFilter = duration;
        return in;
    };
    auto micInput = channelInput(stage.micChunkResult, prepared.micWords, stage.micDiarSource, "Mic",
                                 MeetingAudioSource::microphone, models.mic, stage.micDuration);
    micInput.vadProbabilities = stage.micVadProbabilities;
    micInput.remoteVadProbabilities = stage.systemVadProbabilities;
    micInput.droppedBleedIntervals = prepared.droppedBleedIntervals;
    micInput.deviceSwitchIntervals = prepared.deviceSwitchIntervals;
    micInput.micSingleSpeakerMode = input.micSingleSpeakerMode;
    auto systemInput = channelInput(stage.systemChunkResult, prepared.systemWords, stage.systemDiarSource, "Remote",
                                    MeetingAudioSource::system, models.system, stage.systemDuration);
    systemInput.phantomPruneVadProbabilities = prepared.phantomPruneVadProbabilities;

    ChannelDiarization mic;
    ChannelDiarization system;
    if (parallel) {
        ChildTaskGroup group(stop);
        auto micTask = group.start<ChannelDiarization>([&](std::stop_token token) {
            return ChannelDiarizationPipeline::runChannelPipeline(micInput, services, token);
        });
        auto systemTask = group.start<ChannelDiarization>([&](std::stop_token token) {
            return ChannelDiarizationPipeline::runChannelPipeline(systemInput, services, token);
        });
        mic = group.await(micTask);
        system = group.await(systemTask);
    } else {
        // Each channel's samples go as soon as its pipeline is done, before the next one starts.
        const auto empty = std::make_shared<const InMemoryChannelAudio>(std::vector<float>{});
        try {
            mic = ChannelDiarizationPipeline::runChannelPipeline(micInput, services, stop);
        } catch (...) {
            micInput.samples = stage.micDiarSource = empty;
            throw;
        }
        micInput.samples = stage.micDiarSource = empty;
        try {
            system = ChannelDiarizationPipeline::runChannelPipeline(systemInput, services, stop);
        } catch (...) {
            systemInput.samples = stage.systemDiarSource = empty;
            throw;
        }
        systemInput.samples = stage.systemDiarSource = empty;
    }
    Log::audio().debug([&] {
        return fmt::format("\U0001F9E0 [{}] channel pipelines done \u2014 footprint {} MB", w,
                           MemoryFootprint::currentMegabytes());
    });

    auto result = WovenAssembly::assemble(std::move(mic), std::move(system), prepared.micWords, prepared.systemWords,
                                          stage.micEnergyEnvelope, stage.systemEnergyEnvelope, w,
                                          input.micSingleSpeakerMode, services);
    Log::audio().debug([&] {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        return fmt::format("\u23F1\uFE0F  [{}] processWithDualDiarizationAndSimilarities() DONE: {} segments in "
                           "{:.3f}ms",
                           w, result.segments.size(), seconds * 1000);
    });
    return result;
}

}  // namespace

bool DualDiarizationPipeline::parallelChannelPipelinesEnabledFor(const char* value) {
    return value != nullptr && std::string_view(value) == "1";
}

bool DualDiarizationPipeline::parallelChannelPipelinesEnabled() {
    static const bool enabled = parallelChannelPipelinesEnabledFor(std::getenv("QUILLMERE_PARALLEL_CHANNEL_PIPELINES"));
    return enabled;
}

DualDiarizationResult DualDiarizationPipeline::processWithDualDiarizationAndSimilarities(
    DualDiarizationInput input, const PostStopServices& services, const std::stop_token& stop) {
    return run(std::move(input), services, parallelChannelPipelinesEnabled(), stop);
}

DualDiarizationResult DualDiarizationPipeline::run(DualDiarizationInput input, const PostStopServices& services,
                                                   bool parallelChannelPipelines, const std::stop_token& stop) {
    Signposts::Interval signpost("diarization");
    const double limit = input.timeLimitSeconds;
    // The operation runs as one task that the limit cancels and waits for, so nothing it started
    // outlives the call.
    return withTimeout(
        limit, [&](std::stop_token token) { return diarize(input, services, parallelChannelPipelines, token); }, stop);
}

}  // namespace quillmere
