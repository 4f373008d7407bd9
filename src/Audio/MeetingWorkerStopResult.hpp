#pragma once

#include "Audio/DualDiarizationResult.hpp"
#include "Audio/TranscriptChunk.hpp"
#include "Core/Task.hpp"
#include "Models/MeetingSpeakerSegment.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {

// Everything a meeting worker returns when it stops.
struct MeetingWorkerStopResult {
    std::vector<MeetingSpeakerSegment> segments;
    // Both channels' final chunks, ordered by start time (a stable sort).
    std::vector<TranscriptChunk> transcriptChunks;
    // Replacement segments delivered later; the live meeting worker returns none.
    std::optional<Task<std::vector<MeetingSpeakerSegment>>> backgroundProcessingTask;
    // The diarization of both recorded channels started at stop; none without recordings.
    std::optional<Task<DualDiarizationResult>> dualDiarizationTask;
    std::optional<std::filesystem::path> tempSessionDirectory;
    std::optional<std::filesystem::path> tempMicWavURL;
    std::optional<std::filesystem::path> tempSystemWavURL;
    // Present when live recognition failed on a channel and the recording must be decoded again;
    // names the channel(s) and the reason.
    std::optional<std::string> asrRecoveryDetail;
    std::int64_t liveCommittedTokenHighWater = 0;
};

}  // namespace quillmere
