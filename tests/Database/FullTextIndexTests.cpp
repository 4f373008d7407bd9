#include "Database/DatabaseManager.hpp"
#include "Database/Schema.hpp"
#include "DatabaseTestSupport.hpp"

#include <gtest/gtest.h>

using namespace quillmere;
using namespace quillmere::testing;

namespace {

TEST(PlaceholderSpeakerNames, MatchesOnlyTheWordsAloneOrFollowedByOneSpaceAndDigits) {
    auto db = Connection::openInMemory();
    const std::string predicate = Schema::placeholderSpeakerNamePredicate("?");
    struct Case {
        const char* name;
        bool placeholder;
    };
    for (const Case& c : {Case{"Speaker 2", true}, Case{"SPEAKER 12", true}, Case{"remote 3", true},
                          Case{"speaker", true}, Case{"Mic", true}, Case{"UNKNOWN", true}, Case{"Speaker 2a", false},
                          Case{"Speaker 2 ", false}, Case{"Speaker  2", false}, Case{"speaker2", false},
                          Case{"Speakers", false}, Case{"Contact 1", false}, Case{"Host", false}}) {
        // The predicate names its expression several times; bind the same value to each.
        std::string sql = "SELECT " + predicate;
        StatementArguments args;
        for (char ch : predicate) {
            if (ch == '?') args.emplace_back(c.name);
        }
        EXPECT_EQ(db->fetchInt(sql, args), c.placeholder ? 1 : 0) << c.name;
    }
}

struct FullTextTest : ::testing::Test {
    TempDir dir;
    std::unique_ptr<DatabasePool> pool = openMigratedPool(dir / "fts.db");
    const std::string m1 = uuidString(1);

    std::optional<Row> ftsRow() {
        return pool->read([&](Connection& db) {
            return db.fetchOne("SELECT * FROM meeting_content_fts WHERE meeting_id = ?", {m1});
        });
    }
    std::int64_t matches(const std::string& query) {
        return pool->read([&](Connection& db) {
            return *db.fetchInt("SELECT count(*) FROM meeting_content_fts WHERE meeting_content_fts MATCH ?", {query});
        });
    }
};

TEST_F(FullTextTest, InsertingAMeetingGivesAnEmptyRowWithItsTitle) {
    pool->write([&](Connection& db) {
        db.execute("INSERT INTO meetings (id, title, start_time, summary_data, search_tags) VALUES (?, 'Budget', 1, ?, "
                   "'finance')",
                   {m1, R"({"summary":"We talked money","keyDecisions":["cut costs"]})"});
    });
    auto row = ftsRow();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->text("title"), "Budget ");
    EXPECT_EQ(row->text("summary"), "We talked money");
    EXPECT_EQ(row->text("key_decisions"), "");
    EXPECT_EQ(row->text("transcript"), "");
    EXPECT_EQ(row->text("search_tags"), "finance");
    EXPECT_EQ(pool->read([](Connection& db) { return *db.fetchInt("SELECT count(*) FROM meeting_content_fts"); }), 1);
}

TEST_F(FullTextTest, SegmentsBecomeSearchableOnlyAfterTheRebuild) {
    pool->write([&](Connection& db) {
        insertMeeting(db, m1, "Sync", 1);
        insertMeetingSpeaker(db, uuidString(10), m1, "Speaker 1");
        insertSegment(db, uuidString(21), m1, uuidString(10), 1, "second words");
        insertSegment(db, uuidString(20), m1, uuidString(10), 0, "first decisions");
    });
    EXPECT_EQ(matches("transcript:second"), 0);
    pool->write([&](Connection& db) {
        DatabaseManager::rebuildMeetingFTS(m1, db);
        DatabaseManager::rebuildMeetingFTS(m1, db);
    });
    auto row = ftsRow();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->text("transcript"), "first decisions second words");
    EXPECT_EQ(matches("transcript:second"), 1);
    EXPECT_EQ(matches("DECISION"), 1);  // stemming and letter case
    EXPECT_EQ(pool->read([](Connection& db) { return *db.fetchInt("SELECT count(*) FROM meeting_content_fts"); }), 1);
}

