#pragma once

#include "Audio/ChannelAudioSource.hpp"
#include "Audio/Streaming/DiarizationExtractionConfig.hpp"
#include "Sonwright/Diarizer/OfflineDiarizerManager.hpp"

#include <filesystem>
#include <optional>
#include <vector>

namespace quillmere {

// The chunk embeddings and segmentation of a padded channel, cached on disk by the diarization of
// finished recordings as "<digest>.chunks.json". Only the lookup is here.
struct EmbeddingUpstreamCache {
    EmbeddingUpstreamCache() = delete;

    struct ChunkHit {
        std::vector<sonwright::ChunkEmbedding> chunkEmbeddings;
        sonwright::SegmentationOutput segmentation;  // without log-probabilities
    };

    // The entry for these samples when it reads back whole and was written for them with the same
    // extraction fingerprint; every lookup is counted in the upstream cache statistics.
    static std::optional<ChunkHit> loadChunks(const InMemoryChannelAudio& paddedSource,
                                              const DiarizationExtractionConfig& config,
                                              const std::filesystem::path& cacheDir);
};

}  // namespace quillmere
