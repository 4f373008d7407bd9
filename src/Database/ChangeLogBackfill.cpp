#include "Database/ChangeLogBackfill.hpp"

#include "Core/Uuid.hpp"
#include "Database/Connection.hpp"
#include "Database/LegacySnapshotPayload.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <chrono>

namespace quillmere {

int ChangeLogBackfill::run(Connection& db) {
    const auto walk = LegacySnapshotPayload::forEachJournalMeeting(
        db,
        "SELECT DISTINCT j.meeting_id FROM meeting_edit_journal j WHERE NOT EXISTS "
        "(SELECT 1 FROM meeting_change_log c WHERE c.meeting_id = j.meeting_id)",
        [&](const std::string& rawId, const Uuid& uuid) {
            const auto entries =
                fetchAllRecords<MeetingEditJournalRecord>(db, "WHERE meeting_id = ? ORDER BY seq ASC", {rawId});
            if (entries.empty()) return false;
            const auto fillIns = LegacySnapshotPayload::legacyFillIns(
                db, LegacySnapshotPayload::resolveMeetingId(db, uuid.string(), rawId));
            std::int64_t position = 0;
            for (const auto& entry : entries) {
                ++position;  // a skipped entry still uses up its position
                const auto snapshot = LegacySnapshotPayload::decodeJournalSnapshot(entry.snapshotJson);
                if (!snapshot) continue;
                const auto encoded = LegacySnapshotPayload::encodeFullSnapshot(*snapshot, fillIns);
                std::optional<std::string> label = entry.label;
                if (!label) label = entry.userInput;
                if (!label) label = entry.correctionType;
                db.execute(
                    "INSERT INTO meeting_change_log (meeting_id, seq, created_at, source, op_type, label, projections, "
                    "schema_version, content_hash, corrupt, superseded_by_seq) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                    "?)",
                    {rawId, position, entry.createdAt, "system", "legacyImport", DatabaseValue(label), encoded.payload,
                     std::int64_t{1}, encoded.contentHash, std::int64_t{0}, nullptr});
            }
            db.execute("UPDATE meetings SET next_ledger_seq = ?, ledger_cursor_seq = NULL WHERE id = ?",
                       {static_cast<std::int64_t>(entries.size()), rawId});
            return true;
        });
    if (walk.count >= 1) {
        Log::system().info(
            fmt::format("🗄️ Change-log backfill: seeded {} meeting(s) from edit-journal history in {}ms",
                        walk.count, walk.milliseconds));
    }
    return walk.count;
}

}  // namespace quillmere