TEST_F(FullTextTest, RowContentFromSummaryActionItemsAndSpeakers) {
    const std::string summary =
        R"({"summary":"S","keyDecisions":["ship it","hire"],"structuredData":{"owner":"Ann","budget":"5k"}})";
    pool->write([&](Connection& db) {
        db.execute(
            "INSERT INTO meetings (id, title, generated_title, start_time, summary_data) VALUES (?, 'T', 'G', 1, ?)",
            {m1, summary});
        db.execute("INSERT INTO speakers (id, display_name, created_at, updated_at) VALUES (?, 'Team Lead', 0, 0)",
                   {uuidString(40)});
        insertMeetingSpeaker(db, uuidString(10), m1, "Speaker 1");
        insertMeetingSpeaker(db, uuidString(11), m1, "Speaker 2");
        insertMeetingSpeaker(db, uuidString(12), m1, "Host", uuidString(40));
        db.execute("INSERT INTO meeting_action_items (id, meeting_id, ordinal, task, owner_display, created_at, "
                   "updated_at) VALUES (?, ?, 0, 'Send notes', 'Ann', 0, 0)",
                   {uuidString(30), m1});
        DatabaseManager::rebuildMeetingFTS(m1, db);
    });
    auto row = ftsRow();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->text("key_decisions"), "ship it hire");
    EXPECT_EQ(row->text("action_items"), "Send notes Ann");
    const auto structured = *row->text("structured_data");
    EXPECT_NE(structured.find("owner Ann"), std::string::npos);
    EXPECT_NE(structured.find("budget 5k"), std::string::npos);
    EXPECT_EQ(row->text("title"), "T G");
    const auto speakers = *row->text("speakers");
    EXPECT_NE(speakers.find("Host"), std::string::npos);
    EXPECT_NE(speakers.find("Team Lead"), std::string::npos);
    EXPECT_EQ(speakers.find("Speaker"), std::string::npos);

    // Renaming a meeting speaker refreshes the speakers column without a rebuild.
    pool->write([&](Connection& db) {
        db.execute("UPDATE meeting_speakers SET display_name = 'Guest' WHERE id = ?", {uuidString(10)});
    });
    EXPECT_EQ(matches("speakers:guest"), 1);
}

TEST_F(FullTextTest, TriggersFollowTheMeetingRow) {
    pool->write([&](Connection& db) { insertMeeting(db, m1, "Old", 1); });
    pool->write([&](Connection& db) { db.execute("UPDATE meetings SET audio_path = 'x' WHERE id = ?", {m1}); });
    pool->write([&](Connection& db) {
        db.execute("UPDATE meetings SET generated_title = 'Roadmap', summary_data = 'not json' WHERE id = ?", {m1});
    });
    EXPECT_EQ(matches("roadmap"), 1);
    EXPECT_EQ(ftsRow()->text("summary"), "");
    pool->write([&](Connection& db) {
        db.execute("UPDATE meetings SET summary_data = '{\"keyDecisions\": \"not a list\"}' WHERE id = ?", {m1});
    });
    EXPECT_EQ(ftsRow()->text("key_decisions"), "");
    pool->write([&](Connection& db) { db.execute("DELETE FROM meetings WHERE id = ?", {m1}); });
    EXPECT_FALSE(ftsRow());
}

TEST(FullTextKeysTest, MigrationKeysEveryRowAndOneMeetingsRowIsReachedByItsRowid) {
    TempDir dir;
    auto pool = openMigratedPool(dir / "fts.db", "v46");
    const std::string m1 = uuidString(1), m2 = uuidString(2);
    pool->write([&](Connection& db) {
        insertMeeting(db, m1, "Budget", 1);
        insertMeeting(db, m2, "Roadmap", 2);
    });
    DatabaseManager::makeMigrator().migrate(*pool);
    auto count = [&](const std::string& sql, const StatementArguments& arguments = {}) {
        return pool->read([&](Connection& db) { return *db.fetchInt(sql, arguments); });
    };
    const std::string keyed = "SELECT count(*) FROM meeting_content_fts f JOIN meeting_fts_keys k "
                              "ON k.fts_rowid = f.rowid AND k.meeting_id = f.meeting_id";
    EXPECT_EQ(count(keyed), 2);
    EXPECT_EQ(count("SELECT count(*) FROM meeting_content_fts WHERE meeting_content_fts MATCH 'budget'"), 1);

    // A rebuild reaches its meeting's row by rowid, never by scanning the index.
    const auto plan = pool->read([&](Connection& db) {
        std::string details;
        for (const auto& row : db.fetchAll("EXPLAIN QUERY PLAN " + Schema::deleteMeetingFTSRow(), {m1}))
            details += row.text("detail").value_or("") + "\n";
        return details;
    });
    // FTS5 reports a rowid lookup as an "=" constraint of its index; a scan has none.
    const auto scanLine = plan.substr(0, plan.find('\n'));
    EXPECT_NE(scanLine.find("meeting_content_fts VIRTUAL TABLE INDEX"), std::string::npos) << plan;
    EXPECT_NE(scanLine.find('='), std::string::npos) << plan;
    pool->write([&](Connection& db) {
        db.execute("UPDATE meetings SET title = 'Hiring' WHERE id = ?", {m1});
        DatabaseManager::rebuildMeetingFTS(m1, db);
        DatabaseManager::rebuildMeetingFTS(m1, db);
        insertMeeting(db, uuidString(3), "Launch", 3);
    });
    EXPECT_EQ(count(keyed), 3);
    EXPECT_EQ(count("SELECT count(*) FROM meeting_content_fts"), 3);
    EXPECT_EQ(count("SELECT count(*) FROM meeting_content_fts WHERE meeting_content_fts MATCH 'hiring'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM meeting_content_fts WHERE meeting_content_fts MATCH 'budget'"), 0);
    pool->write([&](Connection& db) { db.execute("DELETE FROM meetings WHERE id = ?", {m2}); });
    EXPECT_EQ(count("SELECT count(*) FROM meeting_fts_keys"), 2);
    EXPECT_EQ(count("SELECT count(*) FROM meeting_content_fts WHERE meeting_content_fts MATCH 'roadmap'"), 0);
}

}  // namespace
