#include "Database/LegacySnapshotPayload.hpp"

#include "Core/JsonEncoder.hpp"
#include "Database/Connection.hpp"
#include "Platform/Crypto/Crypto.hpp"

#include "Platform/Compression/LengthPrefixedDeflate.hpp"

namespace quillmere::LegacySnapshotPayload {

namespace {

DatabaseError payloadError(const char* what) {
    return DatabaseError(DatabaseError::Kind::other, std::string("Snapshot payload: ") + what);
}
}  // namespace

FillIns legacyFillIns(Connection& db, const std::string& canonicalMeetingId) {
    FillIns f;
    if (auto row = db.fetchOne("SELECT title, title_user_set FROM meetings WHERE id = ?", {canonicalMeetingId})) {
        f.title = row->text("title").value_or("");
        f.titleUserSet = row->int64("title_user_set").value_or(0) != 0;
    }
    f.meetingQA =
        fetchAllRecords<MeetingQARecord>(db, "WHERE meeting_id = ? ORDER BY created_at ASC", {canonicalMeetingId});
    f.meetingNotes =
        fetchAllRecords<MeetingNoteRecord>(db, "WHERE meeting_id = ? ORDER BY authored_at ASC", {canonicalMeetingId});
    return f;
}

std::string resolveMeetingId(Connection& db, const std::string& canonical, const std::string& stored) {
    if (canonical == stored) return canonical;
    if (db.fetchInt("SELECT 1 FROM meetings WHERE id = ?", {canonical})) return canonical;
    if (db.fetchInt("SELECT 1 FROM meetings WHERE id = ?", {stored})) return stored;
    return canonical;
}

std::string fullSnapshotJson(const MeetingCorrectionSnapshot& s, const FillIns& f) {
    nlohmann::json j = nlohmann::json::object();
    j["v"] = 1;
    if (s.summaryData) j["summaryData"] = *s.summaryData;
    if (s.searchTags) j["searchTags"] = *s.searchTags;
    if (s.generatedTitle) j["generatedTitle"] = *s.generatedTitle;
    if (s.templateId) j["templateId"] = *s.templateId;
    j["title"] = f.title;
    j["titleUserSet"] = f.titleUserSet;
    auto list = [](const auto& records) {
        nlohmann::json a = nlohmann::json::array();
        for (const auto& r : records) a.push_back(recordToJson(r));
        return a;
    };
    j["meetingSpeakers"] = list(s.meetingSpeakers);
    j["meetingSegments"] = list(s.meetingSegments);
    j["meetingActionItems"] = list(s.meetingActionItems);
    j["meetingQA"] = list(f.meetingQA);
    j["meetingNotes"] = list(f.meetingNotes);
    // The same writer as every other snapshot payload, so an unchanged state hashes the same
    // whether the backfill or the change ledger encoded it.
    static const JsonEncoder encoder(JsonEncoder::Options{.sortedKeys = true});
    return encoder.encode(j);
}

std::optional<MeetingCorrectionSnapshot> decodeJournalSnapshot(const std::string& snapshotJson) {
    try {
        return MeetingCorrectionSnapshot::decode(snapshotJson);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

EncodedSnapshot encodeFullSnapshot(const MeetingCorrectionSnapshot& snapshot, const FillIns& fillIns) {
    const std::string full = fullSnapshotJson(snapshot, fillIns);
    EncodedSnapshot encoded;
    encoded.payload = compress(full);
    encoded.contentHash = sha256Hex(full);
    return encoded;
}

JournalWalk forEachJournalMeeting(Connection& db, const std::string& selectMeetingIds,
                                  const std::function<bool(const std::string& stored, const Uuid& uuid)>& seed) {
    const auto ids = db.fetchTexts(selectMeetingIds);
    const auto started = std::chrono::steady_clock::now();
    JournalWalk walk;
    for (const auto& stored : ids) {
        const auto uuid = Uuid::parse(stored);
        if (uuid && seed(stored, *uuid)) ++walk.count;
    }
    walk.milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    return walk;
}

Blob compress(const std::string& bytes) {
    auto out = compression::deflateLengthPrefixed(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (!out) throw payloadError("compression failed");
    return std::move(*out);
}

std::string decompress(const Blob& blob) {
    const auto out = compression::inflateLengthPrefixed(blob);
    if (!out) throw payloadError("decompression failed");
    return std::string(out->begin(), out->end());
}

std::string sha256Hex(const std::string& bytes) { return crypto::sha256Hex(std::string_view(bytes)); }

}  // namespace quillmere::LegacySnapshotPayload
