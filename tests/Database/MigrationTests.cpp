#include "Database/DatabaseMigrator.hpp"
#include "Database/RecordCoding.hpp"
#include "DatabaseTestSupport.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <thread>

using namespace quillmere;
using namespace quillmere::testing;

namespace {

std::vector<std::string> columns(DatabasePool& pool, const std::string& table) {
    return pool.read([&](Connection& db) { return db.columnNames(table); });
}
bool hasColumn(DatabasePool& pool, const std::string& table, const std::string& column) {
    auto c = columns(pool, table);
    return std::find(c.begin(), c.end(), column) != c.end();
}
std::vector<std::string> applied(DatabasePool& pool) {
    return pool.read([](Connection& db) { return DatabaseMigrator::appliedIdentifiers(db); });
}
void migrate(DatabasePool& pool, const std::optional<std::string>& upTo = std::nullopt) {
    DatabaseManager::makeMigrator().migrate(pool, upTo);
}

TEST(Migrator, RegistersV1ToV47InOrder) {
    auto ids = DatabaseManager::makeMigrator().identifiers();
    ASSERT_EQ(ids.size(), 47u);
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], "v" + std::to_string(i + 1));
}

TEST(Migrator, SchemaReachedStepByStepEqualsAFreshDatabase) {
    TempDir dir;
    auto fresh = openMigratedPool(dir / "fresh.db");
    EXPECT_EQ(applied(*fresh).size(), 47u);
    auto stepwise = openPool(dir / "step.db");
    const auto migrator = DatabaseManager::makeMigrator();
    for (const auto& id : migrator.identifiers()) migrator.migrate(*stepwise, id);
    EXPECT_EQ(fresh->read([](Connection& db) { return schemaFingerprint(db); }),
              stepwise->read([](Connection& db) { return schemaFingerprint(db); }));
}

