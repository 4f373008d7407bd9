#include "Audio/PostStop/WovenAssembly.hpp"

#include "Audio/MicSplitDiagnostics.hpp"
#include "Audio/TokenFilters/ChannelLevelMeasures.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

namespace quillmere {

namespace {

std::set<std::string> speakersOf(const std::vector<MeetingSpeakerSegment>& segments) {
    std::set<std::string> labels;
    for (const auto& segment : segments) labels.insert(segment.speakerId());
    return labels;
}

}  // namespace

std::vector<MeetingSpeakerSegment> WovenAssembly::assembleWovenSegments(
    const std::vector<MeetingSpeakerSegment>& micSegments, const std::vector<TranscriptionWord>& micWords,
    const std::vector<float>& micEnergyEnvelope, const std::vector<MeetingSpeakerSegment>& systemSegments,
    const std::vector<TranscriptionWord>& systemWords, const std::vector<float>& systemEnergyEnvelope,
    const std::string& logTag, const PostStopServices& services) {
    // The punctuated words only guide the weaving; the channels keep their own lists.
    const auto micPunctuated = services.insertGapPunctuation(micWords);
    const auto systemPunctuated = services.insertGapPunctuation(systemWords);
    auto woven = services.weave(micSegments, micPunctuated, systemSegments, systemPunctuated);
    Log::audio().debug([&] {
        const auto n = static_cast<std::int64_t>(woven.size());
        const auto m = static_cast<std::int64_t>(micSegments.size());
        const auto s = static_cast<std::int64_t>(systemSegments.size());
        return fmt::format("\u23F1\uFE0F  [{}] SegmentWeaver: {} segments (mic={} remote={}, woven splits={})", logTag,
                           n, m, s, n - m - s);
    });
    for (auto& segment : woven) {
        const auto& envelope =
            segment.audioSource == MeetingAudioSource::microphone ? micEnergyEnvelope : systemEnergyEnvelope;
        if (const auto level = ChannelLevelMeasures::rmsDbfs(envelope, segment.startTime(), segment.endTime()))
            segment.rmsEnergy = *level;
    }
    auto segments = services.removeKnownHallucinations(std::move(woven), logTag);
    std::size_t rewritten = 0;
    for (auto& segment : segments) {
        auto filtered = services.filterSegmentText(segment.text);
        if (filtered != segment.text) {
            segment.text = std::move(filtered);
            ++rewritten;
        }
    }
    if (rewritten > 0)
        Log::audio().debug(fmt::format("\U0001F9F9 [{}] woven-split row text pass: rewrote {} of {} row(s)", logTag,
                                       rewritten, segments.size()));
    return segments;
}

DualDiarizationResult WovenAssembly::assemble(ChannelDiarization mic, ChannelDiarization system,
                                              const std::vector<TranscriptionWord>& micWords,
                                              const std::vector<TranscriptionWord>& systemWords,
                                              const std::vector<float>& micEnergyEnvelope,
                                              const std::vector<float>& systemEnergyEnvelope,
                                              const std::string& workerName, bool micSingleSpeakerMode,
                                              const PostStopServices& services) {
    if (!micSingleSpeakerMode) mic = services.sparseClusterReject(std::move(mic));
    system = services.sparseClusterReject(std::move(system));
    try {
        MicSplitDiagnostics::logJoin(mic.segments, mic.embeddings, system.segments, system.embeddings, workerName);
    } catch (const std::exception& e) {
        // Diagnostic lines never cost the meeting its transcript (their speaker services may not
        // be there yet).
        Log::audio().debug("[" + workerName + "] mic split diagnostics skipped: " + e.what());
    }

    DualDiarizationResult result;
    result.segments = assembleWovenSegments(mic.segments, micWords, micEnergyEnvelope, system.segments, systemWords,
                                            systemEnergyEnvelope, workerName, services);
    result.speakerEmbeddings = mic.embeddings;
    result.speakerEmbeddings.insert(system.embeddings.begin(), system.embeddings.end());  // the microphone's stays
    result.micSpeakers = speakersOf(mic.segments);
    result.systemSpeakers = speakersOf(system.segments);
    if (services.labelCompactionEnabled()) {
        const auto remap = services.labelRemap(result.segments);
        if (!remap.empty()) {
            result.segments = services.applyLabelRemap(remap, std::move(result.segments));
            result.speakerEmbeddings = services.reKeyEmbeddings(remap, std::move(result.speakerEmbeddings));
            result.micSpeakers = speakersOf(services.applyLabelRemap(remap, mic.segments));
            result.systemSpeakers = speakersOf(services.applyLabelRemap(remap, system.segments));
        }
    }
    Log::audio().debug(fmt::format("\U0001F4CA Speaker embeddings: mic={} remote={} total={}", mic.embeddings.size(),
                                   system.embeddings.size(), result.speakerEmbeddings.size()));
    return result;
}

}  // namespace quillmere
