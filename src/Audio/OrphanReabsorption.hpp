#pragma once

#include "Audio/ChannelAudioSource.hpp"
#include "Models/MeetingSpeakerSegment.hpp"
#include "Sonwright/Diarizer/OfflineDiarizerModels.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace quillmere {

// Re-hosts short orphan fragments of a finished meeting onto neighbouring speaker turns, with
// embeddings computed by the diarizer models. The pass is a later piece of segment shaping: until
// it lands, `apply` says so once and fails.
struct OrphanReabsorption {
    struct MergeEntry {
        std::string orphanSpeakerId;
        std::string hostSpeakerId;
        std::int64_t nSegments = 0;
        double totalDuration = 0;
        std::string pattern;
        double jointScore = 0;
        double cosineToHost = 0;
    };
    struct Result {
        std::vector<MeetingSpeakerSegment> segments;
        std::vector<MergeEntry> merges;
    };

    sonwright::OfflineDiarizerModels models;

    Result apply(std::vector<MeetingSpeakerSegment> segments, const ChannelAudioSource& audio,
                 const std::optional<std::map<std::string, double>>& overlapByDisplay,
                 const std::optional<std::map<std::string, std::vector<float>>>& soloEmbByDisplay,
                 std::stop_token stop = {}) const;
};

}  // namespace quillmere