// The layout the current schema is documented with: each changed table's baseline columns
// followed by the added ones in migration order, and every index. Both roads above reach the
// same schema; this pins that schema itself.
TEST(Migrator, TheCurrentSchemaHasTheDocumentedColumnOrderAndIndexes) {
    TempDir dir;
    auto pool = openMigratedPool(dir / "current.db");
    using Columns = std::vector<std::string>;
    const std::vector<std::pair<std::string, Columns>> expected{
        {"meetings",
         {"id",
          "title",
          "start_time",
          "end_time",
          "generated_title",
          "title_generated_at",
          "summary_data",
          "search_tags",
          "user_enrichment",
          "prepared_context",
          "audio_path",
          "processing_status",
          "enrichment_retry_count",
          "source",
          "source_filename",
          "offline_mode",
          "context_sources_json",
          "template_id",
          "summary_format",
          "live_summary_points",
          "recorded_at",
          "title_user_set",
          "mic_single_speaker_mode",
          "ledger_cursor_seq",
          "next_ledger_seq",
          "ledger_tip_snapshot",
          "ledger_tip_hash",
          "calendar_event_title",
          "calendar_attendees",
          "start_origin",
          "enrichment_failure_reason",
          "enrichment_terminal",
          "recording_timezone"}},
        {"meeting_segments",
         {"id",
          "meeting_id",
          "ordinal",
          "start_time",
          "end_time",
          "meeting_speaker_id",
          "text",
          "original_text",
          "original_speaker_id",
          "is_provisional",
          "chunk_index",
          "confidence",
          "audio_source",
          "updated_at",
          "is_user_overridden",
          "distinctness_margin",
          "margin_pair_target",
          "margin_pair_value",
          "is_tentative_attribution",
          "override_profile_id"}},
        {"meeting_speaker_embeddings",
         {"id", "meeting_id", "original_speaker_id", "start_time", "end_time", "segment_id", "meeting_speaker_id",
          "embedding", "embedding_dimension", "confidence", "audio_duration_seconds", "created_at", "own_voice_cos",
          "embedding_source", "reliability_reasons", "utterance_type", "evidence_seconds", "segment_coherence"}},
        {"speaker_samples",
         {"id", "speaker_id", "meeting_id", "segment_id", "embedding", "embedding_dimension", "audio_duration_seconds",
          "created_at", "quality", "provenance", "condition_key", "audio_source", "origin_profile_id",
          "evidence_seconds", "segment_coherence"}},
        {"speakers",
         {"id", "display_name", "is_primary_user", "embedding", "embedding_dimension", "centroid_count", "sample_count",
          "last_seen_meeting_id", "created_at", "updated_at", "pool_meeting_highwater", "name_source",
          "centroid_builder_version"}},
        {"meeting_speakers",
         {"id", "meeting_id", "display_name", "global_speaker_id", "original_speaker_id", "created_at", "updated_at",
          "name_source"}},
        {"profile_voice_undo",
         {"id", "meeting_id", "ledger_seq", "created_at", "profile_id", "label", "before_payload", "after_payload",
          "backfilled_rows"}},
        {"retro_enroll_undo",
         {"id", "created_at", "minted_profile_id", "cluster_count", "consumed_at", "label", "payload", "meeting_id",
          "ledger_seq"}},
        {"meeting_flags",
         {"id", "meeting_id", "offset_seconds", "created_at", "source", "segment_id", "label", "quote"}},
        {"meeting_history_markers", {"id", "meeting_id", "created_at", "kind", "label", "payload"}},
        {"meeting_content_fts",
         {"transcript", "summary", "action_items", "key_decisions", "structured_data", "search_tags", "user_enrichment",
          "speakers", "title", "meeting_id"}},
    };
    for (const auto& [table, cols] : expected) EXPECT_EQ(columns(*pool, table), cols) << table;

    const Columns indexes{"idx_context_chunks_source",
                          "idx_instruction_targets_instruction",
                          "idx_instruction_targets_target",
                          "idx_instructions_timestamp",
                          "idx_meeting_action_items_meeting",
                          "idx_meeting_action_items_owner",
                          "idx_meeting_action_items_state",
                          "idx_meeting_change_log_active",
                          "idx_meeting_embeddings_original_speaker",
                          "idx_meeting_embeddings_speaker_hint",
                          "idx_meeting_flags_meeting",
                          "idx_meeting_history_markers_meeting",
                          "idx_meeting_notes_meeting",
                          "idx_meeting_qa_intent",
                          "idx_meeting_qa_meeting",
                          "idx_meeting_qa_note",
                          "idx_meeting_segments_meeting_order",
                          "idx_meeting_segments_meeting_time",
                          "idx_meeting_segments_speaker",
                          "idx_meeting_speakers_global",
                          "idx_meeting_speakers_meeting_name",
                          "idx_meeting_speakers_original",
                          "idx_meeting_vectors_created_at",
                          "idx_meeting_vectors_meeting",
                          "idx_meeting_vectors_note",
                          "idx_meeting_vectors_type",
                          "idx_meetings_offline_mode_start_time",
                          "idx_meetings_processing_status",
                          "idx_meetings_source",
                          "idx_meetings_start_time",
                          "idx_profile_link_declines_profile",
                          "idx_profile_link_events_meeting",
                          "idx_profile_link_events_profile",
                          "idx_profile_merge_undo_created",
                          "idx_profile_merge_undo_meeting",
                          "idx_profile_voice_undo_created",
                          "idx_profile_voice_undo_meeting",
                          "idx_retro_enroll_undo_created",
                          "idx_retro_enroll_undo_ledger",
                          "idx_selections_timestamp",
                          "idx_speaker_samples_meeting",
                          "idx_speaker_samples_segment",
                          "idx_speaker_samples_speaker",
                          "idx_speakers_display_name",
                          "idx_speakers_primary_user",
                          "idx_speakers_updated",
                          "idx_transcription_timestamp"};
    EXPECT_EQ(pool->read([](Connection& db) {
        return db.fetchTexts("SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx\\_%' ESCAPE '\\' "
                             "ORDER BY name");
    }),
              indexes);
    const Columns triggers{"meeting_speakers_fts_au", "meetings_fts_ad", "meetings_fts_ai", "meetings_fts_au",
                           "trg_meeting_original_snapshot_immutable"};
    EXPECT_EQ(pool->read([](Connection& db) {
        return db.fetchTexts("SELECT name FROM sqlite_master WHERE type = 'trigger' ORDER BY name");
    }),
              triggers);
}

