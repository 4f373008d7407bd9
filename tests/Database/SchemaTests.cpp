#include "Database/Schema.hpp"
#include "DatabaseTestSupport.hpp"

#include <gtest/gtest.h>

using namespace quillmere;
using namespace quillmere::testing;

namespace {

struct SchemaTest : ::testing::Test {
    TempDir dir;
    std::unique_ptr<DatabasePool> pool = openMigratedPool(dir / "schema.db");
    const std::string m1 = uuidString(1);
    void SetUp() override {
        pool->write([&](Connection& db) {
            insertMeeting(db, m1, "Planning", 100);
            insertMeetingSpeaker(db, uuidString(10), m1, "Speaker 1");
            insertSegment(db, uuidString(20), m1, uuidString(10), 0, "hello");
        });
    }
    void expectRejected(const std::string& sql, const StatementArguments& args = {}) {
        EXPECT_THROW(pool->write([&](Connection& db) { db.execute(sql, args); }), DatabaseError) << sql;
    }
    void expectAccepted(const std::string& sql, const StatementArguments& args = {}) {
        EXPECT_NO_THROW(pool->write([&](Connection& db) { db.execute(sql, args); })) << sql;
    }
};

TEST(BaselineSchema, RunningTheScriptAgainChangesNothing) {
    TempDir dir;
    auto pool = openMigratedPool(dir / "v1.db", "v1");
    auto before = pool->read([](Connection& db) { return schemaFingerprint(db); });
    pool->write([](Connection& db) { db.execute(Schema::v1Script()); });
    EXPECT_EQ(before, pool->read([](Connection& db) { return schemaFingerprint(db); }));
}

TEST_F(SchemaTest, ChecksRejectInvalidRows) {
    const std::string m2 = uuidString(2);
    expectRejected("INSERT INTO meetings (id, title, start_time, end_time) VALUES (?, 't', 10, 5)", {m2});
    expectRejected("INSERT INTO meetings (id, title, start_time, processing_status) VALUES (?, 't', 1, 'done')", {m2});
    expectRejected("INSERT INTO meetings (id, title, start_time, source) VALUES (?, 't', 1, 'upload')", {m2});
    const std::string seg =
        "INSERT INTO meeting_segments (id, meeting_id, ordinal, start_time, end_time, meeting_speaker_id, text, "
        "confidence, audio_source) VALUES (?, ?, 1, ?, ?, ?, 'x', ?, ?)";
    expectRejected(seg, {uuidString(21), m1, 5.0, 4.0, uuidString(10), 0.5, "mic"});
    expectRejected(seg, {uuidString(21), m1, -1.0, 4.0, uuidString(10), 0.5, "mic"});
    expectRejected(seg, {uuidString(21), m1, 1.0, 4.0, uuidString(10), 1.5, "mic"});
    expectRejected(seg, {uuidString(21), m1, 1.0, 4.0, uuidString(10), 0.5, "speaker"});
    expectAccepted(seg, {uuidString(21), m1, 1.0, 1.0, uuidString(10), 1.0, "both"});
    expectRejected("INSERT INTO meeting_speakers (id, meeting_id, display_name, original_speaker_id, created_at, "
                   "updated_at) VALUES (?, ?, '', 'x', 0, 0)",
                   {uuidString(11), m1});
    expectRejected("INSERT INTO meeting_action_items (id, meeting_id, ordinal, task, created_at, updated_at) "
                   "VALUES (?, ?, 0, '', 0, 0)",
                   {uuidString(30), m1});
    for (const char* status : {"pending_enrichment", "processing", "completed", "offline_mode", "enrichment_failed"}) {
        expectAccepted("UPDATE meetings SET processing_status = ? WHERE id = ?", {status, m1});
    }
}

TEST_F(SchemaTest, MeetingSpeakerNamesAreUniquePerMeetingOnly) {
    const std::string m2 = uuidString(2);
    pool->write([&](Connection& db) { insertMeeting(db, m2, "Other", 200); });
    EXPECT_THROW(pool->write([&](Connection& db) { insertMeetingSpeaker(db, uuidString(11), m1, "Speaker 1"); }),
                 DatabaseError);
    EXPECT_NO_THROW(pool->write([&](Connection& db) { insertMeetingSpeaker(db, uuidString(12), m2, "Speaker 1"); }));
}

TEST_F(SchemaTest, SpeakerProfileRules) {
    const std::string insert =
        "INSERT INTO speakers (id, display_name, is_primary_user, embedding, embedding_dimension, centroid_count, "
        "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, 0, 0)";
    expectAccepted(insert, {uuidString(40), "Me", 1, nullptr, nullptr, 0});
    expectRejected(insert, {uuidString(41), "Also me", 1, nullptr, nullptr, 0});
    expectAccepted(insert, {uuidString(42), "Ann", 0, nullptr, nullptr, 0});
    expectAccepted(insert, {uuidString(43), "ann", 0, nullptr, nullptr, 0});
    expectRejected(insert, {uuidString(44), "Bob", 0, Blob(8, 0), nullptr, 1});
    expectRejected(insert, {uuidString(45), "Bob", 0, nullptr, nullptr, 1});
    expectAccepted(insert, {uuidString(46), "Bob", 0, Blob(8, 0), 2, 1});
    pool->read([](Connection& db) {
        EXPECT_EQ(db.fetchInt("SELECT count(*) FROM speakers WHERE display_name = 'ANN' COLLATE NOCASE"), 2);
    });
}

TEST_F(SchemaTest, DeletingAMeetingCascadesAndClearsOutsideReferences) {
    pool->write([&](Connection& db) {
        db.execute("INSERT INTO meeting_action_items (id, meeting_id, ordinal, task, source_segment_id, created_at, "
                   "updated_at) VALUES (?, ?, 0, 'Ship', ?, 0, 0)",
                   {uuidString(30), m1, uuidString(20)});
        db.execute("INSERT INTO meeting_notes (id, meeting_id, authored_at, cleaned_input) VALUES (?, ?, 0, 'n')",
                   {uuidString(50), m1});
        db.execute("INSERT INTO meeting_qa (id, meeting_id, user_input, assistant_response, intent, created_at, "
                   "note_id) VALUES (?, ?, 'q', 'a', 'question', 0, ?)",
                   {uuidString(51), m1, uuidString(50)});
        db.execute(
            "INSERT INTO meeting_edit_journal (meeting_id, seq, snapshot_json, created_at) VALUES (?, 1, '{}', 0)",
            {m1});
        db.execute("INSERT INTO meeting_history_markers (id, meeting_id, created_at, kind, label) VALUES (?, ?, 0, "
                   "'merged', 'x')",
                   {uuidString(52), m1});
        db.execute("INSERT INTO speakers (id, display_name, created_at, updated_at, last_seen_meeting_id) VALUES (?, "
                   "'Ann', 0, 0, ?)",
                   {uuidString(40), m1});
        db.execute("INSERT INTO speaker_samples (speaker_id, meeting_id, segment_id, embedding, embedding_dimension, "
                   "audio_duration_seconds, created_at) VALUES (?, ?, ?, x'0000803f', 1, 1, 0)",
                   {uuidString(40), m1, uuidString(20)});
    });
    // Deleting a segment keeps the action item that pointed at it.
    pool->write([&](Connection& db) { db.execute("DELETE FROM meeting_segments WHERE id = ?", {uuidString(20)}); });
    pool->read([&](Connection& db) {
        EXPECT_EQ(db.fetchInt("SELECT count(*) FROM meeting_action_items WHERE source_segment_id IS NULL"), 1);
    });
    pool->write([&](Connection& db) { db.execute("DELETE FROM meetings WHERE id = ?", {m1}); });
    pool->read([&](Connection& db) {
        for (const char* t : {"meeting_speakers", "meeting_segments", "meeting_action_items", "meeting_edit_journal",
                              "meeting_history_markers", "meeting_qa", "meeting_notes", "meeting_content_fts"}) {
            EXPECT_EQ(db.fetchInt(std::string("SELECT count(*) FROM ") + t), 0) << t;
        }
        EXPECT_EQ(db.fetchInt("SELECT count(*) FROM speaker_samples WHERE meeting_id IS NULL AND segment_id IS NULL"),
                  1);
        EXPECT_EQ(db.fetchInt("SELECT count(*) FROM speakers WHERE last_seen_meeting_id IS NULL"), 1);
    });
}

TEST_F(SchemaTest, SpeakerEmbeddingsReplacePerSegmentButKeepNullSegments) {
    const std::string insert =
        "INSERT INTO meeting_speaker_embeddings (meeting_id, original_speaker_id, start_time, end_time, segment_id, "
        "meeting_speaker_id, embedding, embedding_dimension, confidence, audio_duration_seconds, created_at) "
        "VALUES (?, 'S1', 0, 1, ?, 'x', x'00000000', 1, ?, 1, 0)";
    pool->write([&](Connection& db) {
        db.execute(insert, {m1, uuidString(20), 0.1});
        db.execute(insert, {m1, uuidString(20), 0.9});
        db.execute(insert, {m1, nullptr, 0.2});
        db.execute(insert, {m1, nullptr, 0.3});
    });
    pool->read([&](Connection& db) {
        EXPECT_EQ(db.fetchInt("SELECT count(*) FROM meeting_speaker_embeddings"), 3);
        EXPECT_EQ(db.fetchText("SELECT confidence FROM meeting_speaker_embeddings WHERE segment_id IS NOT NULL"),
                  "0.9");
    });
}

TEST_F(SchemaTest, VectorsSelectionsAndJournalDefaults) {
    const std::string vector =
        "INSERT INTO meeting_vectors (meeting_id, content_type, content_index, embedding, embedding_model, "
        "embedding_dimension, created_at) VALUES (?, ?, ?, x'00', 'm', 1, 0)";
    expectRejected(vector, {m1, "paragraph", 0});
    expectRejected(vector, {m1, "summary", -1});
    expectAccepted(vector, {m1, "summary", 0});
    pool->read([](Connection& db) { EXPECT_EQ(db.fetchText("SELECT language FROM meeting_vectors"), "en"); });
    const std::string selection =
        "INSERT INTO selections (id, timestamp, title, text, content_hash, capture_source) VALUES (?, 0, 't', 'x', "
        "'h', 'manualSelection')";
    expectAccepted(selection, {uuidString(60)});
    expectRejected(selection, {uuidString(61)});
    expectAccepted(
        "INSERT INTO meeting_edit_journal (meeting_id, seq, snapshot_json, created_at) VALUES (?, 7, '{}', 0)", {m1});
}

}  // namespace
