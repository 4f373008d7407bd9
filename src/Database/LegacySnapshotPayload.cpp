#include "Database/LegacySnapshotPayload.hpp"

#include "Core/JsonEncoder.hpp"
#include "Database/Connection.hpp"
#include "Platform/Crypto/Crypto.hpp"

#include <zlib.h>

#include <limits>

namespace quillmere::LegacySnapshotPayload {

namespace {
constexpr std::uint64_t kMaximumLength = 268435456;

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
    f.meetingQA = fetchAllRecords<MeetingQARecord>(db, "WHERE meeting_id = ? ORDER BY created_at ASC",
                                                   {canonicalMeetingId});
    f.meetingNotes = fetchAllRecords<MeetingNoteRecord>(db, "WHERE meeting_id = ? ORDER BY authored_at ASC",
                                                        {canonicalMeetingId});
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
    const std::uint64_t n = bytes.size();
    Blob out(8, 0);
    for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
    if (n == 0) return out;
    // zlib counts in 32 bits; a larger input would be cut short without an error.
    if (n > std::numeric_limits<uInt>::max() / 2) throw payloadError("compression failed");

    z_stream zs{};
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw payloadError("compression failed");
    }
    const std::size_t capacity = n + n / 2 + 128;
    out.resize(8 + capacity);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    zs.avail_in = static_cast<uInt>(n);
    zs.next_out = out.data() + 8;
    zs.avail_out = static_cast<uInt>(capacity);
    const int rc = deflate(&zs, Z_FINISH);
    const std::size_t produced = capacity - zs.avail_out;
    deflateEnd(&zs);
    if (rc != Z_STREAM_END || produced == 0) throw payloadError("compression failed");
    out.resize(8 + produced);
    return out;
}

std::string decompress(const Blob& blob) {
    if (blob.size() < 8) throw payloadError("decompression failed");
    std::uint64_t length = 0;
    for (int i = 7; i >= 0; --i) length = (length << 8) | blob[static_cast<std::size_t>(i)];
    if (length > kMaximumLength) throw payloadError("decompression failed");
    if (length == 0) return {};
    if (blob.size() - 8 > std::numeric_limits<uInt>::max()) throw payloadError("decompression failed");
    std::string out(static_cast<std::size_t>(length), '\0');
    z_stream zs{};
    if (inflateInit2(&zs, -15) != Z_OK) throw payloadError("decompression failed");
    zs.next_in = const_cast<Bytef*>(blob.data() + 8);
    zs.avail_in = static_cast<uInt>(blob.size() - 8);
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(length);
    const int rc = inflate(&zs, Z_FINISH);
    const std::size_t produced = static_cast<std::size_t>(length) - zs.avail_out;
    inflateEnd(&zs);
    if (rc != Z_STREAM_END || produced != length) throw payloadError("decompression failed");
    return out;
}

std::string sha256Hex(const std::string& bytes) { return crypto::sha256Hex(std::string_view(bytes)); }

}  // namespace quillmere::LegacySnapshotPayload