TEST(Migrator, AnOldDatabaseWithDataMigratesToTheFreshSchema) {
    TempDir dir;
    auto old = openMigratedPool(dir / "old.db", "v12");
    old->write([](Connection& db) {
        insertMeeting(db, uuidString(1), "Kickoff", 10);
        db.execute("INSERT INTO speakers (id, display_name, is_primary_user, created_at, updated_at) VALUES (?, 'Me', "
                   "1, 0, 0)",
                   {uuidString(40)});
        insertMeetingSpeaker(db, uuidString(10), uuidString(1), "Speaker 2", uuidString(40));
        insertSegment(db, uuidString(20), uuidString(1), uuidString(10), 0, "hello there");
    });
    migrate(*old);
    auto fresh = openMigratedPool(dir / "fresh.db");
    EXPECT_EQ(fresh->read([](Connection& db) { return schemaFingerprint(db); }),
              old->read([](Connection& db) { return schemaFingerprint(db); }));
    old->read([](Connection& db) {
        EXPECT_EQ(db.fetchText("SELECT start_origin FROM meetings"), "manual");
        EXPECT_EQ(db.fetchText("SELECT name_source FROM meeting_speakers"), "diarizer");
        EXPECT_EQ(db.fetchInt("SELECT count(*) FROM speakers"), 1);
        EXPECT_EQ(db.fetchInt("SELECT count(*) FROM meeting_content_fts WHERE meeting_content_fts MATCH 'kickoff'"), 1);
    });
}

TEST(Migrator, AFailingMigrationRollsBackAndKeepsEarlierOnes) {
    TempDir dir;
    auto pool = openMigratedPool(dir / "dup.db", "v9");
    pool->write([](Connection& db) { db.execute("ALTER TABLE meetings ADD COLUMN recorded_at REAL"); });
    try {
        migrate(*pool);
        FAIL() << "expected the duplicate column to fail v10";
    } catch (const DatabaseError& e) {
        EXPECT_NE(std::string(e.what()).find("duplicate column"), std::string::npos) << e.what();
    }
    EXPECT_EQ(applied(*pool).size(), 9u);
    // Foreign-key enforcement is back on after the failure.
    EXPECT_EQ(pool->write([](Connection& db) { return *db.fetchInt("PRAGMA foreign_keys"); }), 1);
}

TEST(Migrator, AForeignKeyViolationFailsTheMigration) {
    TempDir dir;
    auto pool = openMigratedPool(dir / "fk.db");
    DatabaseMigrator m;
    m.registerMigration("x1", [](Connection& db) {
        db.execute(
            "INSERT INTO meeting_notes (id, meeting_id, authored_at, cleaned_input) VALUES ('n', 'nowhere', 0, '')");
    });
    EXPECT_THROW(m.migrate(*pool), DatabaseError);
    pool->read([](Connection& db) { EXPECT_EQ(db.fetchInt("SELECT count(*) FROM meeting_notes"), 0); });
    EXPECT_EQ(applied(*pool).size(), 47u);
}

