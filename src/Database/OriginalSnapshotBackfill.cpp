#include "Database/OriginalSnapshotBackfill.hpp"

#include "Core/Uuid.hpp"
#include "Database/Connection.hpp"
#include "Database/LegacySnapshotPayload.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <chrono>

namespace quillmere {

int OriginalSnapshotBackfill::run(Connection& db) {
    const auto walk = LegacySnapshotPayload::forEachJournalMeeting(
        db,
        "SELECT DISTINCT j.meeting_id FROM meeting_edit_journal j WHERE NOT EXISTS "
        "(SELECT 1 FROM meeting_original_snapshot s WHERE s.meeting_id = j.meeting_id)",
        [&](const std::string& rawId, const Uuid& uuid) {
            const auto json = db.fetchText(
                "SELECT snapshot_json FROM meeting_edit_journal WHERE meeting_id = ? ORDER BY seq ASC LIMIT 1",
                {rawId});
            if (!json) return false;
            const auto snapshot = LegacySnapshotPayload::decodeJournalSnapshot(*json);
            if (!snapshot) return false;
            const std::string meetingId = LegacySnapshotPayload::resolveMeetingId(db, uuid.string(), rawId);
            const auto fillIns = LegacySnapshotPayload::legacyFillIns(db, meetingId);
            const auto encoded = LegacySnapshotPayload::encodeFullSnapshot(*snapshot, fillIns);
            const double now =
                std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
            db.execute("INSERT INTO meeting_original_snapshot (meeting_id, captured_at, schema_version, payload, "
                       "content_hash) VALUES (?, ?, ?, ?, ?)",
                       {meetingId, now, std::int64_t{1}, encoded.payload, encoded.contentHash});
            return true;
        });
    if (walk.count >= 1) {
        Log::system().info(fmt::format(
            "🗄️ Original-snapshot backfill: materialized {} floor(s) from edit-journal history in {}ms",
            walk.count, walk.milliseconds));
    }
    return walk.count;
}

}  // namespace quillmere
