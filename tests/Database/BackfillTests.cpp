#include "Database/ChangeLogBackfill.hpp"
#include "Database/LegacySnapshotPayload.hpp"
#include "Database/OriginalSnapshotBackfill.hpp"
#include "Database/Records/MeetingHistoryRecords.hpp"
#include "DatabaseTestSupport.hpp"

#include <gtest/gtest.h>

using namespace quillmere;
using namespace quillmere::testing;

namespace {

// A correction snapshot holding one speaker and one segment; `marker` lands in summaryData.
std::string snapshotJson(const std::string& meetingId, const std::string& marker) {
    MeetingCorrectionSnapshot s;
    s.version = 2;
    s.summaryData = marker;
    MeetingSpeakerRecord speaker;
    speaker.id = uuidString(10);
    speaker.meetingId = meetingId;
    speaker.displayName = "Ann";
    speaker.originalSpeakerId = "Speaker_1";
    s.meetingSpeakers.push_back(speaker);
    MeetingSegmentRecord segment;
    segment.id = uuidString(20);
    segment.meetingId = meetingId;
    segment.meetingSpeakerId = speaker.id;
    segment.text = "hi";
    segment.audioSource = "mic";
    s.meetingSegments.push_back(segment);
    return s.toJson().dump();
}

struct BackfillTest : ::testing::Test {
    TempDir dir;
    LogCapture log;
    std::unique_ptr<DatabasePool> pool = openMigratedPool(dir / "backfill.db", "v13");
    const std::string m1 = uuidString(1);
    const std::string m2 = uuidString(2);

    void journal(const std::string& meeting, int seq, const std::string& json, double createdAt,
                 std::optional<std::string> label = std::nullopt, std::optional<std::string> input = std::nullopt,
                 std::optional<std::string> type = std::nullopt) {
        pool->write([&](Connection& db) {
            db.execute(
                "INSERT INTO meeting_edit_journal (meeting_id, seq, correction_type, user_input, snapshot_json, "
                "created_at, label) VALUES (?, ?, ?, ?, ?, ?, ?)",
                {meeting, seq, DatabaseValue(type), DatabaseValue(input), json, createdAt, DatabaseValue(label)});
        });
    }
    void SetUp() override {
        pool->write([&](Connection& db) {
            insertMeeting(db, m1, "First", 1);
            insertMeeting(db, m2, "Second", 2);
            db.execute("UPDATE meetings SET title_user_set = 1 WHERE id = ?", {m1});
            db.execute(
                "INSERT INTO meeting_notes (id, meeting_id, authored_at, cleaned_input) VALUES (?, ?, 5, 'note')",
                {uuidString(50), m1});
        });
    }
    nlohmann::json decodePayload(const Blob& payload, const std::string& hash) {
        const std::string json = LegacySnapshotPayload::decompress(payload);
        EXPECT_EQ(LegacySnapshotPayload::sha256Hex(json), hash);
        EXPECT_EQ(hash.size(), 64u);
        return nlohmann::json::parse(json);
    }
};

TEST_F(BackfillTest, OriginalSnapshotComesFromTheOldestDecodableJournalEntry) {
    journal(m1, 9, snapshotJson(m1, "nine"), 90);
    journal(m1, 3, snapshotJson(m1, "three"), 30);
    journal(m1, 5, snapshotJson(m1, "five"), 50);
    journal(m2, 1, "{not json", 10);
    DatabaseManager::makeMigrator().migrate(*pool, "v14");

    auto rows = pool->read([](Connection& db) { return db.fetchAll("SELECT * FROM meeting_original_snapshot"); });
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text("meeting_id"), m1);
    EXPECT_EQ(rows[0].int64("schema_version"), 1);
    auto snapshot = decodePayload(*rows[0].blob("payload"), *rows[0].text("content_hash"));
    EXPECT_EQ(snapshot["summaryData"], "three");
    EXPECT_EQ(snapshot["v"], 1);
    EXPECT_EQ(snapshot["title"], "First");
    EXPECT_EQ(snapshot["titleUserSet"], true);
    EXPECT_EQ(snapshot["meetingNotes"].size(), 1u);
    EXPECT_EQ(snapshot["meetingSegments"][0]["text"], "hi");
    EXPECT_TRUE(
        log.contains("🗄️ Original-snapshot backfill: materialized 1 floor(s) from edit-journal history in "));

    // A second run writes nothing.
    pool->write([](Connection& db) { EXPECT_EQ(OriginalSnapshotBackfill::run(db), 0); });
}

TEST_F(BackfillTest, OriginalSnapshotOfALowerCaseIdentifierIsStoredUpperCase) {
    const std::string lower = "0000000a-0000-4000-8000-00000000000b";
    const std::string upper = "0000000A-0000-4000-8000-00000000000B";
    pool->write([&](Connection& db) {
        insertMeeting(db, upper, "Upper", 3);
        insertMeeting(db, lower, "Lower", 4);
        db.execute("INSERT INTO meeting_edit_journal (meeting_id, seq, snapshot_json, created_at) VALUES (?, 1, ?, 0)",
                   {lower, snapshotJson(upper, "x")});
    });
    DatabaseManager::makeMigrator().migrate(*pool, "v14");
    pool->read(
        [&](Connection& db) { EXPECT_EQ(db.fetchText("SELECT meeting_id FROM meeting_original_snapshot"), upper); });
}

