#include "Audio/PostStop/ChannelDiarizationPipeline.hpp"

#include "Audio/PostStop/FileImportError.hpp"
#include "Core/Cancellation.hpp"
#include "Services/TelemetryService.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quillmere {

namespace {

const char* channelName(MeetingAudioSource source) {
    switch (source) {
    case MeetingAudioSource::microphone:
        return "microphone";
    case MeetingAudioSource::system:
        return "system";
    case MeetingAudioSource::both:
        return "both";
    }
    return "system";
}

void logDiscarded(const ChannelDiarizationPipeline::Input& input, const std::string& type, const std::string& error) {
    const double seconds =
        input.words.empty() ? 0.0 : std::max(0.0, input.words.back().end - input.words.front().start);
    Log::audio().error(
        fmt::format("[{}] pipeline failed ({}): {} \u2014 DISCARDING this channel's whole transcript: {} "
                    "words / {:.0f}s of {} audio. The meeting will save as completed with the other "
                    "channel only.",
                    input.logTag, type, error, input.words.size(), seconds, channelName(input.audioSource)));
}

}  // namespace

ChannelDiarization ChannelDiarizationPipeline::runChannelPipeline(const Input& input, const PostStopServices& services,
                                                                  const std::stop_token& stop) {
    if (input.micSingleSpeakerMode) {
        const auto label = services.micSingleSpeakerDisplayLabel();
        Log::audio().debug("\U0001F399\uFE0F [" + input.logTag +
                           "] mic single-speaker mode ON \u2014 skipping diarization, labeling entire channel as \"" +
                           label + "\"");
        return services.singleSpeakerSegments(input.words, label, MeetingAudioSource::microphone);
    }
    if (!input.chunkResult || input.chunkResult->chunkEmbeddings.empty() || input.words.empty()) return {};

    ChannelDiarizationRequest request;
    request.decodedSamples = input.samples;
    request.words = input.words;
    if (input.realDurationForPadFilter) {
        for (const auto& chunk : input.chunkResult->chunkEmbeddings)
            if (chunk.startTimeSeconds < *input.realDurationForPadFilter) request.chunkEmbeddings.push_back(chunk);
    } else {
        request.chunkEmbeddings = input.chunkResult->chunkEmbeddings;
    }
    request.segmentation = input.chunkResult->segmentation;
    request.vadProbabilities = input.vadProbabilities;
    request.speakerPrefix = input.speakerPrefix;
    request.audioSource = input.audioSource;
    request.logTag = input.logTag;
    request.liveEmbeddingCache = input.liveEmbeddingCache;
    request.models = input.models;
    request.remoteVadProbabilities = input.remoteVadProbabilities;
    request.droppedBleedIntervals = input.droppedBleedIntervals;
    request.deviceSwitchIntervals = input.deviceSwitchIntervals;
    request.phantomPruneVadProbabilities = input.phantomPruneVadProbabilities;
    request.preserveFillers = false;
    try {
        return services.runFromUpstream(request, stop);
    } catch (const CancellationError&) {
        if (stop.stop_requested()) throw;
        logDiscarded(input, "CancellationError", CancellationError().what());
    } catch (const FileImportError& e) {
        if (e.kind() == FileImportError::Kind::noSpeechDetected) {
            Log::audio().debug("[" + input.logTag + "] no speech detected \u2014 skipping channel");
            return {};
        }
        logDiscarded(input, telemetryTypeName(e), e.what());
    } catch (const std::exception& e) {
        logDiscarded(input, telemetryTypeName(e), e.what());
    } catch (...) {
        logDiscarded(input, "Error", "unknown error");
    }
    return {};
}

}  // namespace quillmere