// The application and the MCP server are two processes that may open a fresh file at the same
// moment: both read the applied list before either has migrated. Whichever gets the writer
// second must find the work done, not run it again and fail.
TEST(Migrator, TwoConnectionsMigratingOneFileAtOnceBothSucceed) {
    TempDir dir;
    const auto path = dir / "shared.db";
    auto holder = Connection::open(path, {});
    holder->execute(
        fmt::format("CREATE TABLE {} (identifier TEXT NOT NULL PRIMARY KEY)", DatabaseMigrator::appliedTableName));
    auto first = openPool(path);
    auto second = openPool(path);
    // Both migrators have read the applied list once they start beginning a migration.
    std::atomic<int> waiting{0};
    auto watch = [&](DatabasePool& pool) {
        pool.writeWithoutTransaction([&](Connection& db) {
            sqlite3_trace_v2(
                db.handle(), SQLITE_TRACE_STMT,
                [](unsigned, void* counter, void*, void* sql) {
                    if (std::string(static_cast<const char*>(sql)) == "BEGIN IMMEDIATE") {
                        ++*static_cast<std::atomic<int>*>(counter);
                    }
                    return 0;
                },
                &waiting);
        });
    };
    watch(*first);
    watch(*second);
    holder->execute("BEGIN IMMEDIATE");
    std::exception_ptr errors[2];
    std::atomic<int> finished{0};
    auto run = [&](DatabasePool& pool, std::exception_ptr& error) {
        try {
            migrate(pool);
        } catch (...) {
            error = std::current_exception();
        }
        ++finished;
    };
    std::thread a([&] { run(*first, errors[0]); });
    std::thread b([&] { run(*second, errors[1]); });
    while (waiting < 2 && finished == 0) std::this_thread::yield();
    holder->execute("COMMIT");
    a.join();
    b.join();
    for (auto& error : errors) {
        if (!error) continue;
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
    EXPECT_EQ(applied(*first).size(), 47u);
}

TEST(Migrator, ADatabaseFromANewerVersionIsRefusedUntouched) {
    TempDir dir;
    auto pool = openMigratedPool(dir / "newer.db", "v45");
    pool->write([](Connection& db) { db.execute("INSERT INTO quillmere_migrations VALUES ('v48'), ('v49')"); });
    try {
        migrate(*pool);
        FAIL() << "a newer database was migrated";
    } catch (const DatabaseError& e) {
        EXPECT_EQ(e.kind(), DatabaseError::Kind::newerVersion);
        EXPECT_NE(std::string(e.what()).find("newer version of Quillmere"), std::string::npos);
        EXPECT_NE(std::string(e.what()).find("v48, v49"), std::string::npos);
    }
    const auto ids = applied(*pool);
    EXPECT_EQ(ids.size(), 47u);  // v46 and v47 were not applied
    EXPECT_EQ(std::find(ids.begin(), ids.end(), "v46"), ids.end());
}

TEST(Migrations, GuardedColumnsAreNotAddedTwice) {
    TempDir dir;
    auto pool = openMigratedPool(dir / "guard.db", "v3");
    pool->write([](Connection& db) {
        db.execute("ALTER TABLE speaker_samples ADD COLUMN quality REAL");
        db.execute("ALTER TABLE meetings ADD COLUMN live_summary_points TEXT");
    });
    EXPECT_NO_THROW(migrate(*pool, "v7"));
    EXPECT_TRUE(hasColumn(*pool, "meeting_segments", "margin_pair_value"));
    EXPECT_TRUE(hasColumn(*pool, "meeting_speaker_embeddings", "own_voice_cos"));
}

TEST(Migrations, V6RemovesOrphanedVectorsAndRefillsTheIndex) {
    TempDir dir;
    LogCapture log;
    auto pool = openMigratedPool(dir / "v6.db", "v5");
    pool->writeWithoutTransaction([](Connection& db) {
        db.execute("PRAGMA foreign_keys = OFF");
        insertMeeting(db, uuidString(1), "Alpha", 1);
        db.execute("INSERT INTO meeting_notes (id, meeting_id, authored_at, cleaned_input) VALUES (?, ?, 0, 'n')",
                   {uuidString(50), uuidString(1)});
        const std::string v = "INSERT INTO meeting_vectors (meeting_id, content_type, embedding, embedding_model, "
                              "embedding_dimension, created_at, note_id) VALUES (?, 'summary', x'00', 'm', 1, 0, ?)";
        db.execute(v, {uuidString(1), nullptr});         // kept
        db.execute(v, {uuidString(1), uuidString(50)});  // kept: its note exists
        db.execute(v, {uuidString(1), uuidString(51)});  // note gone
        db.execute(v, {uuidString(9), nullptr});         // meeting gone
        db.execute("PRAGMA foreign_keys = ON");
    });
    migrate(*pool, "v6");
    pool->read([](Connection& db) {
        EXPECT_EQ(db.fetchInt("SELECT count(*) FROM meeting_vectors"), 2);
        EXPECT_EQ(db.fetchInt("SELECT count(*) FROM meeting_content_fts WHERE meeting_content_fts MATCH 'alpha'"), 0);
        EXPECT_EQ(db.fetchInt("SELECT count(*) FROM meeting_content_fts"), 1);
    });
    EXPECT_EQ(log.matching("🧹 v6: removed 2 orphaned meeting_vectors row(s)").size(), 1u);
    EXPECT_EQ(log.matching("🔄 Running database migration v6 (FTS speakers column)…").size(), 1u);
}

TEST(Migrations, V18RepairsAPartialV17) {
    TempDir dir;
    LogCapture log;
    auto pool = openMigratedPool(dir / "v18.db", "v16");
    pool->write([](Connection& db) {
        db.execute("ALTER TABLE meetings ADD COLUMN calendar_event_title TEXT");
        db.execute("ALTER TABLE meetings ADD COLUMN was_auto_started INTEGER");
        db.execute("INSERT INTO quillmere_migrations VALUES ('v17')");
        db.execute(
            "INSERT INTO meetings (id, title, start_time, was_auto_started) VALUES (?, 'a', 1, 1), (?, 'b', 2, 0)",
            {uuidString(1), uuidString(2)});
    });
    migrate(*pool, "v18");
    pool->read([](Connection& db) {
        EXPECT_EQ(db.fetchTexts("SELECT start_origin FROM meetings ORDER BY start_time"),
                  (std::vector<std::string>{"automatic", "manual"}));
    });
    EXPECT_TRUE(
        log.contains("🔄 Running database migration v18 (repairing partial v17: calendar_attendees, start_origin)…"));

    auto complete = openMigratedPool(dir / "complete.db", "v18");
    EXPECT_TRUE(log.contains("🔄 Database migration v18: nothing to repair (v17 was complete)"));
}

TEST(Migrations, V23RemovesUnreachableProfilesAndNormalizesVectors) {
    TempDir dir;
    LogCapture log;
    auto pool = openMigratedPool(dir / "v23.db", "v22");
    pool->write([](Connection& db) {
        insertMeeting(db, uuidString(1), "m", 1);
        const std::string speaker =
            "INSERT INTO speakers (id, display_name, is_primary_user, embedding, "
            "embedding_dimension, centroid_count, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, 0, 0)";
        db.execute(speaker, {uuidString(40), "Me", 1, nullptr, nullptr, 0});
        db.execute(speaker, {uuidString(41), "Linked", 0, floatsToBlob({3, 4, 0.6f, 0.8f}), 2, 2});
        db.execute(speaker, {uuidString(42), "Sampled", 0, nullptr, nullptr, 0});
        db.execute(speaker, {uuidString(43), "Ghost", 0, nullptr, nullptr, 0});
        insertMeetingSpeaker(db, uuidString(10), uuidString(1), "Linked", uuidString(41));
        const std::string sample = "INSERT INTO speaker_samples (speaker_id, embedding, embedding_dimension, "
                                   "audio_duration_seconds, created_at) VALUES (?, ?, 2, 1, 0)";
        db.execute(sample, {uuidString(42), floatsToBlob({3, 4})});
        db.execute(sample, {uuidString(42), floatsToBlob({1.0005f, 0})});
        db.execute(sample, {uuidString(42), floatsToBlob({0, 0})});
        Blob tenBytes = floatsToBlob({3, 4});
        tenBytes.push_back(7);
        tenBytes.push_back(7);
        db.execute(sample, {uuidString(42), tenBytes});
        db.execute(sample, {uuidString(42), floatsToBlob({3, 4, 5})});
    });
    migrate(*pool, "v23");
    pool->read([](Connection& db) {
        EXPECT_EQ(db.fetchTexts("SELECT display_name FROM speakers ORDER BY display_name"),
                  (std::vector<std::string>{"Linked", "Me", "Sampled"}));
        auto samples = db.fetchAll("SELECT embedding FROM speaker_samples ORDER BY id");
        ASSERT_EQ(samples.size(), 5u);
        auto v0 = blobToFloats(*samples[0].blob("embedding"));
        EXPECT_NEAR(v0[0], 0.6f, 1e-6);
        EXPECT_NEAR(v0[1], 0.8f, 1e-6);
        EXPECT_EQ(blobToFloats(*samples[1].blob("embedding"))[0], 1.0005f);
        EXPECT_EQ(blobToFloats(*samples[2].blob("embedding")), (std::vector<float>{0, 0}));
        EXPECT_EQ(samples[3].blob("embedding")->size(), 8u);
        EXPECT_EQ(samples[4].blob("embedding")->size(), 12u);
        auto profile = blobToFloats(
            *db.fetchOne("SELECT embedding FROM speakers WHERE display_name = 'Linked'")->blob("embedding"));
        EXPECT_NEAR(profile[0], 0.6f, 1e-6);
        EXPECT_FLOAT_EQ(profile[2], 0.6f);
    });
    EXPECT_TRUE(log.contains("🧹 v23: removed 1 unreachable profile row(s): 'Ghost' (" + uuidString(43) + ")"));
    EXPECT_TRUE(log.contains("🔄 [v23] normalized 2 sample vector(s), 1 profile blob(s)"));
}

TEST(Migrations, RebuildsKeepRowsAndChangeDeleteRules) {
    TempDir dir;
    auto pool = openMigratedPool(dir / "rebuild.db", "v25");
    pool->write([](Connection& db) {
        insertMeeting(db, uuidString(1), "m", 1);
        db.execute("INSERT INTO speakers (id, display_name, is_primary_user, created_at, updated_at) VALUES (?, 'Me', "
                   "1, 0, 0)",
                   {uuidString(40)});
        insertMeetingSpeaker(db, uuidString(10), uuidString(1), "Ann", uuidString(40));
        db.execute("INSERT INTO speaker_samples (speaker_id, embedding, embedding_dimension, audio_duration_seconds, "
                   "created_at) VALUES (?, x'0000803f', 1, 1, 0)",
                   {uuidString(40)});
        db.execute("INSERT INTO profile_voice_undo (id, meeting_id, created_at, profile_id, before_payload) VALUES "
                   "('u1', ?, 0, 'p', x'00')",
                   {uuidString(1)});
    });
    migrate(*pool);
    pool->write([](Connection& db) {
        db.execute(
            "INSERT INTO speakers (id, display_name, embedding, embedding_dimension, centroid_count, created_at, "
            "updated_at) VALUES (?, 'Five', ?, 1, 5, 0, 0)",
            {uuidString(41), floatsToBlob({1, 1, 1, 1, 1})});
    });
    EXPECT_THROW(pool->write([](Connection& db) {
        db.execute("INSERT INTO speakers (id, display_name, is_primary_user, created_at, updated_at) VALUES (?, 'Me2', "
                   "1, 0, 0)",
                   {uuidString(42)});
    }),
                 DatabaseError);
    pool->write([](Connection& db) { db.execute("DELETE FROM meetings"); });
    pool->read([](Connection& db) {
        EXPECT_EQ(db.fetchInt("SELECT count(*) FROM profile_voice_undo WHERE meeting_id IS NULL"), 1);
        EXPECT_EQ(db.fetchInt("SELECT count(*) FROM speaker_samples WHERE speaker_id = ?", {uuidString(40)}), 1);
    });
    // The samples still cascade from the rebuilt speakers table.
    pool->write([](Connection& db) { db.execute("DELETE FROM speakers WHERE id = ?", {uuidString(40)}); });
    pool->read([](Connection& db) { EXPECT_EQ(db.fetchInt("SELECT count(*) FROM speaker_samples"), 0); });
}

TEST(Migrations, V33MarksPlaceholderAndMintedNames) {
    TempDir dir;
    auto pool = openMigratedPool(dir / "v33.db", "v32");
    const std::vector<std::string> names{"Speaker 3", "Contact 12", "contact", "Contact 3a", "Dana"};
    pool->write([&](Connection& db) {
        insertMeeting(db, uuidString(1), "m", 1);
        for (std::size_t i = 0; i < names.size(); ++i) {
            db.execute("INSERT INTO speakers (id, display_name, created_at, updated_at) VALUES (?, ?, 0, 0)",
                       {uuidString(40 + static_cast<int>(i)), names[i]});
            insertMeetingSpeaker(db, uuidString(10 + static_cast<int>(i)), uuidString(1), names[i]);
        }
    });
    migrate(*pool, "v33");
    for (const char* table : {"speakers", "meeting_speakers"}) {
        auto sources = pool->read([&](Connection& db) {
            std::vector<std::string> out;
            for (const auto& n : names) {
                out.push_back(
                    db.fetchText(std::string("SELECT name_source FROM ") + table + " WHERE display_name = ?", {n})
                        .value_or("NULL"));
            }
            return out;
        });
        EXPECT_EQ(sources, (std::vector<std::string>{"diarizer", "mintedContact", "NULL", "NULL", "NULL"})) << table;
    }
}

TEST(Migrations, V34RebuildsFlagsWithSegmentAndManualSource) {
    TempDir dir;
    LogCapture log;
    auto pool = openMigratedPool(dir / "v34.db", "v33");
    pool->write([](Connection& db) {
        insertMeeting(db, uuidString(1), "m", 1);
        db.execute("INSERT INTO meeting_flags (id, meeting_id, offset_seconds, created_at, source) VALUES ('f', ?, 0, "
                   "0, 'button')",
                   {uuidString(1)});
    });
    migrate(*pool, "v34");
    pool->write([](Connection& db) {
        EXPECT_EQ(db.fetchText("SELECT source FROM meeting_flags"), "button");
        EXPECT_EQ(db.fetchInt("SELECT count(*) FROM meeting_flags WHERE segment_id IS NULL"), 1);
        db.execute("INSERT INTO meeting_flags (id, meeting_id, offset_seconds, created_at, source, segment_id) VALUES "
                   "('g', ?, 1, 0, 'manual', 's')",
                   {uuidString(1)});
    });
    // Run again as a repair: the table already has both, so it is left alone.
    pool->write([](Connection& db) { db.execute("DELETE FROM quillmere_migrations WHERE identifier = 'v34'"); });
    migrate(*pool, "v34");
    EXPECT_TRUE(log.contains("🔄 Migration v34: meeting_flags already migrated, skipping"));
    pool->write([](Connection& db) { db.execute("DELETE FROM meetings"); });
    pool->read([](Connection& db) { EXPECT_EQ(db.fetchInt("SELECT count(*) FROM meeting_flags"), 0); });
}

TEST(Migrations, V43AddsAMissingPayloadColumnOnce) {
    TempDir dir;
    LogCapture log;
    auto pool = openMigratedPool(dir / "v43.db", "v42");
    pool->write([](Connection& db) { db.execute("ALTER TABLE meeting_history_markers DROP COLUMN payload"); });
    migrate(*pool, "v43");
    EXPECT_TRUE(hasColumn(*pool, "meeting_history_markers", "payload"));
    auto lines = log.matching("🔧 Migration v43: meeting_history_markers.payload was missing");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_FALSE(lines[0].isPublic);
}

TEST(Migrations, OriginalSnapshotsAreWriteOnce) {
    TempDir dir;
    auto pool = openMigratedPool(dir / "v13.db", "v13");
    pool->write([](Connection& db) {
        insertMeeting(db, uuidString(1), "m", 1);
        db.execute("INSERT INTO meeting_original_snapshot VALUES (?, 0, 1, x'00', 'h')", {uuidString(1)});
    });
    try {
        pool->write([](Connection& db) { db.execute("UPDATE meeting_original_snapshot SET content_hash = 'x'"); });
        FAIL() << "expected the update to be refused";
    } catch (const DatabaseError& e) {
        EXPECT_NE(std::string(e.what()).find("meeting_original_snapshot is write-once"), std::string::npos);
    }
    pool->write([](Connection& db) { db.execute("DELETE FROM meetings"); });
    pool->read([](Connection& db) { EXPECT_EQ(db.fetchInt("SELECT count(*) FROM meeting_original_snapshot"), 0); });
}

TEST(Migrations, GuardedLateColumnsAddOnlyWhatIsMissing) {
    TempDir dir;
    auto pool = openMigratedPool(dir / "v44.db", "v43");
    pool->write([](Connection& db) {
        insertMeeting(db, uuidString(1), "m", 1);
        db.execute("ALTER TABLE meetings ADD COLUMN enrichment_terminal INTEGER NOT NULL DEFAULT 0");
        db.execute("DROP INDEX idx_retro_enroll_undo_ledger");
        db.execute("ALTER TABLE retro_enroll_undo DROP COLUMN ledger_seq");
        db.execute("DELETE FROM quillmere_migrations WHERE identifier = 'v39'");
    });
    migrate(*pool);
    EXPECT_TRUE(hasColumn(*pool, "meetings", "enrichment_failure_reason"));
    EXPECT_TRUE(hasColumn(*pool, "retro_enroll_undo", "ledger_seq"));
    pool->read([](Connection& db) {
        EXPECT_EQ(db.fetchInt("SELECT enrichment_terminal FROM meetings"), 0);
        EXPECT_EQ(db.fetchInt("SELECT count(*) FROM sqlite_master WHERE name = 'idx_retro_enroll_undo_ledger'"), 1);
    });
}

TEST(Migrations, LaterUndoTablesKeepTheirDeleteRules) {
    TempDir dir;
    auto pool = openMigratedPool(dir / "late.db");
    pool->write([](Connection& db) {
        insertMeeting(db, uuidString(1), "m", 1);
        db.execute("INSERT INTO speakers (id, display_name, created_at, updated_at) VALUES (?, 'P', 0, 0)",
                   {uuidString(40)});
        db.execute(
            "INSERT INTO retro_enroll_undo (id, created_at, minted_profile_id, cluster_count, payload, meeting_id) "
            "VALUES ('r', 0, 'p', 1, x'00', ?)",
            {uuidString(1)});
        db.execute("INSERT INTO profile_link_declines (meeting_speaker_id, profile_id, created_at) VALUES ('ms', ?, 0)",
                   {uuidString(40)});
        db.execute("INSERT INTO profile_link_events (created_at, meeting_id, speaker_name, profile_id, origin) VALUES "
                   "(0, ?, 'Ann', ?, 'autoBind')",
                   {uuidString(1), uuidString(40)});
    });
    EXPECT_THROW(pool->write([](Connection& db) {
        db.execute("INSERT INTO profile_link_declines (meeting_speaker_id, profile_id, created_at) VALUES ('ms', ?, 0)",
                   {uuidString(40)});
    }),
                 DatabaseError);
    pool->write([](Connection& db) {
        db.execute("DELETE FROM meetings");
        db.execute("DELETE FROM speakers");
    });
    pool->read([](Connection& db) {
        EXPECT_EQ(db.fetchInt("SELECT count(*) FROM retro_enroll_undo WHERE meeting_id IS NULL"), 1);
        EXPECT_EQ(db.fetchInt("SELECT count(*) FROM profile_link_declines"), 0);
        EXPECT_EQ(db.fetchInt("SELECT count(*) FROM profile_link_events"), 1);
    });
}

}  // namespace
