#pragma once

#include "Audio/ChunkEmbeddingCache.hpp"
#include "Audio/PostStop/PostStopServices.hpp"

#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>

namespace quillmere {

// A finished channel's chunk embeddings: what the live cache committed during the meeting, plus an
// extraction of only the tail the live scheduler did not reach (end-of-file pad included); the
// whole channel is extracted when the cache cannot serve.
struct CacheAwareChunkExtraction {
    CacheAwareChunkExtraction() = delete;

    using PreClusteringResult = sonwright::OfflineDiarizerManager::PreClusteringResult;

    // Throws the extraction's errors (a failed tail extraction does not fall back to a full one).
    static PreClusteringResult runChunkExtractCacheAware(
        MeetingAudioSource channel, const std::string& channelLabel, const std::shared_ptr<ChunkEmbeddingCache>& cache,
        const std::shared_ptr<const ChannelAudioSource>& paddedSource, const std::filesystem::path& url, bool padEOF,
        const std::string& workerName, const PostStopServices::DiarizerModels& models, const PostStopServices& services,
        const std::stop_token& stop = {});

    // The whole channel: from the padded source when the end was padded and it exists, else from
    // the file. `channel` is the channel's label.
    static PreClusteringResult runChunkExtractWithTiming(const std::shared_ptr<const ChannelAudioSource>& paddedSource,
                                                         const std::filesystem::path& url, bool padEOF,
                                                         const std::string& channel, const std::string& workerName,
                                                         const PostStopServices::DiarizerModels& models,
                                                         const PostStopServices& services,
                                                         const std::stop_token& stop = {});
};

}  // namespace quillmere
