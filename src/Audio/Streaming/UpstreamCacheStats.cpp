#include "Audio/Streaming/UpstreamCacheStats.hpp"

#include "Core/EnumText.hpp"

namespace quillmere {

UpstreamCacheStats& UpstreamCacheStats::shared() {
    static UpstreamCacheStats stats;
    return stats;
}

std::string_view UpstreamCacheStats::rawValue(Stage stage) {
    static constexpr EnumTextTable<Stage, 3> kTexts{{
        {Stage::asr, "ASR"},
        {Stage::chunkEmbeddings, "chunk-emb"},
        {Stage::maskedEmbeddings, "masked-emb"},
    }};
    return enumText(kTexts, stage, "");
}

std::string_view UpstreamCacheStats::rawValue(MissReason reason) {
    return reason == MissReason::cold ? "cold" : "configChanged";
}

void UpstreamCacheStats::record(Stage stage, bool hit, std::optional<MissReason> reason) {
    std::lock_guard lock(lock_);
    Row& row = rows_[stage];
    if (hit) {
        ++row.hit;
        return;
    }
    ++row.miss;
    if (reason) ++row.reasons[std::string(rawValue(*reason))];
}

UpstreamCacheStats::Row UpstreamCacheStats::row(Stage stage) const {
    std::lock_guard lock(lock_);
    const auto it = rows_.find(stage);
    return it == rows_.end() ? Row{} : it->second;
}

std::vector<std::string> UpstreamCacheStats::summaryLines() const {
    std::lock_guard lock(lock_);
    std::vector<std::string> lines;
    for (const Stage stage : {Stage::asr, Stage::chunkEmbeddings, Stage::maskedEmbeddings}) {
        const auto it = rows_.find(stage);
        if (it == rows_.end() || it->second.hit + it->second.miss == 0) continue;
        const Row& row = it->second;
        std::string line = std::string(rawValue(stage)) + ": " + std::to_string(row.hit) + " hit / " +
                           std::to_string(row.miss) + " miss";
        if (!row.reasons.empty()) {
            std::string reasons;
            for (const auto& [reason, count] : row.reasons) {  // the map keeps reasons in text order
                reasons += (reasons.empty() ? "" : ", ") + reason + "\xC3\x97" + std::to_string(count);
            }
            line += " (" + reasons + ")";
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

}  // namespace quillmere
