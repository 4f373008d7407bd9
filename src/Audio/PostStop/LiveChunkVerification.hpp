#pragma once

#include "Sonwright/Diarizer/OfflineDiarizerManager.hpp"

#include <cstdint>
#include <string>

namespace quillmere {

// Whether the chunk embeddings assembled from the live cache reproduce a full extraction of the
// same channel: a diagnostic that changes nothing and writes one line.
struct LiveChunkVerification {
    LiveChunkVerification() = delete;

    using PreClusteringResult = sonwright::OfflineDiarizerManager::PreClusteringResult;

    struct Comparison {
        std::int64_t assembled = 0;  // chunk embeddings of the assembled result
        std::int64_t full = 0;       // and of the full one
        std::int64_t matched = 0;
        std::int64_t unmatched = 0;
        float minCos = 2.0F;  // 2 when no pair gave a similarity
        std::int64_t segChunkDelta = 0;
        float segWeightMaxDelta = 0;

        bool matches() const;
        // "LIVE-CHUNK VERIFY: assembled=… full=… matched=… unmatched=… minCos=… segChunkΔ=… segWeightMax|Δ|=…"
        std::string message() const;
    };

    // Embeddings are paired by start (whole milliseconds) and speaker, chunks by offset (whole
    // milliseconds); a later duplicate key of the full result wins.
    static Comparison compare(const PreClusteringResult& assembled, const PreClusteringResult& full);

    // The comparison's line: info "✅ … live cache MATCHES full extract" or error "⚠️ … DIVERGENCE".
    static void logLiveChunkVerify(const PreClusteringResult& assembled, const PreClusteringResult& full,
                                   const std::string& workerName);
};

}  // namespace quillmere
