#include "Database/OriginalSnapshotBackfill.hpp"

#include "Core/Uuid.hpp"
#include "Database/Connection.hpp"
#include "Database/LegacySnapshotPayload.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <chrono>

namespace quillmere {

int OriginalSnapshotBackfill::run(Connection& db) {
    const auto ids = db.fetchTexts(
        "SELECT DISTINCT j.meeting_id FROM meeting_edit_journal j WHERE NOT EXISTS "
        "(SELECT 1 FROM meeting_original_snapshot s WHERE s.meeting_id = j.meeting_id)");
    const auto started = std::chrono::steady_clock::now();
    int count = 0;
    for (const auto& rawId : ids) {
        const auto uuid = Uuid::parse(rawId);
        if (!uuid) continue;
        const auto json = db.fetchText(
            "SELECT snapshot_json FROM meeting_edit_journal WHERE meeting_id = ? ORDER BY seq ASC LIMIT 1", {rawId});
        if (!json) continue;
        MeetingCorrectionSnapshot snapshot;
        try {
            snapshot = MeetingCorrectionSnapshot::decode(*json);
        } catch (const std::exception&) {
            continue;
        }
        const std::string meetingId = LegacySnapshotPayload::resolveMeetingId(db, uuid->string(), rawId);
        const auto fillIns = LegacySnapshotPayload::legacyFillIns(db, meetingId);
        const std::string full = LegacySnapshotPayload::fullSnapshotJson(snapshot, fillIns);
        const Blob payload = LegacySnapshotPayload::compress(full);
        const std::string hash = LegacySnapshotPayload::sha256Hex(full);
        const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        db.execute(
            "INSERT INTO meeting_original_snapshot (meeting_id, captured_at, schema_version, payload, content_hash) "
            "VALUES (?, ?, ?, ?, ?)",
            {meetingId, now, std::int64_t{1}, payload, hash});
        ++count;
    }
    if (count >= 1) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        Log::system().info(fmt::format("🗄️ Original-snapshot backfill: materialized {} floor(s) from edit-journal "
                                       "history in {}ms",
                                       count, ms.count()));
    }
    return count;
}

}  // namespace quillmere
