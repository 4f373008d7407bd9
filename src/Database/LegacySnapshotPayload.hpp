#pragma once

#include "Database/DatabaseValue.hpp"
#include "Database/Records/MeetingHistoryRecords.hpp"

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

Blob compress(const std::string& bytes);
// Throws DatabaseError when the blob is short, oversized or does not inflate to its length.
std::string decompress(const Blob& blob);
std::string sha256Hex(const std::string& bytes);

}  // namespace LegacySnapshotPayload
}  // namespace quillmere
