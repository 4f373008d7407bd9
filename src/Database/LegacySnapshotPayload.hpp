#pragma once

#include "Core/Uuid.hpp"
#include "Database/DatabaseValue.hpp"
#include "Database/Records/MeetingHistoryRecords.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {

class Connection;

// What the backfills of the older edit journal need to build a full meeting snapshot: the
// parts the older correction snapshot never held, read from the meeting's current rows, and
// the stored payload form (sorted-key JSON, its SHA-256, and the compressed blob: an 8-byte
// little-endian length followed by a raw DEFLATE stream).
namespace LegacySnapshotPayload {

struct FillIns {
    std::string title;
    bool titleUserSet = false;
    std::vector<MeetingQARecord> meetingQA;
    std::vector<MeetingNoteRecord> meetingNotes;
};
FillIns legacyFillIns(Connection& db, const std::string& canonicalMeetingId);

// The identifier to write for a journal's meeting: the canonical upper-case form, unless only
// the form stored in the journal names an existing meeting (older rows in lower case), in
// which case that one, so the new row never points at a meeting that does not exist.
std::string resolveMeetingId(Connection& db, const std::string& canonical, const std::string& stored);

// The full snapshot (version 1) as JSON with sorted keys.
std::string fullSnapshotJson(const MeetingCorrectionSnapshot& snapshot, const FillIns& fillIns);

// A journal entry's correction snapshot; nothing when it does not decode (the backfills skip
// such entries without a word).
std::optional<MeetingCorrectionSnapshot> decodeJournalSnapshot(const std::string& snapshotJson);

// The stored form of a full snapshot: the compressed sorted-key JSON and the SHA-256 of the
// uncompressed bytes.
struct EncodedSnapshot {
    Blob payload;
    std::string contentHash;
};
EncodedSnapshot encodeFullSnapshot(const MeetingCorrectionSnapshot& snapshot, const FillIns& fillIns);

// Runs `seed` for every meeting identifier that `selectMeetingIds` returns and that parses as a
// UUID (others are skipped), with the identifier as stored and as parsed; `seed` returns whether
// it counts. Returns the count and the milliseconds the walk took.
struct JournalWalk {
    int count = 0;
    std::int64_t milliseconds = 0;
};
JournalWalk forEachJournalMeeting(Connection& db, const std::string& selectMeetingIds,
                                  const std::function<bool(const std::string& stored, const Uuid& uuid)>& seed);

Blob compress(const std::string& bytes);
// Throws DatabaseError when the blob is short, oversized or does not inflate to its length.
std::string decompress(const Blob& blob);
std::string sha256Hex(const std::string& bytes);

}  // namespace LegacySnapshotPayload
}  // namespace quillmere
