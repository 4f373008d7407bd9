#pragma once

#include "Core/Uuid.hpp"
#include "Database/Records/MeetingContentRecords.hpp"
#include "Database/Records/MeetingItemRecords.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {

class Connection;

// A lossless copy of a meeting's editable state: a few columns of its `meetings` row and its
// speaker, segment, action-item, question-and-answer and note rows, each list in a fixed order
// so the same state always encodes to the same bytes.
struct MeetingFullSnapshot {
    std::int64_t version = 1;
    std::optional<std::string> summaryData;
    std::optional<std::string> searchTags;
    std::optional<std::string> generatedTitle;
    std::optional<std::string> templateId;
    std::string title;
    bool titleUserSet = false;
    std::vector<MeetingSpeakerRecord> meetingSpeakers;
    std::vector<MeetingSegmentRecord> meetingSegments;
    std::vector<MeetingActionItemRecord> meetingActionItems;
    std::vector<MeetingQARecord> meetingQA;
    std::vector<MeetingNoteRecord> meetingNotes;

    // The parts the legacy edit journal's snapshots never held.
    struct LegacyFillIns {
        std::string title;
        bool titleUserSet = false;
        std::vector<MeetingQARecord> meetingQA;
        std::vector<MeetingNoteRecord> meetingNotes;
    };

    // Reads the meeting's current state inside the caller's transaction. A meeting without a
    // row gives an empty title, no flags and empty lists.
    static MeetingFullSnapshot capture(Connection& db, const Uuid& meetingId);
    // Writes this state back over the meeting. Run inside a write transaction: a failure part
    // way leaves the rollback to the caller. Question-and-answer rows are never deleted or
    // inserted; only their links to notes follow the snapshot.
    void apply(Connection& db, const Uuid& meetingId) const;

    static LegacyFillIns legacyFillIns(Connection& db, const Uuid& meetingId);
    static std::vector<MeetingQARecord> fetchQA(Connection& db, const std::string& meetingIdStr);
    static std::vector<MeetingNoteRecord> fetchNotes(Connection& db, const std::string& meetingIdStr);
};

nlohmann::json snapshotToJson(const MeetingFullSnapshot& snapshot);
// Throws on a missing list or a mistyped field; the version is taken as written.
MeetingFullSnapshot snapshotFromJson(const nlohmann::json& j);

}  // namespace quillmere
