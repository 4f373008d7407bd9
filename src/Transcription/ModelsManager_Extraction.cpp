#include "Transcription/ModelsManager.hpp"
#include "Transcription/RetryOnce.hpp"

#include "Core/Cancellation.hpp"
#include "Services/TelemetryService.hpp"
#include "Sonwright/Shared/Download/RetryPolicy.hpp"
#include "Utilities/ANEOccupancy.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <chrono>

namespace quillmere {

using sonwright::OfflineDiarizerManager;
using PreClusteringResult = OfflineDiarizerManager::PreClusteringResult;

namespace {

constexpr double kRetryDelay = 0.15;
constexpr double kSampleRate = 16000.0;

std::string milliseconds(double seconds) { return fmt::format("{:.0f}", seconds * 1000.0); }

}  // namespace

PreClusteringResult ModelsManager::extractChunks(
    const std::string& label, const std::optional<sonwright::OfflineDiarizerModels>& models,
    const std::function<PreClusteringResult(const sonwright::OfflineDiarizerModels&, const std::stop_token&)>& attempt,
    const std::stop_token& stop) {
    const sonwright::OfflineDiarizerModels chosen = models ? *models : getOfflineDiarizerModels(stop);
    return retryOnce(label, kRetryDelay, Log::audio(), *deps_.clock, stop, [&] {
        ANEOccupancy::Scope occupancy("chunkExtract");
        return attempt(chosen, stop);
    });
}

PreClusteringResult
ModelsManager::runOfflineDiarizationExtractChunks(const std::filesystem::path& url,
                                                  const std::optional<sonwright::OfflineDiarizerModels>& models,
                                                  const std::stop_token& stop) {
    const auto result = extractChunks(
        "extractChunks/url", models,
        [&](const sonwright::OfflineDiarizerModels& chosen, const std::stop_token& attemptStop) {
            return deps_.extraction.fromFile(meetingDiarizationConfig(), chosen, url, attemptStop);
        },
        stop);
    Log::audio().debug([&] {
        return "\u23F1\uFE0F  [extractChunks/url] chunks=" + std::to_string(result.chunkEmbeddings.size()) +
               " load=" + milliseconds(result.audioLoadingSeconds) +
               "ms segmentation=" + milliseconds(result.segmentationSeconds) +
               "ms embedding=" + milliseconds(result.embeddingSeconds) + "ms";
    });
    return result;
}

PreClusteringResult
ModelsManager::runOfflineDiarizationExtractChunks(std::shared_ptr<const ChannelAudioSource> audioSource,
                                                  const std::optional<sonwright::OfflineDiarizerModels>& models,
                                                  const std::stop_token& stop) {
    const double inputSeconds = static_cast<double>(audioSource->count()) / kSampleRate;
    const auto result = extractChunks(
        "extractChunks/source", models,
        [&](const sonwright::OfflineDiarizerModels& chosen, const std::stop_token& attemptStop) {
            const ChannelSampleSourceAdapter adapter(audioSource);
            return deps_.extraction.fromSource(meetingDiarizationConfig(), chosen, adapter, 0.0, attemptStop);
        },
        stop);
    Log::audio().debug([&] {
        return "\u23F1\uFE0F  [extractChunks/source] chunks=" + std::to_string(result.chunkEmbeddings.size()) +
               " inputSec=" + fmt::format("{:.1f}", inputSeconds) +
               " segmentation=" + milliseconds(result.segmentationSeconds) +
               "ms embedding=" + milliseconds(result.embeddingSeconds) + "ms";
    });
    return result;
}

PreClusteringResult
ModelsManager::runOfflineDiarizationExtractChunks(std::vector<float> samples,
                                                  const std::optional<sonwright::OfflineDiarizerModels>& models,
                                                  const std::stop_token& stop) {
    const double inputSeconds = static_cast<double>(samples.size()) / kSampleRate;
    const auto result = extractChunks(
        "extractChunks/samples", models,
        [&](const sonwright::OfflineDiarizerModels& chosen, const std::stop_token& attemptStop) {
            const sonwright::ArrayAudioSampleSource source(samples);
            return deps_.extraction.fromSource(meetingDiarizationConfig(), chosen, source, 0.0, attemptStop);
        },
        stop);
    Log::audio().debug([&] {
        return "\u23F1\uFE0F  [extractChunks/samples] chunks=" + std::to_string(result.chunkEmbeddings.size()) +
               " inputSec=" + fmt::format("{:.1f}", inputSeconds) +
               " segmentation=" + milliseconds(result.segmentationSeconds) +
               "ms embedding=" + milliseconds(result.embeddingSeconds) + "ms ane=" + ANEOccupancy::describe();
    });
    return result;
}

std::vector<MeetingSpeakerSegment> ModelsManager::runOrphanReabsorption(std::vector<MeetingSpeakerSegment> segments,
                                                                        std::vector<float> audio,
                                                                        const std::stop_token& stop) {
    const auto start = deps_.clock->now();
    const auto models = getOfflineDiarizerModels(stop);
    const InMemoryChannelAudio source(std::move(audio));
    auto result = deps_.extraction.reabsorbOrphans(models, std::move(segments), source, stop);
    Log::audio().debug([&] {
        const double ms = std::chrono::duration<double, std::milli>(deps_.clock->now() - start).count();
        return fmt::format("\u23F1\uFE0F  [OrphanReabsorption] {} merges in {:.1f}ms", result.merges.size(), ms);
    });
    return std::move(result.segments);
}

}  // namespace quillmere
