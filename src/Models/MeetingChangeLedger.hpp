#pragma once

#include "Core/Uuid.hpp"
#include "Database/RecordCoding.hpp"
#include "Models/MeetingFullSnapshot.hpp"
#include "Models/RawValueEnum.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillmere {

class Connection;

// Where a change-ledger entry came from. `mcp`, `automatic` and `system` are tip-only: an edit
// from them while the user has rewound first fast-forwards the meeting to its tip.
enum class LedgerSource { ui, voice, mcp, automatic, system };

template <>
struct RawValues<LedgerSource> {
    static constexpr std::array<std::pair<LedgerSource, std::string_view>, 5> table{{
        {LedgerSource::ui, "ui"},
        {LedgerSource::voice, "voice"},
        {LedgerSource::mcp, "mcp"},
        {LedgerSource::automatic, "auto"},
        {LedgerSource::system, "system"},
    }};
};

enum class LedgerOpType {
    correction,
    factual,
    segmentEdit,
    actionItems,
    summaryRegen,
    titleRename,
    noteAdd,
    noteRemove,
    restore,
    legacyImport,
    supersededTip,
    driftAnchor
};

template <>
struct RawValues<LedgerOpType> {
    using T = LedgerOpType;
    static constexpr std::array<std::pair<T, std::string_view>, 12> table{{
        {T::correction, "correction"},
        {T::factual, "factual"},
        {T::segmentEdit, "segmentEdit"},
        {T::actionItems, "actionItems"},
        {T::summaryRegen, "summaryRegen"},
        {T::titleRename, "titleRename"},
        {T::noteAdd, "noteAdd"},
        {T::noteRemove, "noteRemove"},
        {T::restore, "restore"},
        {T::legacyImport, "legacyImport"},
        {T::supersededTip, "supersededTip"},
        {T::driftAnchor, "driftAnchor"},
    }};
};

// One change-ledger entry ("meeting_change_log"). Empty `projections` mean the keyframe is
// the meeting's original floor.
struct MeetingChangeLogRecord {
    static constexpr const char* databaseTableName = "meeting_change_log";

    std::string meetingId;
    std::int64_t seq = 0;
    double createdAt = 0;
    std::string source;
    std::string opType;
    std::optional<std::string> label;
    Blob projections;
    std::int64_t schemaVersion = 1;
    std::string contentHash;
    bool corrupt = false;
    std::optional<std::int64_t> supersededBySeq;

    template <class S, class V>
    static void fields(S& s, V& v) {
        v("meeting_id", s.meetingId);
        v("seq", s.seq);
        v("created_at", s.createdAt);
        v("source", s.source);
        v("op_type", s.opType);
        v("label", s.label);
        v("projections", s.projections);
        v("schema_version", s.schemaVersion);
        v("content_hash", s.contentHash);
        v("corrupt", s.corrupt);
        v("superseded_by_seq", s.supersededBySeq);
    }
};

// A finished meeting's lossless, seekable edit history. Every operation takes the caller's
// connection and runs inside the caller's transaction; none opens one of its own.
namespace MeetingChangeLedger {

class LedgerError : public std::runtime_error {
public:
    enum class Kind { corruptKeyframe, missingOriginalSnapshot, missingTipHolding };

    static LedgerError corruptKeyframe(std::int64_t seq);
    static LedgerError missingOriginalSnapshot();
    static LedgerError missingTipHolding();

    Kind kind() const { return kind_; }
    // The entry whose keyframe failed to load (corruptKeyframe only).
    std::int64_t seq() const { return seq_; }

private:
    LedgerError(Kind kind, const std::string& message, std::int64_t seq = 0)
        : std::runtime_error(message), kind_(kind), seq_(seq) {}
    Kind kind_;
    std::int64_t seq_;
};

struct Gating {
    bool canUndo = false;
    bool canRedo = false;
    bool canRestore = false;
    int position = 0;
    int count = 0;
    std::optional<std::string> currentLabel;
    std::optional<std::string> redoLabel;
    std::optional<double> currentCreatedAt;
    std::optional<double> firstEditCreatedAt;

    friend bool operator==(const Gating&, const Gating&) = default;
};

struct LedgerHistoryEntry {
    int position = 0;
    std::optional<double> createdAt;
    std::optional<std::string> source;
    std::optional<std::string> opType;
    std::optional<std::string> label;
    bool isCurrent = false;
    bool isTip = false;

    friend bool operator==(const LedgerHistoryEntry&, const LedgerHistoryEntry&) = default;
};

// Row ceilings per meeting, read once per process from the environment.
struct RetentionCeilings {
    std::int64_t total = 1000;
    std::int64_t active = 500;  // 0 or less switches the active pass off

    static RetentionCeilings fromEnvironment();
    // A whole decimal number with an optional sign, else the fallback.
    static std::int64_t parse(const char* text, std::int64_t fallback);
};
const RetentionCeilings& retentionCeilings();

// Records an entry holding the meeting's pre-edit state; call before mutating. Returns its seq.
std::int64_t record(Connection& db, const Uuid& meetingId, LedgerSource source, LedgerOpType opType,
                    const std::optional<std::string>& label);

std::vector<std::int64_t> activeSeqs(Connection& db, const Uuid& meetingId);
std::optional<std::int64_t> cursorSeq(Connection& db, const Uuid& meetingId);
int currentPosition(std::optional<std::int64_t> cursor, const std::vector<std::int64_t>& active);
std::int64_t claimSeq(Connection& db, const Uuid& meetingId);
std::optional<MeetingFullSnapshot> loadTipHolding(Connection& db, const Uuid& meetingId);
void stashTipHolding(Connection& db, const Uuid& meetingId, const MeetingFullSnapshot& snapshot);
void markCorrupt(Connection& db, const Uuid& meetingId, std::int64_t seq);

void enforceSupersededRetention(Connection& db, const Uuid& meetingId);
void enforceSupersededRetention(Connection& db, const Uuid& meetingId, std::int64_t ceiling);
void enforceActiveRetention(Connection& db, const Uuid& meetingId);
void enforceActiveRetention(Connection& db, const Uuid& meetingId, std::int64_t ceiling);

// Warn once per meeting and run (key tag + ":" + meeting id); later calls log at debug level.
void logOncePerMeeting(const Uuid& meetingId, const std::string& message, const std::string& tag);
void logRetentionCeilingExceededOnce(const Uuid& meetingId, const std::string& message);

// Moves the meeting to `position` (clamped to 0..n); false when it already stood there.
bool seek(Connection& db, const Uuid& meetingId, int position);
MeetingFullSnapshot loadKeyframe(Connection& db, const Uuid& meetingId, std::int64_t seq);
Gating gating(Connection& db, const Uuid& meetingId);
std::vector<LedgerHistoryEntry> history(Connection& db, const Uuid& meetingId);
std::optional<std::int64_t> currentTipSeq(Connection& db, const Uuid& meetingId);
bool hasOriginalFloor(Connection& db, const Uuid& meetingId);

}  // namespace MeetingChangeLedger
}  // namespace quillmere
