#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

// Hits and misses of the upstream caches per stage, with the reason of each miss. The benchmark
// pipeline and the replay test mode print the summary at the end of a run. Counts only grow.
class UpstreamCacheStats {
public:
    enum class Stage { asr, chunkEmbeddings, maskedEmbeddings };
    enum class MissReason { cold, configChanged };

    struct Row {
        std::int64_t hit = 0;
        std::int64_t miss = 0;
        std::map<std::string, std::int64_t> reasons;  // by raw value
    };

    static UpstreamCacheStats& shared();

    // "ASR", "chunk-emb", "masked-emb".
    static std::string_view rawValue(Stage stage);
    // "cold", "configChanged".
    static std::string_view rawValue(MissReason reason);

    void record(Stage stage, bool hit, std::optional<MissReason> reason = std::nullopt);
    // One line per stage that recorded anything, in stage order:
    // "ASR: 3 hit / 2 miss (cold×1, configChanged×1)".
    std::vector<std::string> summaryLines() const;
    Row row(Stage stage) const;

private:
    mutable std::mutex lock_;
    std::map<Stage, Row> rows_;
};

}  // namespace quillmere
