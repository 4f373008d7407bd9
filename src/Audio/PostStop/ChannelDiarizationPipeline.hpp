#pragma once

#include "Audio/PostStop/PostStopServices.hpp"

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace quillmere {

// One channel of a stopped meeting diarized on its own: its words grouped into speaker segments
// with one embedding per speaker, or the whole microphone labelled as one speaker. A failing
// channel is dropped (logged) so the meeting keeps the other one; the pipeline never throws but
// for the caller's cancellation.
struct ChannelDiarizationPipeline {
    ChannelDiarizationPipeline() = delete;

    using PreClusteringResult = sonwright::OfflineDiarizerManager::PreClusteringResult;

    struct Input {
        std::optional<PreClusteringResult> chunkResult;
        std::vector<TranscriptionWord> words;
        std::shared_ptr<const ChannelAudioSource> samples;
        std::optional<std::vector<float>> vadProbabilities;
        std::string speakerPrefix;
        MeetingAudioSource audioSource = MeetingAudioSource::microphone;
        std::string logTag;
        std::shared_ptr<LiveEmbeddingCache> liveEmbeddingCache;
        PostStopServices::DiarizerModels models;
        // The channel's length without the end-of-file pad: chunks starting later describe no audio.
        std::optional<double> realDurationForPadFilter;
        std::optional<std::vector<float>> remoteVadProbabilities;
        std::vector<TimeInterval> droppedBleedIntervals;
        std::vector<TimeInterval> deviceSwitchIntervals;
        bool micSingleSpeakerMode = false;
        std::optional<std::vector<float>> phantomPruneVadProbabilities;
    };

    static ChannelDiarization runChannelPipeline(const Input& input, const PostStopServices& services,
                                                 const std::stop_token& stop = {});
};

}  // namespace quillmere
