#include "Database/ChangeLogBackfill.hpp"

#include "Core/Uuid.hpp"
#include "Database/Connection.hpp"
#include "Database/LegacySnapshotPayload.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <chrono>

namespace quillmere {

int ChangeLogBackfill::run(Connection& db) {
    const auto ids = db.fetchTexts(
        "SELECT DISTINCT j.meeting_id FROM meeting_edit_journal j WHERE NOT EXISTS "
        "(SELECT 1 FROM meeting_change_log c WHERE c.meeting_id = j.meeting_id)");
    const auto started = std::chrono::steady_clock::now();
    int count = 0;
    for (const auto& rawId : ids) {
        const auto uuid = Uuid::parse(rawId);
        if (!uuid) continue;
        const auto entries =
            fetchAllRecords<MeetingEditJournalRecord>(db, "WHERE meeting_id = ? ORDER BY seq ASC", {rawId});
        if (entries.empty()) continue;
        const auto fillIns = LegacySnapshotPayload::legacyFillIns(
            db, LegacySnapshotPayload::resolveMeetingId(db, uuid->string(), rawId));
        std::int64_t position = 0;
        for (const auto& entry : entries) {
            ++position;  // a skipped entry still uses up its position
            MeetingCorrectionSnapshot snapshot;
            try {
                snapshot = MeetingCorrectionSnapshot::decode(entry.snapshotJson);
            } catch (const std::exception&) {
                continue;
            }
            const std::string full = LegacySnapshotPayload::fullSnapshotJson(snapshot, fillIns);
            const std::string hash = LegacySnapshotPayload::sha256Hex(full);
            const Blob projections = LegacySnapshotPayload::compress(full);
            std::optional<std::string> label = entry.label;
            if (!label) label = entry.userInput;
            if (!label) label = entry.correctionType;
            db.execute(
                "INSERT INTO meeting_change_log (meeting_id, seq, created_at, source, op_type, label, projections, "
                "schema_version, content_hash, corrupt, superseded_by_seq) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                {rawId, position, entry.createdAt, "system", "legacyImport", DatabaseValue(label), projections,
                 std::int64_t{1}, hash, std::int64_t{0}, nullptr});
        }
        db.execute("UPDATE meetings SET next_ledger_seq = ?, ledger_cursor_seq = NULL WHERE id = ?",
                   {static_cast<std::int64_t>(entries.size()), rawId});
        ++count;
    }
    if (count >= 1) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        Log::system().info(fmt::format("🗄️ Change-log backfill: seeded {} meeting(s) from edit-journal history in {}ms",
                                       count, ms.count()));
    }
    return count;
}

}  // namespace quillmere
