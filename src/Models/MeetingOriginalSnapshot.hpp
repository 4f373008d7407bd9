#pragma once

#include "Core/Uuid.hpp"
#include "Database/RecordCoding.hpp"
#include "Models/MeetingFullSnapshot.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace quillmere {

class Connection;

// The write-once original floor of a meeting ("meeting_original_snapshot").
struct MeetingOriginalSnapshotRecord {
    static constexpr const char* databaseTableName = "meeting_original_snapshot";

    std::string meetingId;
    double capturedAt = 0;
    std::int64_t schemaVersion = 1;
    Blob payload;
    std::string contentHash;

    template <class S, class V>
    static void fields(S& s, V& v) {
        v("meeting_id", s.meetingId);
        v("captured_at", s.capturedAt);
        v("schema_version", s.schemaVersion);
        v("payload", s.payload);
        v("content_hash", s.contentHash);
    }
};

// The state of a meeting immediately before its first edit, captured lazily and never changed.
// Every operation runs inside the caller's transaction.
namespace MeetingOriginalSnapshot {

void insert(Connection& db, const Uuid& meetingId, const MeetingFullSnapshot& snapshot);
// Captures and stores the floor unless one exists; true when it did so now.
bool captureIfAbsent(Connection& db, const Uuid& meetingId);
// The decoded floor, or nothing when the meeting has none; throws the codec's errors.
std::optional<MeetingFullSnapshot> load(Connection& db, const Uuid& meetingId);
std::optional<MeetingOriginalSnapshotRecord> fetchRecord(Connection& db, const Uuid& meetingId);

}  // namespace MeetingOriginalSnapshot

namespace OriginalSnapshotProvenance {
// True when the meeting's history was rebuilt from the legacy edit journal.
bool isLegacyBackfilled(Connection& db, const Uuid& meetingId);
}  // namespace OriginalSnapshotProvenance

}  // namespace quillmere
