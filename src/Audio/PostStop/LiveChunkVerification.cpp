#include "Audio/PostStop/LiveChunkVerification.hpp"

#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace quillmere {

namespace {

std::int64_t milliseconds(double seconds) { return std::llround(seconds * 1000.0); }

std::string embeddingKey(const sonwright::ChunkEmbedding& chunk) {
    return std::to_string(milliseconds(chunk.startTimeSeconds)) + "_" + std::to_string(chunk.speakerIndex);
}

std::int64_t chunkKey(const sonwright::SegmentationOutput& seg, std::int64_t k) {
    const auto index = static_cast<std::size_t>(k);
    return milliseconds(index < seg.chunkOffsets.size() ? seg.chunkOffsets[index] : static_cast<double>(k) * 1.6);
}

std::optional<float> cosine(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.empty() || a.size() != b.size()) return std::nullopt;
    float dot = 0, na = 0, nb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += a[i] * b[i];
        na += a[i] * a[i];
        nb += b[i] * b[i];
    }
    const float norms = std::sqrt(na) * std::sqrt(nb);
    if (norms == 0) return std::nullopt;
    return dot / norms;
}

const std::vector<std::vector<float>>* weightsOf(const sonwright::SegmentationOutput& seg, std::int64_t k) {
    const auto index = static_cast<std::size_t>(k);
    return index < seg.speakerWeights.size() ? &seg.speakerWeights[index] : nullptr;
}

}  // namespace

bool LiveChunkVerification::Comparison::matches() const {
    return assembled == full && unmatched == 0 && minCos >= 0.9999F && segChunkDelta == 0 &&
           segWeightMaxDelta < 0.0001F;
}

std::string LiveChunkVerification::Comparison::message() const {
    return fmt::format("LIVE-CHUNK VERIFY: assembled={} full={} matched={} unmatched={} minCos={:.6f} "
                       "segChunk\u0394={} segWeightMax|\u0394|={:.6f}",
                       assembled, full, matched, unmatched, minCos, segChunkDelta, segWeightMaxDelta);
}

LiveChunkVerification::Comparison LiveChunkVerification::compare(const PreClusteringResult& assembled,
                                                                 const PreClusteringResult& full) {
    Comparison c;
    c.assembled = static_cast<std::int64_t>(assembled.chunkEmbeddings.size());
    c.full = static_cast<std::int64_t>(full.chunkEmbeddings.size());

    std::unordered_map<std::string, const sonwright::ChunkEmbedding*> fullByKey;
    for (const auto& chunk : full.chunkEmbeddings) fullByKey[embeddingKey(chunk)] = &chunk;
    for (const auto& chunk : assembled.chunkEmbeddings) {
        const auto found = fullByKey.find(embeddingKey(chunk));
        if (found == fullByKey.end()) {
            ++c.unmatched;
            continue;
        }
        ++c.matched;
        if (const auto similarity = cosine(chunk.embedding256, found->second->embedding256))
            c.minCos = std::min(c.minCos, *similarity);
    }

    const auto& a = assembled.segmentation;
    const auto& f = full.segmentation;
    c.segChunkDelta = std::llabs(a.numChunks - f.numChunks);
    std::unordered_map<std::int64_t, const std::vector<std::vector<float>>*> fullChunks;
    for (std::int64_t k = 0; k < f.numChunks; ++k) fullChunks[chunkKey(f, k)] = weightsOf(f, k);
    for (std::int64_t k = 0; k < a.numChunks; ++k) {
        const auto found = fullChunks.find(chunkKey(a, k));
        if (found == fullChunks.end()) {
            ++c.segChunkDelta;
            continue;
        }
        const auto* mine = weightsOf(a, k);
        const auto* theirs = found->second;
        if (!mine || !theirs) continue;
        for (std::size_t row = 0; row < std::min(mine->size(), theirs->size()); ++row) {
            const auto& x = (*mine)[row];
            const auto& y = (*theirs)[row];
            for (std::size_t i = 0; i < std::min(x.size(), y.size()); ++i)
                c.segWeightMaxDelta = std::max(c.segWeightMaxDelta, std::fabs(x[i] - y[i]));
        }
    }
    return c;
}

void LiveChunkVerification::logLiveChunkVerify(const PreClusteringResult& assembled, const PreClusteringResult& full,
                                               const std::string& workerName) {
    const auto c = compare(assembled, full);
    if (c.matches())
        Log::audio().info("\u2705 [" + workerName + "] " + c.message() + " \u2014 live cache MATCHES full extract");
    else
        Log::audio().error("\u26A0\uFE0F [" + workerName + "] " + c.message() +
                           " \u2014 DIVERGENCE (live-scheduler bug?)");
}

}  // namespace quillmere
