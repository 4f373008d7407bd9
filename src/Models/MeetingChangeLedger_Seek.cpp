#include "Models/LedgerUndoParticipants.hpp"
#include "Models/MeetingChangeLedger.hpp"
#include "Models/MeetingOriginalSnapshot.hpp"
#include "Models/SnapshotPayloadCodec.hpp"

#include "Database/Connection.hpp"

#include <algorithm>

namespace quillmere::MeetingChangeLedger {

namespace {

struct ActiveRow {
    std::int64_t seq = 0;
    std::optional<double> createdAt;
    std::optional<std::string> source;
    std::optional<std::string> opType;
    std::optional<std::string> label;
};

std::vector<ActiveRow> activeRows(Connection& db, const std::string& id) {
    std::vector<ActiveRow> rows;
    for (const auto& row :
         db.fetchAll("SELECT seq, created_at, source, op_type, label FROM meeting_change_log WHERE meeting_id = ? AND "
                     "superseded_by_seq IS NULL ORDER BY seq ASC",
                     {id})) {
        rows.push_back(
            {row[0].asInt64(), row.real("created_at"), row.text("source"), row.text("op_type"), row.text("label")});
    }
    return rows;
}

int positionOf(Connection& db, const Uuid& meetingId, const std::vector<ActiveRow>& rows) {
    std::vector<std::int64_t> seqs;
    seqs.reserve(rows.size());
    for (const auto& row : rows) seqs.push_back(row.seq);
    return currentPosition(cursorSeq(db, meetingId), seqs);
}

// Between two consecutive active entries only superseded rows should lie; when retention has
// deleted some of them the step between the two is collapsed and the first one's details are hidden.
bool stepCollapsed(Connection& db, const std::string& id, std::int64_t a, std::int64_t b) {
    if (b - a <= 1) return false;
    const std::int64_t between =
        db.fetchInt("SELECT COUNT(*) FROM meeting_change_log WHERE meeting_id = ? AND seq > ? AND seq < ?", {id, a, b})
            .value_or(0);
    return between != b - a - 1;
}

}  // namespace

MeetingFullSnapshot loadKeyframe(Connection& db, const Uuid& meetingId, std::int64_t seq) {
    auto row = fetchOneRecord<MeetingChangeLogRecord>(
        db, "SELECT * FROM meeting_change_log WHERE meeting_id = ? AND seq = ?", {meetingId.string(), seq});
    if (!row) throw LedgerError::corruptKeyframe(seq);
    try {
        if (!row->projections.empty()) return SnapshotPayloadCodec::decode(row->projections, row->contentHash);
        // The floor sentinel resolves only to the floor it was recorded against.
        auto floor = MeetingOriginalSnapshot::fetchRecord(db, meetingId);
        if (!floor || floor->contentHash != row->contentHash) throw LedgerError::corruptKeyframe(seq);
        return SnapshotPayloadCodec::decode(floor->payload, floor->contentHash);
    } catch (const LedgerError&) {
        throw;
    } catch (const SnapshotPayloadCodec::SnapshotCodecError&) {
        throw LedgerError::corruptKeyframe(seq);
    } catch (const nlohmann::json::exception&) {
        throw LedgerError::corruptKeyframe(seq);
    } catch (const std::invalid_argument&) {
        throw LedgerError::corruptKeyframe(seq);
    } catch (const DatabaseError& e) {
        // A record inside the keyframe that does not decode is a corrupt keyframe; other
        // database errors propagate as they are.
        if (e.kind() == DatabaseError::Kind::rowDecoding) throw LedgerError::corruptKeyframe(seq);
        throw;
    }
}

bool seek(Connection& db, const Uuid& meetingId, int position) {
    const std::string id = meetingId.string();
    const auto active = activeSeqs(db, meetingId);
    const int n = static_cast<int>(active.size());
    const int p = currentPosition(cursorSeq(db, meetingId), active);
    const int t = std::clamp(position, 0, n);
    if (t == p) return false;

    if (p == n && t < n) stashTipHolding(db, meetingId, MeetingFullSnapshot::capture(db, meetingId));

    auto participants = LedgerUndoParticipants::current();
    auto work = participants->retroEnrollPendingWork(db, meetingId, t, active);
    auto merges = participants->profileMergePendingWork(db, meetingId, t, active);
    auto voices = participants->profileVoicePendingWork(db, meetingId, t, active);
    work.insert(work.end(), std::make_move_iterator(merges.begin()), std::make_move_iterator(merges.end()));
    work.insert(work.end(), std::make_move_iterator(voices.begin()), std::make_move_iterator(voices.end()));
    participants->converge(std::move(work), db);

    if (t == n) {
        auto tip = loadTipHolding(db, meetingId);
        if (!tip) throw LedgerError::missingTipHolding();
        tip->apply(db, meetingId);
        db.execute("UPDATE meetings SET ledger_tip_snapshot = NULL, ledger_tip_hash = NULL, ledger_cursor_seq = NULL "
                   "WHERE id = ?",
                   {id});
    } else if (t == 0) {
        auto floor = MeetingOriginalSnapshot::load(db, meetingId);
        if (!floor) throw LedgerError::missingOriginalSnapshot();
        floor->apply(db, meetingId);
        db.execute("UPDATE meetings SET ledger_cursor_seq = ? WHERE id = ?", {active.front(), id});
    } else {
        const std::int64_t seq = active[static_cast<std::size_t>(t)];
        loadKeyframe(db, meetingId, seq).apply(db, meetingId);
        db.execute("UPDATE meetings SET ledger_cursor_seq = ? WHERE id = ?", {seq, id});
    }

    participants->reconcileGlobalIdentity(db, meetingId);
    return true;
}

Gating gating(Connection& db, const Uuid& meetingId) {
    const std::string id = meetingId.string();
    const auto rows = activeRows(db, id);
    const int n = static_cast<int>(rows.size());
    const int p = positionOf(db, meetingId, rows);
    const bool floor = hasOriginalFloor(db, meetingId);

    Gating g;
    g.position = p;
    g.count = n;
    g.canUndo = p > 0;
    g.canRedo = p < n;
    g.canRestore = floor && p > 0;
    if (p >= 1) {
        const auto& current = rows[static_cast<std::size_t>(p - 1)];
        const bool collapsed = p < n && stepCollapsed(db, id, current.seq, rows[static_cast<std::size_t>(p)].seq);
        if (!collapsed) {
            g.currentLabel = current.label;
            g.currentCreatedAt = current.createdAt;
        }
    }
    if (p < n) g.redoLabel = rows[static_cast<std::size_t>(p)].label;
    if (n > 0) g.firstEditCreatedAt = rows.front().createdAt;
    return g;
}

std::vector<LedgerHistoryEntry> history(Connection& db, const Uuid& meetingId) {
    const std::string id = meetingId.string();
    const auto rows = activeRows(db, id);
    const int n = static_cast<int>(rows.size());
    const int p = positionOf(db, meetingId, rows);

    std::vector<LedgerHistoryEntry> out;
    out.push_back({0, std::nullopt, std::string("system"), std::nullopt, std::string("Original"), p == 0, n == 0});
    for (int i = 0; i < n; ++i) {
        const auto& row = rows[static_cast<std::size_t>(i)];
        LedgerHistoryEntry entry{i + 1, row.createdAt, row.source, row.opType, row.label, i + 1 == p, i == n - 1};
        if (i + 1 < n && stepCollapsed(db, id, row.seq, rows[static_cast<std::size_t>(i + 1)].seq)) {
            entry.createdAt.reset();
            entry.source.reset();
            entry.opType.reset();
            entry.label.reset();
        }
        out.push_back(std::move(entry));
    }
    return out;
}

std::optional<std::int64_t> currentTipSeq(Connection& db, const Uuid& meetingId) {
    return db.fetchInt(
        "SELECT seq FROM meeting_change_log WHERE meeting_id = ? AND superseded_by_seq IS NULL ORDER BY seq DESC "
        "LIMIT 1",
        {meetingId.string()});
}

bool hasOriginalFloor(Connection& db, const Uuid& meetingId) {
    return db.fetchInt("SELECT 1 FROM meeting_original_snapshot WHERE meeting_id = ? LIMIT 1", {meetingId.string()})
        .has_value();
}

}  // namespace quillmere::MeetingChangeLedger
