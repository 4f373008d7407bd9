#pragma once

#include "Audio/ChunkEmbeddingCache.hpp"

#include <cstdint>

namespace quillmere {

// The two rules of the live chunk-embedding scheduler that the post-stop extraction shares: how a
// result becomes a committed slice, and the verification switch.
struct LiveChunkEmbeddingScheduler {
    LiveChunkEmbeddingScheduler() = delete;

    // The first min(commitWindows, numChunks) chunks of `pre` (embeddings, speaker weights and
    // offsets; chunk k sits at k × 1.6 s when the offsets do not say), every time moved by
    // `sliceOriginSec`. Log probabilities are not kept.
    static ChunkEmbeddingCache::CommittedSlice
    buildCommittedSlice(const sonwright::OfflineDiarizerManager::PreClusteringResult& pre, std::int64_t commitWindows,
                        double sliceOriginSec);

    // "QUILLMERE_LIVE_CHUNK_VERIFY" exactly "1"; read on every use.
    static bool verifyEnabled();
};

}  // namespace quillmere
