#include "Audio/Streaming/EmbeddingUpstreamCache.hpp"

#include "Audio/Streaming/ASRUpstreamCache.hpp"
#include "Audio/Streaming/UpstreamCacheIO.hpp"
#include "Audio/Streaming/UpstreamCacheStats.hpp"
#include "Core/Json.hpp"

namespace quillmere {

namespace {

using Stats = UpstreamCacheStats;

sonwright::ChunkEmbedding chunkEmbeddingFrom(const Json& j) {
    sonwright::ChunkEmbedding embedding;
    embedding.speakerId = requiredField<std::string>(j, "speakerId");
    embedding.chunkIndex = requiredField<std::int64_t>(j, "chunkIndex");
    embedding.speakerIndex = requiredField<std::int64_t>(j, "speakerIndex");
    embedding.startTimeSeconds = requiredField<double>(j, "startTimeSeconds");
    embedding.endTimeSeconds = requiredField<double>(j, "endTimeSeconds");
    embedding.embedding256 = requiredField<std::vector<float>>(j, "embedding256");
    embedding.rho128 = requiredField<std::vector<double>>(j, "rho128");
    return embedding;
}

sonwright::SegmentationOutput segmentationFrom(const Json& j) {
    sonwright::SegmentationOutput segmentation;
    segmentation.speakerWeights = requiredField<std::vector<std::vector<std::vector<float>>>>(j, "speakerWeights");
    segmentation.numChunks = requiredField<std::int64_t>(j, "numChunks");
    segmentation.numFrames = requiredField<std::int64_t>(j, "numFrames");
    segmentation.numSpeakers = requiredField<std::int64_t>(j, "numSpeakers");
    segmentation.chunkOffsets = requiredField<std::vector<double>>(j, "chunkOffsets");
    segmentation.frameDuration = requiredField<double>(j, "frameDuration");
    return segmentation;
}

}  // namespace

std::optional<EmbeddingUpstreamCache::ChunkHit>
EmbeddingUpstreamCache::loadChunks(const InMemoryChannelAudio& paddedSource, const DiarizationExtractionConfig& config,
                                   const std::filesystem::path& cacheDir) {
    auto& stats = Stats::shared();
    const std::string hash = ASRUpstreamCache::contentHash(paddedSource);
    const auto bytes = UpstreamCacheIO::read(cacheDir / (hash + ".chunks.json"));
    if (!bytes) {
        stats.record(Stats::Stage::chunkEmbeddings, false, Stats::MissReason::cold);
        return std::nullopt;
    }
    std::string fingerprint, audioHash;
    ChunkHit hit;
    try {
        const Json payload = parseJson(*bytes);
        fingerprint = requiredField<std::string>(payload, "configFingerprint");
        audioHash = requiredField<std::string>(payload, "audioHash");
        const auto embeddings = payload.find("chunkEmbeddings");
        if (embeddings == payload.end() || !embeddings->is_array()) json_detail::throwTypeMismatch("chunkEmbeddings");
        for (const auto& embedding : *embeddings) hit.chunkEmbeddings.push_back(chunkEmbeddingFrom(embedding));
        const auto segmentation = payload.find("segmentation");
        if (segmentation == payload.end()) json_detail::throwKeyNotFound("segmentation");
        hit.segmentation = segmentationFrom(*segmentation);
    } catch (const std::exception&) {
        stats.record(Stats::Stage::chunkEmbeddings, false, Stats::MissReason::cold);
        return std::nullopt;
    }
    if (audioHash != hash || fingerprint != config.chunkFingerprint) {
        stats.record(Stats::Stage::chunkEmbeddings, false, Stats::MissReason::configChanged);
        return std::nullopt;
    }
    stats.record(Stats::Stage::chunkEmbeddings, true);
    return hit;
}

}  // namespace quillmere