TEST_F(BackfillTest, ALowerCaseMeetingWithoutAnUpperCaseTwinKeepsItsOwnIdentifier) {
    // Writing the upper-case form here would leave a row pointing at no meeting and fail the
    // migration's foreign-key check, so the application could not open its database.
    const std::string lower = "0000000a-0000-4000-8000-00000000000c";
    pool->write([&](Connection& db) {
        insertMeeting(db, lower, "Lower", 4);
        db.execute("INSERT INTO meeting_edit_journal (meeting_id, seq, snapshot_json, created_at) VALUES (?, 1, ?, 0)",
                   {lower, snapshotJson(lower, "x")});
    });
    DatabaseManager::makeMigrator().migrate(*pool, "v15");
    pool->read([&](Connection& db) {
        EXPECT_EQ(db.fetchText("SELECT meeting_id FROM meeting_original_snapshot"), lower);
        auto snapshot = nlohmann::json::parse(LegacySnapshotPayload::decompress(
            *db.fetchOne("SELECT payload FROM meeting_original_snapshot")->blob("payload")));
        EXPECT_EQ(snapshot["title"], "Lower");
    });
}

TEST_F(BackfillTest, ChangeLogSeedsOneRowPerJournalPosition) {
    journal(m1, 2, snapshotJson(m1, "a"), 20, std::string("labelled"), std::string("input"), std::string("factual"));
    journal(m1, 7, "[]", 70, std::nullopt, std::string("input"), std::string("factual"));
    journal(m1, 8, snapshotJson(m1, "c"), 80, std::nullopt, std::nullopt, std::string("structural"));
    journal(m2, 1, snapshotJson(m2, "d"), 10, std::nullopt, std::string("spoken"), std::nullopt);
    DatabaseManager::makeMigrator().migrate(*pool, "v15");

    auto rows = pool->read([&](Connection& db) {
        return db.fetchAll("SELECT * FROM meeting_change_log WHERE meeting_id = ? ORDER BY seq", {m1});
    });
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].int64("seq"), 1);
    EXPECT_EQ(rows[1].int64("seq"), 3);
    EXPECT_EQ(rows[0].real("created_at"), 20);
    EXPECT_EQ(rows[1].real("created_at"), 80);
    EXPECT_EQ(rows[0].text("label"), "labelled");
    EXPECT_EQ(rows[1].text("label"), "structural");
    EXPECT_EQ(rows[0].text("source"), "system");
    EXPECT_EQ(rows[0].text("op_type"), "legacyImport");
    EXPECT_EQ(rows[0].int64("corrupt"), 0);
    EXPECT_FALSE(rows[0].int64("superseded_by_seq"));
    EXPECT_EQ(decodePayload(*rows[1].blob("projections"), *rows[1].text("content_hash"))["summaryData"], "c");
    pool->read([&](Connection& db) {
        EXPECT_EQ(db.fetchInt("SELECT next_ledger_seq FROM meetings WHERE id = ?", {m1}), 3);
        EXPECT_FALSE(db.fetchInt("SELECT ledger_cursor_seq FROM meetings WHERE id = ?", {m1}));
        EXPECT_EQ(db.fetchText("SELECT label FROM meeting_change_log WHERE meeting_id = ?", {m2}), "spoken");
    });
    EXPECT_TRUE(log.contains("🗄️ Change-log backfill: seeded 2 meeting(s) from edit-journal history in "));
    pool->write([](Connection& db) { EXPECT_EQ(ChangeLogBackfill::run(db), 0); });
}

TEST(SnapshotPayload, CompressedBlobFraming) {
    EXPECT_EQ(LegacySnapshotPayload::compress(""), Blob(8, 0));
    EXPECT_EQ(LegacySnapshotPayload::decompress(Blob(8, 0)), "");
    const std::string text(1000, 'a');
    auto blob = LegacySnapshotPayload::compress(text);
    EXPECT_EQ(blob[0], 0xE8);  // 1000 little-endian
    EXPECT_EQ(blob[1], 0x03);
    EXPECT_EQ(LegacySnapshotPayload::decompress(blob), text);
    EXPECT_THROW(LegacySnapshotPayload::decompress(Blob(7, 0)), DatabaseError);
    Blob oversized = blob;
    oversized[3] = 0x20;  // declares more than 256 MiB
    EXPECT_THROW(LegacySnapshotPayload::decompress(oversized), DatabaseError);
    Blob longer = blob;
    longer[0] = 0xE9;  // declares one byte more than the stream holds
    EXPECT_THROW(LegacySnapshotPayload::decompress(longer), DatabaseError);
}

}  // namespace
