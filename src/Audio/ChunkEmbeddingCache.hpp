#pragma once

#include "Models/MeetingAudioSource.hpp"
#include "Sonwright/Diarizer/OfflineDiarizerManager.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {

// The embeddings the live speaker labelling computed during the meeting; the post-stop work only
// hands it on to each channel's diarization.
class LiveEmbeddingCache;

// The chunk embeddings the live speaker labelling committed during a meeting, per channel, as the
// post-stop extraction reads them. The live scheduler that fills it belongs to the live speaker
// labelling, which is not built yet; until it is, nothing implements this and meetings hand over
// no cache. An implementation serialises its own state (the post-stop work reads it from task
// threads after the meeting stopped writing to it).
class ChunkEmbeddingCache {
public:
    // A run of chunks on the channel's time line, ready to be joined to the committed ones.
    struct CommittedSlice {
        std::vector<sonwright::ChunkEmbedding> chunkEmbeddings;
        std::vector<std::vector<std::vector<float>>> segmentSpeakerWeights;
        std::vector<std::vector<std::vector<float>>> segmentLogProbs;
        std::vector<double> segmentChunkOffsets;  // seconds on the channel's time line
        std::int64_t numFrames = 0;
        std::int64_t numSpeakers = 0;
        double frameDuration = 0;
    };

    struct Stats {
        std::int64_t committedSlices = 0;
        std::int64_t committedChunks = 0;
        // Windows of 1.6 s (25,600 samples) committed from the channel's first sample.
        std::int64_t committedWindowCount = 0;
        double committedThroughSec = 0;
        // Why the live scheduler stopped committing this channel, when it did.
        std::optional<std::string> stopReason;
    };

    virtual ~ChunkEmbeddingCache() = default;

    // The channel's statistics; none when nothing was ever recorded for it.
    virtual std::optional<Stats> stats(MeetingAudioSource channel) const = 0;
    // Set when the cache was dropped under memory pressure (its slices and statistics are gone).
    virtual bool disabled() const = 0;
    // The committed slices of the channel followed by `tail`, as one result; none when the channel
    // has no committed slice.
    virtual std::optional<sonwright::OfflineDiarizerManager::PreClusteringResult>
    assemble(MeetingAudioSource channel, const CommittedSlice& tail) = 0;
};

}  // namespace quillmere
