#include "Audio/PostStop/DualExtractStage.hpp"

#include "Audio/PostStop/CacheAwareChunkExtraction.hpp"
#include "Audio/PostStop/ChildTaskGroup.hpp"
#include "Audio/PostStop/ReflectionPad.hpp"
#include "Audio/PostStop/StageAsrResult.hpp"
#include "Audio/PostStop/StageVadProbabilities.hpp"
#include "Audio/TokenFilters/ChannelLevelMeasures.hpp"
#include "Audio/TokenFilters/PostStopFilterTunables.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace quillmere {

namespace {

using Steady = std::chrono::steady_clock;
using Source = std::shared_ptr<const ChannelAudioSource>;

double millisecondsSince(Steady::time_point start) {
    return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

struct LoadedChannel {
    Source source;
    std::int64_t count = 0;
};

LoadedChannel loadMicrophone(const std::filesystem::path& url, std::int64_t minFrames,
                             const PostStopServices& services) {
    if (auto decoded = MappedChannelAudio::decodeWavPaddedStreaming(url, 0, "mic-raw", minFrames)) {
        auto source = std::make_shared<const MappedChannelAudio>(std::move(decoded->source));
        const auto count = source->count();
        return {std::move(source), count};
    }
    auto source = makeChannelAudioSource(services.resampleAudioFile(url), "mic-raw", minFrames);
    const auto count = source->count();
    return {std::move(source), count};
}

LoadedChannel loadSystem(const std::filesystem::path& url, bool padEnabled, std::int64_t padCount,
                         std::int64_t minFrames, const PostStopServices& services) {
    if (auto decoded = MappedChannelAudio::decodeWavPaddedStreaming(url, padCount, "system-diar", minFrames)) {
        const auto real = decoded->real;
        return {std::make_shared<const MappedChannelAudio>(std::move(decoded->source)), real};
    }
    auto samples = services.resampleAudioFile(url);
    const auto count = static_cast<std::int64_t>(samples.size());
    if (padEnabled) samples = reflectionPad(std::move(samples), padCount);
    return {makeChannelAudioSource(std::move(samples), "system-diar", minFrames), count};
}

// The first `count` samples, copied only when asked for.
std::function<std::vector<float>()> samplesOf(const Source& source, std::int64_t count) {
    return [source, count] { return source->window(0, count); };
}

}  // namespace

float DualExtractStage::rmsAmplitude(const ChannelAudioSource& source, std::int64_t count) {
    const auto samples = source.samples();
    const auto n =
        static_cast<std::size_t>(std::clamp<std::int64_t>(count, 0, static_cast<std::int64_t>(samples.size())));
    if (n == 0) return 0;
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    return std::min(1.0F, static_cast<float>(std::sqrt(sum / static_cast<double>(n))));
}

Source DualExtractStage::padMicDiar(const Source& source, bool padEnabled, std::int64_t padCount) {
    if (!padEnabled) return source;
    if (ChannelAudioSource::diskBackedDiarEnabled() &&
        source->count() >= ChannelAudioSource::minFramesForDiskBacking()) {
        try {
            return std::make_shared<const MappedChannelAudio>(
                MappedChannelAudio::writePadded(*source, padCount, "mic-diar"));
        } catch (...) {
            // The in-memory pad below serves as well; a full disk only costs memory here.
        }
    }
    return std::make_shared<const InMemoryChannelAudio>(reflectionPad(source->window(0, source->count()), padCount));
}

DualExtractStage DualExtractStage::run(const Input& input, const PostStopServices& services,
                                       const std::stop_token& stop) {
    const std::string& w = input.workerName;
    const bool padEnabled = std::getenv("QUILLMERE_DISABLE_WAV_PAD") == nullptr;
    const std::int64_t padCount = padEnabled ? padLength : 0;
    const std::int64_t minFrames = ChannelAudioSource::minFramesForDiskBacking();

    auto mic = loadMicrophone(input.micWavURL, minFrames, services);
    const auto system = loadSystem(input.systemWavURL, padEnabled, padCount, minFrames, services);
    const std::int64_t micCount = mic.count;
    const std::int64_t systemCount = system.count;

    DualExtractStage stage;
    stage.micDuration = static_cast<double>(micCount) / 16000.0;
    stage.systemDuration = static_cast<double>(systemCount) / 16000.0;
    Log::audio().debug([&] {
        return fmt::format("\u23F1\uFE0F  [{}] Audio loaded: mic={} ({:.1f}s), sys={} ({:.1f}s)", w, micCount,
                           stage.micDuration, systemCount, stage.systemDuration);
    });

    const float micRMS = rmsAmplitude(*mic.source, micCount);
    const float systemRMS = rmsAmplitude(*system.source, systemCount);

    const auto tEnv = Steady::now();
    stage.micEnergyEnvelope = ChannelLevelMeasures::computeEnergyEnvelope(*mic.source, micCount);
    stage.systemEnergyEnvelope = ChannelLevelMeasures::computeEnergyEnvelope(*system.source, systemCount);
    Log::audio().debug([&] {
        return fmt::format("\u23F1\uFE0F  [{}] Energy envelopes: {}+{} bins in {:.1f}ms", w,
                           stage.micEnergyEnvelope.size(), stage.systemEnergyEnvelope.size(), millisecondsSince(tEnv));
    });

    const auto asrModels = services.getAsrModels(stop);
    if (!asrModels) throw std::runtime_error("recognition models unavailable");

    const auto tTotal = Steady::now();
    if (!(micRMS > silenceThreshold))
        Log::audio().debug("  - Mic track silent (RMS \u2264 0.001), skipping diarization");
    if (!(systemRMS > silenceThreshold))
        Log::audio().debug("  - System track silent (RMS \u2264 0.001), skipping diarization");
    const bool micHasSpeech = micRMS > silenceThreshold;
    const bool systemHasSpeech = systemRMS > silenceThreshold;
    const auto tBlock = Steady::now();

    const auto& tunables = PostStopFilterTunables::current();
    const Source micSource = mic.source;
    const Source systemSource = system.source;
    using OptionalChunks = std::optional<PreClusteringResult>;
    using Floats = std::vector<float>;
    ChildTaskGroup group(stop);

    auto systemChunks = group.start<OptionalChunks>([&, systemSource](std::stop_token token) -> OptionalChunks {
        if (!systemHasSpeech) return std::nullopt;
        return CacheAwareChunkExtraction::runChunkExtractCacheAware(
            MeetingAudioSource::system, "System", input.liveChunkCache, systemSource, input.systemWavURL, padEnabled, w,
            input.systemDiarizerModels, services, token);
    });
    auto micAsr = group.start<sonwright::ASRResult>([&](std::stop_token token) {
        return StageAsrResult::asrResultOrRunBatch(input.precomputedMicTokens, input.micNeedsRecovery,
                                                   stage.micDuration, micHasSpeech, input.micWavURL, *asrModels,
                                                   sonwright::AudioSource::microphone, w, services, token);
    });
    auto systemAsr = group.start<sonwright::ASRResult>([&](std::stop_token token) {
        return StageAsrResult::asrResultOrRunBatch(input.precomputedSystemTokens, input.systemNeedsRecovery,
                                                   stage.systemDuration, systemHasSpeech, input.systemWavURL,
                                                   *asrModels, sonwright::AudioSource::system, w, services, token);
    });
    auto micVad = group.start<Floats>([&, micSource] {
        return StageVadProbabilities::resolveVad(input.precomputedMicVadProbabilities, samplesOf(micSource, micCount),
                                                 micHasSpeech, "Mic", w, services);
    });
    auto systemVad = group.start<Floats>([&, systemSource] {
        return StageVadProbabilities::resolveVad(input.precomputedSystemVadProbabilities,
                                                 samplesOf(systemSource, systemCount), systemHasSpeech, "system", w,
                                                 services);
    });
    auto micRms = group.start<Floats>([&, micSource] {
        return micHasSpeech ? ChannelLevelMeasures::computeChunkRMSDb(*micSource, micCount) : Floats{};
    });
    auto micPeak = group.start<Floats>([&, micSource] {
        return micHasSpeech ? ChannelLevelMeasures::computeChunkPeakDb(*micSource, micCount) : Floats{};
    });
    // The system levels only serve the microphone's token filters.
    const bool systemLevels =
        micHasSpeech && ((tunables.referenceBleedFilterEnabled && systemHasSpeech) || tunables.mutterRescueEnabled);
    auto systemRms = group.start<Floats>([&, systemSource] {
        return systemLevels ? ChannelLevelMeasures::computeChunkRMSDb(*systemSource, systemCount) : Floats{};
    });
    const Source micDiar = padMicDiar(micSource, padEnabled, padCount);
    auto micChunks = group.start<OptionalChunks>([&, micDiar](std::stop_token token) -> OptionalChunks {
        if (!micHasSpeech || input.micSingleSpeakerMode) return std::nullopt;
        return CacheAwareChunkExtraction::runChunkExtractCacheAware(
            MeetingAudioSource::microphone, "Mic", input.liveChunkCache, micDiar, input.micWavURL, padEnabled, w,
            input.micDiarizerModels, services, token);
    });

    stage.micChunkResult = group.await(micChunks);
    stage.systemChunkResult = group.await(systemChunks);
    stage.micAsrResult = group.await(micAsr);
    stage.systemAsrResult = group.await(systemAsr);
    stage.micVadProbabilities = group.await(micVad);
    stage.systemVadProbabilities = group.await(systemVad);
    stage.micChunkRMSDb = group.await(micRms);
    stage.systemChunkRMSDb = group.await(systemRms);
    stage.micChunkPeakDb = group.await(micPeak);
    Log::audio().debug([&] {
        return fmt::format("\u23F1\uFE0F  [{}] Parallel processing done: {:.3f}ms (parallel block: {:.1f}ms)", w,
                           millisecondsSince(tTotal), millisecondsSince(tBlock));
    });
    stage.micDiarSource = micDiar;
    stage.systemDiarSource = systemSource;
    return stage;
}

}  // namespace quillmere
