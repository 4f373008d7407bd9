#include "Models/MeetingChangeLedger.hpp"

#include "Core/Instant.hpp"
#include "Database/Connection.hpp"
#include "Models/MeetingOriginalSnapshot.hpp"
#include "Models/SnapshotPayloadCodec.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>

namespace quillmere::MeetingChangeLedger {

namespace {

std::mutex retentionWarningLock;
std::set<std::string>& retentionWarningLoggedMeetings() {
    static std::set<std::string> keys;
    return keys;
}

// Both warn-once loggers share one set of keys: a first occurrence warns, repeats go to debug.
void warnOnce(const std::string& key, const std::string& message) {
    bool first = false;
    {
        std::lock_guard guard(retentionWarningLock);
        first = retentionWarningLoggedMeetings().insert(key).second;
    }
    if (first) {
        Log::system().warning("🗄️ " + message, true);
    } else {
        Log::system().debug([&] { return "🗄️ " + message + " (already warned this session)"; });
    }
}

bool isTipOnly(LedgerSource source) {
    return source == LedgerSource::mcp || source == LedgerSource::automatic || source == LedgerSource::system;
}

// Runs `body` inside a nested savepoint: released when it returns, rolled back when it throws.
template <class F>
void inSavepoint(Connection& db, const char* name, F&& body) {
    db.execute(std::string("SAVEPOINT ") + name);
    try {
        body();
    } catch (...) {
        db.execute(std::string("ROLLBACK TO SAVEPOINT ") + name);
        db.execute(std::string("RELEASE SAVEPOINT ") + name);
        throw;
    }
    db.execute(std::string("RELEASE SAVEPOINT ") + name);
}

void insertEntry(Connection& db, const Uuid& meetingId, std::int64_t seq, LedgerSource source, LedgerOpType opType,
                 std::optional<std::string> label, Blob projections, std::string hash,
                 std::optional<std::int64_t> supersededBy) {
    MeetingChangeLogRecord row;
    row.meetingId = meetingId.string();
    row.seq = seq;
    row.createdAt = Instant::now().unixSeconds();
    row.source = std::string(rawValue(source));
    row.opType = std::string(rawValue(opType));
    row.label = std::move(label);
    row.projections = std::move(projections);
    row.schemaVersion = 1;
    row.contentHash = std::move(hash);
    row.corrupt = false;
    row.supersededBySeq = supersededBy;
    insertRecord(db, row);
}

void clearTipHolding(Connection& db, const std::string& id) {
    db.execute("UPDATE meetings SET ledger_tip_snapshot = NULL, ledger_tip_hash = NULL WHERE id = ?", {id});
}

}  // namespace

LedgerError LedgerError::corruptKeyframe(std::int64_t seq) {
    return {Kind::corruptKeyframe, fmt::format("The change-log keyframe at seq {} is corrupt", seq), seq};
}
LedgerError LedgerError::missingOriginalSnapshot() {
    return {Kind::missingOriginalSnapshot, "The meeting has no original snapshot"};
}
LedgerError LedgerError::missingTipHolding() {
    return {Kind::missingTipHolding, "The meeting's latest state was not stashed"};
}

std::int64_t RetentionCeilings::parse(const char* text, std::int64_t fallback) {
    if (!text || !*text) return fallback;
    const char* digits = text;
    if (*digits == '+' || *digits == '-') ++digits;
    if (!*digits) return fallback;
    for (const char* c = digits; *c; ++c) {
        if (*c < '0' || *c > '9') return fallback;
    }
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    if (errno == ERANGE || end == text || *end != '\0') return fallback;
    return value;
}

RetentionCeilings RetentionCeilings::fromEnvironment() {
    RetentionCeilings ceilings;
    ceilings.total = parse(std::getenv("QUILLMERE_LEDGER_MAX_ENTRIES"), 1000);
    ceilings.active = parse(std::getenv("QUILLMERE_LEDGER_MAX_ACTIVE"), 500);
    return ceilings;
}

const RetentionCeilings& retentionCeilings() {
    static const RetentionCeilings ceilings = RetentionCeilings::fromEnvironment();
    return ceilings;
}

std::vector<std::int64_t> activeSeqs(Connection& db, const Uuid& meetingId) {
    std::vector<std::int64_t> seqs;
    for (const auto& row : db.fetchAll(
             "SELECT seq FROM meeting_change_log WHERE meeting_id = ? AND superseded_by_seq IS NULL ORDER BY seq ASC",
             {meetingId.string()})) {
        seqs.push_back(row[0].asInt64());
    }
    return seqs;
}

std::optional<std::int64_t> cursorSeq(Connection& db, const Uuid& meetingId) {
    return db.fetchInt("SELECT ledger_cursor_seq FROM meetings WHERE id = ?", {meetingId.string()});
}

int currentPosition(std::optional<std::int64_t> cursor, const std::vector<std::int64_t>& active) {
    const int n = static_cast<int>(active.size());
    if (!cursor) return n;
    if (*cursor == 0) return 0;
    auto it = std::find(active.begin(), active.end(), *cursor);
    return it == active.end() ? n : static_cast<int>(it - active.begin());
}

std::int64_t claimSeq(Connection& db, const Uuid& meetingId) {
    const std::string id = meetingId.string();
    // One statement, so processes sharing the database file can never claim the same seq.
    if (auto claimed = db.fetchInt(
            "UPDATE meetings SET next_ledger_seq = next_ledger_seq + 1 WHERE id = ? RETURNING next_ledger_seq", {id})) {
        return *claimed;
    }
    const std::int64_t next = db.fetchInt("SELECT next_ledger_seq FROM meetings WHERE id = ?", {id}).value_or(0) + 1;
    db.execute("UPDATE meetings SET next_ledger_seq = ? WHERE id = ?", {next, id});
    return next;
}

std::optional<MeetingFullSnapshot> loadTipHolding(Connection& db, const Uuid& meetingId) {
    auto row =
        db.fetchOne("SELECT ledger_tip_snapshot, ledger_tip_hash FROM meetings WHERE id = ?", {meetingId.string()});
    if (!row) return std::nullopt;
    auto blob = row->blob("ledger_tip_snapshot");
    auto hash = row->text("ledger_tip_hash");
    if (!blob || !hash) return std::nullopt;
    return SnapshotPayloadCodec::decode(*blob, *hash);
}

void stashTipHolding(Connection& db, const Uuid& meetingId, const MeetingFullSnapshot& snapshot) {
    auto encoded = SnapshotPayloadCodec::encode(snapshot);
    db.execute("UPDATE meetings SET ledger_tip_snapshot = ?, ledger_tip_hash = ? WHERE id = ?",
               {std::move(encoded.payload), encoded.contentHash, meetingId.string()});
}

void markCorrupt(Connection& db, const Uuid& meetingId, std::int64_t seq) {
    db.execute("UPDATE meeting_change_log SET corrupt = 1 WHERE meeting_id = ? AND seq = ?", {meetingId.string(), seq});
}

void logOncePerMeeting(const Uuid& meetingId, const std::string& message, const std::string& tag) {
    warnOnce(tag + ":" + meetingId.string(), message);
}

void logRetentionCeilingExceededOnce(const Uuid& meetingId, const std::string& message) {
    warnOnce(meetingId.string(), message);
}

void enforceSupersededRetention(Connection& db, const Uuid& meetingId) {
    enforceSupersededRetention(db, meetingId, retentionCeilings().total);
}

void enforceSupersededRetention(Connection& db, const Uuid& meetingId, std::int64_t ceiling) {
    const std::string id = meetingId.string();
    const std::int64_t count =
        db.fetchInt("SELECT COUNT(*) FROM meeting_change_log WHERE meeting_id = ?", {id}).value_or(0);
    if (count <= ceiling) return;
    const std::int64_t excess = count - ceiling;
    db.execute("DELETE FROM meeting_change_log WHERE meeting_id = ? AND seq IN (SELECT seq FROM meeting_change_log "
               "WHERE meeting_id = ? AND superseded_by_seq IS NOT NULL ORDER BY seq ASC LIMIT ?)",
               {id, id, excess});
    const std::int64_t deleted = db.changes();
    if (deleted > 0) {
        Log::system().debug([&] {
            return fmt::format("🗄️ Ledger retention: meeting has {} rows (ceiling {}); shed {} oldest superseded "
                               "(abandoned-branch) "
                               "rows. Active timeline preserved.",
                               count, ceiling, deleted);
        });
    }
    if (deleted < excess) {
        logRetentionCeilingExceededOnce(
            meetingId, fmt::format("Ledger retention: meeting has {} rows past the total-row ceiling ({}) after "
                                   "shedding {} superseded rows; no more superseded (abandoned-branch) rows exist "
                                   "to shed at this stage.",
                                   count - deleted, ceiling, deleted));
    }
}

void enforceActiveRetention(Connection& db, const Uuid& meetingId) {
    enforceActiveRetention(db, meetingId, retentionCeilings().active);
}

void enforceActiveRetention(Connection& db, const Uuid& meetingId, std::int64_t ceiling) {
    if (ceiling <= 0) return;
    const std::string id = meetingId.string();
    const auto active = activeSeqs(db, meetingId);
    const auto n = static_cast<std::int64_t>(active.size());
    if (n <= ceiling) return;
    const std::int64_t excess = n - ceiling;
    const int p = currentPosition(cursorSeq(db, meetingId), active);
    // The first entry is the floor placeholder and nothing at or after the cursor may go.
    const std::int64_t allowed = std::min<std::int64_t>(p - 1, excess);
    if (allowed < 1) {
        logRetentionCeilingExceededOnce(
            meetingId, fmt::format("Ledger active retention: meeting has {} active rows past the ceiling ({}), but "
                                   "the cursor (position {}) blocks every shed candidate; accepted — nothing shed "
                                   "past the cursor.",
                                   n, ceiling, p));
        return;
    }
    db.execute("DELETE FROM meeting_change_log WHERE meeting_id = ? AND seq IN (SELECT seq FROM meeting_change_log "
               "WHERE meeting_id = ? AND superseded_by_seq IS NULL AND seq > ? ORDER BY seq ASC LIMIT ?)",
               {id, id, active.front(), allowed});
    const std::int64_t deleted = db.changes();
    if (deleted > 0) {
        Log::system().debug([&] {
            return fmt::format(
                "🗄️ Ledger active retention: meeting had {} active rows (ceiling {}); shed {} oldest active rows "
                "(floor placeholder protected). History now collapses toward the floor (position 0) plus the {} "
                "survivors.",
                n, ceiling, deleted, n - deleted);
        });
    }
    if (deleted < excess) {
        logRetentionCeilingExceededOnce(
            meetingId, fmt::format("Ledger active retention: meeting still has {} active rows past the ceiling ({}) "
                                   "after shedding the {} entries the cursor (position {}) allowed; accepted.",
                                   n - deleted, ceiling, deleted, p));
    }
}

std::int64_t record(Connection& db, const Uuid& meetingId, LedgerSource source, LedgerOpType opType,
                    const std::optional<std::string>& label) {
    const std::string id = meetingId.string();
    MeetingOriginalSnapshot::captureIfAbsent(db, meetingId);

    if (isTipOnly(source)) {
        const auto active = activeSeqs(db, meetingId);
        const int n = static_cast<int>(active.size());
        const int p = currentPosition(cursorSeq(db, meetingId), active);
        if (p < n) {
            try {
                inSavepoint(db, "ledger_tip_only_fast_forward", [&] { seek(db, meetingId, n); });
                Log::system().notice(fmt::format("🗄️ Ledger tip-only: fast-forwarded a {} edit to the tip (user "
                                                 "was rewound to position {}/{}).",
                                                 rawValue(source), p, n));
            } catch (const std::exception& e) {
                Log::system().warning(
                    fmt::format(
                        "🗄️ Ledger tip-only: could not fast-forward a {} edit to the tip (position {}/{}) — "
                        "rolled the attempt back and branched from where the user is instead: {}",
                        rawValue(source), p, n, e.what()),
                    true);
            }
        }
    }

    const auto active = activeSeqs(db, meetingId);
    const int n = static_cast<int>(active.size());
    const int p = currentPosition(cursorSeq(db, meetingId), active);

    auto encoded = SnapshotPayloadCodec::encode(MeetingFullSnapshot::capture(db, meetingId));
    Blob keyframe = std::move(encoded.payload);
    const std::string hash = encoded.contentHash;
    std::optional<std::string> driftAnchorHash;
    if (n == 0 || p == 0) {
        if (auto floorHash =
                db.fetchText("SELECT content_hash FROM meeting_original_snapshot WHERE meeting_id = ?", {id})) {
            if (*floorHash == hash) {
                keyframe.clear();  // byte-identical to the floor, which already stores it
            } else {
                driftAnchorHash = *floorHash;
                logOncePerMeeting(
                    meetingId,
                    fmt::format("Ledger: meeting {} changed outside the change log (the pre-edit state differs from "
                                "the Original floor at position 0) — inserting a floor anchor so those changes stay "
                                "undoable instead of being skipped past.",
                                id),
                    "drift");
            }
        }
    }

    std::optional<SnapshotPayloadCodec::EncodedPayload> tipHolding;
    std::optional<std::int64_t> tipSeq;
    if (p < n) {
        if (auto tip = loadTipHolding(db, meetingId)) {
            tipSeq = claimSeq(db, meetingId);
            tipHolding = SnapshotPayloadCodec::encode(*tip);
        }
    }
    std::optional<std::int64_t> driftSeq;
    if (driftAnchorHash) driftSeq = claimSeq(db, meetingId);
    const std::int64_t newSeq = claimSeq(db, meetingId);

    if (p < n) {
        if (tipHolding) {
            // The abandoned live state is kept as an entry of its own, already off the timeline.
            insertEntry(db, meetingId, *tipSeq, LedgerSource::system, LedgerOpType::supersededTip,
                        std::string("Superseded tip"), std::move(tipHolding->payload), tipHolding->contentHash, newSeq);
        }
        db.execute(
            "UPDATE meeting_change_log SET superseded_by_seq = ? WHERE meeting_id = ? AND superseded_by_seq IS NULL "
            "AND seq >= ?",
            {newSeq, id, active[static_cast<std::size_t>(p)]});
        clearTipHolding(db, id);
    }
    if (driftSeq) {
        insertEntry(db, meetingId, *driftSeq, LedgerSource::system, LedgerOpType::driftAnchor, std::nullopt, Blob{},
                    *driftAnchorHash, std::nullopt);
    }
    insertEntry(db, meetingId, newSeq, source, opType, label, std::move(keyframe), hash, std::nullopt);
    db.execute("UPDATE meetings SET ledger_cursor_seq = NULL WHERE id = ?", {id});

    enforceSupersededRetention(db, meetingId);
    enforceActiveRetention(db, meetingId);
    return newSeq;
}

}  // namespace quillmere::MeetingChangeLedger
