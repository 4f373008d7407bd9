#include "Audio/PostStop/LiveChunkEmbeddingScheduler.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace quillmere {

ChunkEmbeddingCache::CommittedSlice
LiveChunkEmbeddingScheduler::buildCommittedSlice(const sonwright::OfflineDiarizerManager::PreClusteringResult& pre,
                                                 std::int64_t commitWindows, double sliceOriginSec) {
    const auto& seg = pre.segmentation;
    const std::int64_t kept = std::max<std::int64_t>(0, std::min(commitWindows, seg.numChunks));
    ChunkEmbeddingCache::CommittedSlice slice;
    slice.numFrames = seg.numFrames;
    slice.numSpeakers = seg.numSpeakers;
    slice.frameDuration = seg.frameDuration;
    for (std::int64_t k = 0; k < kept; ++k) {
        const auto index = static_cast<std::size_t>(k);
        if (index < seg.speakerWeights.size()) slice.segmentSpeakerWeights.push_back(seg.speakerWeights[index]);
        const double offset = index < seg.chunkOffsets.size() ? seg.chunkOffsets[index] : static_cast<double>(k) * 1.6;
        slice.segmentChunkOffsets.push_back(offset + sliceOriginSec);
    }
    for (const auto& chunk : pre.chunkEmbeddings) {
        if (chunk.chunkIndex < 0 || chunk.chunkIndex >= kept) continue;
        auto moved = chunk;
        moved.startTimeSeconds += sliceOriginSec;
        moved.endTimeSeconds += sliceOriginSec;
        slice.chunkEmbeddings.push_back(std::move(moved));
    }
    return slice;
}

bool LiveChunkEmbeddingScheduler::verifyEnabled() {
    const char* value = std::getenv("QUILLMERE_LIVE_CHUNK_VERIFY");
    return value != nullptr && std::string_view(value) == "1";
}

}  // namespace quillmere
