#pragma once

#include "Models/RawValueEnum.hpp"

namespace quillmere {

// Where a meeting stands in AI enrichment; stored as its raw text.
enum class MeetingEnrichmentStatus { pendingEnrichment, processing, completed, offlineMode, enrichmentFailed };

template <>
struct RawValues<MeetingEnrichmentStatus> {
    static constexpr std::array<std::pair<MeetingEnrichmentStatus, std::string_view>, 5> table{{
        {MeetingEnrichmentStatus::pendingEnrichment, "pending_enrichment"},
        {MeetingEnrichmentStatus::processing, "processing"},
        {MeetingEnrichmentStatus::completed, "completed"},
        {MeetingEnrichmentStatus::offlineMode, "offline_mode"},
        {MeetingEnrichmentStatus::enrichmentFailed, "enrichment_failed"},
    }};
};

// Speaker attribution is not final while the AI pass is pending or running.
constexpr bool isAttributionPending(MeetingEnrichmentStatus status) {
    return status == MeetingEnrichmentStatus::pendingEnrichment || status == MeetingEnrichmentStatus::processing;
}

}  // namespace quillmere
