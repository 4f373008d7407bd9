#include "Models/MeetingOriginalSnapshot.hpp"

#include "Core/Instant.hpp"
#include "Database/Connection.hpp"
#include "Models/SnapshotPayloadCodec.hpp"

namespace quillmere {

void MeetingOriginalSnapshot::insert(Connection& db, const Uuid& meetingId, const MeetingFullSnapshot& snapshot) {
    auto encoded = SnapshotPayloadCodec::encode(snapshot);
    MeetingOriginalSnapshotRecord record{meetingId.string(), Instant::now().unixSeconds(), 1,
                                         std::move(encoded.payload), std::move(encoded.contentHash)};
    insertRecord(db, record);
}

bool MeetingOriginalSnapshot::captureIfAbsent(Connection& db, const Uuid& meetingId) {
    if (db.fetchInt("SELECT 1 FROM meeting_original_snapshot WHERE meeting_id = ? LIMIT 1", {meetingId.string()})) {
        return false;
    }
    insert(db, meetingId, MeetingFullSnapshot::capture(db, meetingId));
    return true;
}

std::optional<MeetingOriginalSnapshotRecord> MeetingOriginalSnapshot::fetchRecord(Connection& db,
                                                                                  const Uuid& meetingId) {
    return fetchOneRecord<MeetingOriginalSnapshotRecord>(
        db, "SELECT * FROM meeting_original_snapshot WHERE meeting_id = ?", {meetingId.string()});
}

std::optional<MeetingFullSnapshot> MeetingOriginalSnapshot::load(Connection& db, const Uuid& meetingId) {
    auto record = fetchRecord(db, meetingId);
    if (!record) return std::nullopt;
    return SnapshotPayloadCodec::decode(record->payload, record->contentHash);
}

bool OriginalSnapshotProvenance::isLegacyBackfilled(Connection& db, const Uuid& meetingId) {
    return db
        .fetchInt("SELECT 1 FROM meeting_change_log WHERE meeting_id = ? AND op_type = 'legacyImport' LIMIT 1",
                  {meetingId.string()})
        .has_value();
}

}  // namespace quillmere
