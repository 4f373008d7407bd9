#include "ModelsDatabaseFixture.hpp"

#include "Database/LegacySnapshotPayload.hpp"
#include "Database/RecordCoding.hpp"
#include "Models/MeetingFullSnapshot.hpp"
#include "Models/MeetingOriginalSnapshot.hpp"
#include "Models/SnapshotPayloadCodec.hpp"

#include <gtest/gtest.h>

#include <random>

using namespace quillmere;
using namespace quillmere::testing;
namespace Codec = SnapshotPayloadCodec;
using CodecError = Codec::SnapshotCodecError;

namespace {

Codec::Bytes bytes(std::string_view text) { return {text.begin(), text.end()}; }

Codec::Bytes withLength(Codec::Bytes blob, std::uint64_t length) {
    for (int i = 0; i < 8; ++i) blob[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (8 * i));
    return blob;
}

template <class F>
CodecError::Kind codecFailure(F&& body) {
    try {
        body();
    } catch (const CodecError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no codec error";
    return CodecError::Kind::compressionFailed;
}

}  // namespace

TEST(SnapshotPayloadCodecTest, CompressFramingAndRoundTrip) {
    EXPECT_EQ(Codec::compress({}), Codec::Bytes(8, 0));
    EXPECT_TRUE(Codec::decompress(Codec::Bytes(8, 0)).empty());

    std::mt19937 random(7);
    Codec::Bytes data(100'000);
    for (auto& b : data) b = static_cast<std::uint8_t>(random() % 7);  // compressible but not trivial
    const auto blob = Codec::compress(data);
    EXPECT_EQ(withLength(Codec::Bytes(8, 0), data.size()), Codec::Bytes(blob.begin(), blob.begin() + 8));
    EXPECT_LT(blob.size(), data.size());
    EXPECT_EQ(Codec::decompress(blob), data);

    // The stream after the header is raw DEFLATE: no zlib header (0x78 ..) in front.
    const auto small = Codec::compress(bytes("hello hello hello"));
    EXPECT_NE(small[8], 0x78);
}

TEST(SnapshotPayloadCodecTest, DamagedBlobsFailToDecompress) {
    const auto blob = Codec::compress(bytes("the quick brown fox jumps over the lazy dog"));
    const struct {
        const char* name;
        Codec::Bytes blob;
    } cases[] = {
        {"seven bytes", Codec::Bytes(7, 0)},
        {"oversized header", withLength(blob, Codec::maxDecompressedSize + 1)},
        {"declares more than the stream holds", withLength(blob, 44)},
        {"declares less than the stream holds", withLength(blob, 42)},
        {"truncated stream", Codec::Bytes(blob.begin(), blob.end() - 4)},
        {"no stream", withLength(Codec::Bytes(8, 0), 5)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(codecFailure([&] { Codec::decompress(c.blob); }), CodecError::Kind::decompressionFailed) << c.name;
    }
}

class SnapshotDatabaseTest : public ModelsDatabaseTest {};

TEST_F(SnapshotDatabaseTest, CaptureOfAMissingMeetingIsEmptyAndEncodes) {
    const auto snapshot = MeetingFullSnapshot::capture(db(), Uuid::random());
    EXPECT_EQ(snapshot.version, 1);
    EXPECT_FALSE(snapshot.summaryData || snapshot.searchTags || snapshot.generatedTitle || snapshot.templateId);
    EXPECT_EQ(snapshot.title, "");
    EXPECT_FALSE(snapshot.titleUserSet);
    EXPECT_TRUE(snapshot.meetingSpeakers.empty() && snapshot.meetingSegments.empty() &&
                snapshot.meetingActionItems.empty() && snapshot.meetingQA.empty() && snapshot.meetingNotes.empty());
    const auto encoded = Codec::encode(snapshot);
    EXPECT_EQ(encoded.contentHash.size(), 64U);
    EXPECT_EQ(encoded.contentHash.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(SnapshotDatabaseTest, EncodingIsDeterministicSortedAndHashChecked) {
    const Uuid meeting = addMeeting();
    auto gray = addSpeaker(meeting, "Gray");
    addSegment(meeting, gray, 1, "second");
    addSegment(meeting, gray, 0, "first");
    addNote(meeting, "later", 20);
    addNote(meeting, "earlier", 10);

    const auto first = Codec::encode(MeetingFullSnapshot::capture(db(), meeting));
    const auto second = Codec::encode(MeetingFullSnapshot::capture(db(), meeting));
    EXPECT_EQ(first.payload, second.payload);
    EXPECT_EQ(first.contentHash, second.contentHash);

    const auto json = Codec::sortedKeyJson(MeetingFullSnapshot::capture(db(), meeting));
    EXPECT_LT(json.find("\"meetingActionItems\""), json.find("\"meetingNotes\""));
    EXPECT_LT(json.find("\"first\""), json.find("\"second\""));
    EXPECT_LT(json.find("\"earlier\""), json.find("\"later\""));

    const auto decoded = Codec::decode(first.payload, first.contentHash);
    EXPECT_EQ(Codec::sortedKeyJson(decoded), json);

    std::string upper = first.contentHash;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(codecFailure([&] { Codec::decode(first.payload, upper); }), CodecError::Kind::contentHashMismatch);
}

TEST_F(SnapshotDatabaseTest, ApplyRestoresRowsAndRelinksOnlyLiveProfiles) {
    const Uuid meeting = addMeeting("Before");
    addProfile("P-KEPT");
    addProfile("P-GONE");
    auto kept = addSpeaker(meeting, "Kept", "P-KEPT");
    auto gone = addSpeaker(meeting, "Gone", "P-GONE");
    auto s0 = addSegment(meeting, kept, 0, "hello");
    auto s1 = addSegment(meeting, gone, 1, "world");
    auto item = addActionItem(meeting, 0, "Send notes");
    const auto snapshot = MeetingFullSnapshot::capture(db(), meeting);

    write([&] {
        setTitle(meeting, "After");
        db().execute("DELETE FROM meeting_speakers WHERE meeting_id = ?", {meeting.string()});
        db().execute("DELETE FROM meeting_action_items WHERE meeting_id = ?", {meeting.string()});
        addSpeaker(meeting, "Newcomer");
        db().execute("DELETE FROM speakers WHERE id = 'P-GONE'");
    });
    write([&] { snapshot.apply(db(), meeting); });

    EXPECT_EQ(title(meeting), "Before");
    const auto after = MeetingFullSnapshot::capture(db(), meeting);
    ASSERT_EQ(after.meetingSpeakers.size(), 2U);
    for (const auto& speaker : after.meetingSpeakers) {
        const auto& original = speaker.id == kept.id ? kept : gone;
        EXPECT_EQ(speaker.id, original.id);
        EXPECT_EQ(speaker.createdAt, original.createdAt);
        EXPECT_EQ(speaker.globalSpeakerId, speaker.id == kept.id ? std::optional<std::string>("P-KEPT") : std::nullopt);
    }
    ASSERT_EQ(after.meetingSegments.size(), 2U);
    EXPECT_EQ(after.meetingSegments[0].id, s0.id);
    EXPECT_EQ(after.meetingSegments[1].id, s1.id);
    EXPECT_EQ(after.meetingSegments[1].updatedAt, s1.updatedAt);
    ASSERT_EQ(after.meetingActionItems.size(), 1U);
    EXPECT_EQ(after.meetingActionItems[0].id, item.id);
}

TEST_F(SnapshotDatabaseTest, ApplyKeepsEveryExchangeAndLetsNoteLinksFollowTheSnapshot) {
    const Uuid meeting = addMeeting();
    auto oldNote = addNote(meeting, "old fact", 1);
    auto linkedBefore = addQA(meeting, "note this", 1, oldNote.id);
    const auto snapshot = MeetingFullSnapshot::capture(db(), meeting);

    MeetingQARecord askedLater;
    write([&] {
        db().execute("DELETE FROM meeting_notes WHERE id = ?", {oldNote.id});  // unlinks linkedBefore
        auto newNote = addNote(meeting, "new fact", 2);
        askedLater = addQA(meeting, "and this", 2, newNote.id);
    });
    write([&] { snapshot.apply(db(), meeting); });

    const auto qa = MeetingFullSnapshot::fetchQA(db(), meeting.string());
    ASSERT_EQ(qa.size(), 2U);
    EXPECT_EQ(qa[0].id, linkedBefore.id);
    EXPECT_EQ(qa[0].noteId, oldNote.id);    // linked again to the restored note
    EXPECT_EQ(qa[1].id, askedLater.id);     // never deleted
    EXPECT_EQ(qa[1].noteId, std::nullopt);  // its note is gone with the newer state
    const auto notes = MeetingFullSnapshot::fetchNotes(db(), meeting.string());
    ASSERT_EQ(notes.size(), 1U);
    EXPECT_EQ(notes[0].id, oldNote.id);
}

TEST_F(SnapshotDatabaseTest, OriginalFloorIsCapturedOnceAndWriteOnce) {
    const Uuid meeting = addMeeting("Original");
    EXPECT_FALSE(MeetingOriginalSnapshot::load(db(), meeting));
    EXPECT_TRUE(write([&] { return MeetingOriginalSnapshot::captureIfAbsent(db(), meeting); }));
    setTitle(meeting, "Edited");
    EXPECT_FALSE(write([&] { return MeetingOriginalSnapshot::captureIfAbsent(db(), meeting); }));
    EXPECT_EQ(MeetingOriginalSnapshot::load(db(), meeting)->title, "Original");

    EXPECT_THROW(MeetingOriginalSnapshot::insert(db(), meeting, MeetingFullSnapshot::capture(db(), meeting)),
                 DatabaseError);
    try {
        db().execute("UPDATE meeting_original_snapshot SET captured_at = 0 WHERE meeting_id = ?", {meeting.string()});
        ADD_FAILURE() << "update succeeded";
    } catch (const DatabaseError& e) {
        EXPECT_NE(std::string(e.what()).find("meeting_original_snapshot is write-once"), std::string::npos);
    }

    db().execute("DELETE FROM meetings WHERE id = ?", {meeting.string()});
    EXPECT_FALSE(MeetingOriginalSnapshot::fetchRecord(db(), meeting));
}

TEST_F(SnapshotDatabaseTest, FloorWhoseHashNoLongerMatchesFailsToLoad) {
    const Uuid meeting = addMeeting();
    auto encoded = Codec::encode(MeetingFullSnapshot::capture(db(), meeting));
    insertRecord(db(), MeetingOriginalSnapshotRecord{meeting.string(), 1, 1, encoded.payload, std::string(64, 'a')});
    EXPECT_EQ(codecFailure([&] { MeetingOriginalSnapshot::load(db(), meeting); }),
              CodecError::Kind::contentHashMismatch);
}

TEST_F(SnapshotDatabaseTest, KeyframesWrittenByTheLegacyBackfillDecodeAndMatchACapture) {
    const Uuid meeting = addMeeting("Imported");
    auto gray = addSpeaker(meeting, "Gray");
    addSegment(meeting, gray, 0, "hello");
    addNote(meeting, "fact", 3);
    const auto captured = MeetingFullSnapshot::capture(db(), meeting);

    MeetingCorrectionSnapshot journal;
    journal.meetingSpeakers = captured.meetingSpeakers;
    journal.meetingSegments = captured.meetingSegments;
    const auto fillIns = LegacySnapshotPayload::legacyFillIns(db(), meeting.string());
    const std::string json = LegacySnapshotPayload::fullSnapshotJson(journal, fillIns);

    const auto blob = LegacySnapshotPayload::compress(json);
    const auto decoded = Codec::decode(blob, LegacySnapshotPayload::sha256Hex(json));
    EXPECT_EQ(Codec::sortedKeyJson(decoded), Codec::sortedKeyJson(captured));
    EXPECT_EQ(Codec::encode(captured).contentHash, LegacySnapshotPayload::sha256Hex(json));
}
