#include "Database/ChangeLogBackfill.hpp"
#include "Database/Records/MeetingHistoryRecords.hpp"
#include "DatabaseTestSupport.hpp"
#include "Models/MeetingFullSnapshot.hpp"
#include "Models/SnapshotPayloadCodec.hpp"

#include <gtest/gtest.h>

using namespace quillmere;
using namespace quillmere::testing;

namespace {

TEST(BackfillPayloads, ReadBackAndHashLikeNewlyEncodedSnapshots) {
    TempDir dir;
    auto pool = openMigratedPool(dir / "compat.db", "v14");
    const std::string meeting = uuidString(1);
    MeetingCorrectionSnapshot old;
    old.summaryData = R"({"summary":"a/b"})";
    old.searchTags = "tags";
    MeetingSpeakerRecord speaker{uuidString(10), meeting, "Ann", std::nullopt, "Speaker_1", "diarizer", 1.5, 2};
    old.meetingSpeakers.push_back(speaker);
    MeetingSegmentRecord segment;
    segment.id = uuidString(20);
    segment.meetingId = meeting;
    segment.meetingSpeakerId = speaker.id;
    segment.text = "hello / there";
    segment.startTime = 1.25;
    segment.endTime = 3;
    segment.confidence = 0.5;
    segment.audioSource = "mic";
    old.meetingSegments.push_back(segment);
    pool->write([&](Connection& db) {
        insertMeeting(db, meeting, "Title", 1);
        db.execute("INSERT INTO meeting_notes (id, meeting_id, authored_at, cleaned_input) VALUES (?, ?, 5.5, 'n')",
                   {uuidString(50), meeting});
        db.execute(
            "INSERT INTO meeting_edit_journal (meeting_id, seq, snapshot_json, created_at, label) VALUES (?, 1, ?, "
            "7, 'edit')",
            {meeting, old.toJson().dump()});
    });
    DatabaseManager::makeMigrator().migrate(*pool, "v15");

    auto row = pool->read([&](Connection& db) {
        return *db.fetchOne("SELECT projections, content_hash FROM meeting_change_log WHERE meeting_id = ?", {meeting});
    });
    const Blob payload = *row.blob("projections");
    const std::string hash = *row.text("content_hash");
    const MeetingFullSnapshot snapshot = SnapshotPayloadCodec::decode(payload, hash);
    EXPECT_EQ(snapshot.title, "Title");
    ASSERT_EQ(snapshot.meetingSegments.size(), 1u);
    EXPECT_EQ(snapshot.meetingSegments[0].text, "hello / there");
    EXPECT_EQ(snapshot.meetingNotes.size(), 1u);
    EXPECT_EQ(SnapshotPayloadCodec::encode(snapshot).contentHash, hash);
}

}  // namespace
