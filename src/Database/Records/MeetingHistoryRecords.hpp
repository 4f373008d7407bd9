#pragma once

#include "Database/RecordCoding.hpp"
#include "Database/Records/MeetingContentRecords.hpp"
#include "Database/Records/MeetingItemRecords.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {

// One row of the older per-meeting edit journal ("meeting_edit_journal"); read by the backfills.
struct MeetingEditJournalRecord {
    static constexpr const char* databaseTableName = "meeting_edit_journal";
    struct Columns {
        static constexpr const char* meetingId = "meeting_id";
    };

    std::string meetingId;
    std::int64_t seq = 0;
    std::optional<std::string> correctionType;
    std::optional<std::string> userInput;
    std::string snapshotJson;
    double createdAt = 0;
    std::optional<std::string> label;

    template <class S, class V>
    static void fields(S& s, V& v) {
        v("meeting_id", s.meetingId);
        v("seq", s.seq);
        v("correction_type", s.correctionType);
        v("user_input", s.userInput);
        v("snapshot_json", s.snapshotJson);
        v("created_at", s.createdAt);
        v("label", s.label);
    }
};

// A lasting audit mark in a meeting's history ("meeting_history_markers").
struct MeetingHistoryMarkerRecord {
    static constexpr const char* databaseTableName = "meeting_history_markers";
    struct Columns {
        static constexpr const char* meetingId = "meeting_id";
    };
    static constexpr const char* kindRestoredOriginal = "restored_original";
    static constexpr const char* kindMerged = "merged";

    std::string id;
    std::string meetingId;
    double createdAt = 0;
    std::string kind;
    std::string label;
    std::optional<std::string> payload;

    template <class S, class V>
    static void fields(S& s, V& v) {
        v("id", s.id);
        v("meeting_id", s.meetingId);
        v("created_at", s.createdAt);
        v("kind", s.kind);
        v("label", s.label);
        v("payload", s.payload);
    }
};

// The older JSON snapshot of a meeting's correctable state, held in the edit journal.
struct MeetingCorrectionSnapshot {
    std::int64_t version = 1;
    std::optional<std::string> summaryData;
    std::optional<std::string> searchTags;
    std::optional<std::string> generatedTitle;
    std::optional<std::string> templateId;
    std::vector<MeetingSpeakerRecord> meetingSpeakers;
    std::vector<MeetingSegmentRecord> meetingSegments;
    std::vector<MeetingActionItemRecord> meetingActionItems;

    // Throws when the text is not JSON, a required key is missing, or an element does not
    // decode as its record.
    static MeetingCorrectionSnapshot decode(const std::string& json);
    nlohmann::json toJson() const;
};

}  // namespace quillmere
