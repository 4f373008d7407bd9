#include "Database/ChangeLogBackfill.hpp"
#include "Database/DatabaseManager.hpp"
#include "Database/OriginalSnapshotBackfill.hpp"
#include "Database/RecordCoding.hpp"
#include "Database/Schema.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>

namespace quillmere {

namespace {

void startLine(const std::string& text) {
    Log::system().debug([&] { return "🔄 Running database migration " + text + "…"; });
}

std::set<std::string> columnSet(Connection& db, const std::string& table) {
    auto names = db.columnNames(table);
    return {names.begin(), names.end()};
}

bool hasColumn(Connection& db, const std::string& table, const std::string& column) {
    return columnSet(db, table).count(column) > 0;
}

struct ColumnAddition {
    const char* column;
    const char* sql;
};

// Reads the table's column names once, then runs each addition, in order, whose column the
// table lacks (names compared exactly).
void addMissingColumns(Connection& db, const std::string& table, const std::vector<ColumnAddition>& additions) {
    const auto names = columnSet(db, table);
    for (const auto& a : additions) {
        if (!names.count(a.column)) db.execute(a.sql);
    }
}

// Runs a table rebuild (create new, copy, drop old, rename new to old). The rename must not
// re-check triggers that name the old table while it is briefly gone, so it runs with the
// legacy rename behaviour for this script only.
void executeRebuild(Connection& db, const std::string& script) {
    db.execute("PRAGMA legacy_alter_table = ON");
    try {
        db.execute(script);
    } catch (...) {
        db.execute("PRAGMA legacy_alter_table = OFF");
        throw;
    }
    db.execute("PRAGMA legacy_alter_table = OFF");
}

// Deletes search vectors whose meeting or note is gone, then replaces the full-text table.
void rebuildFullText(Connection& db, const char* label, const std::string& recreate, const std::string& refill) {
    db.execute("DELETE FROM meeting_vectors WHERE meeting_id NOT IN (SELECT id FROM meetings) "
               "OR (note_id IS NOT NULL AND note_id NOT IN (SELECT id FROM meeting_notes))");
    const auto removed = db.changes();
    if (removed > 0) {
        Log::system().notice(fmt::format("🧹 {}: removed {} orphaned meeting_vectors row(s)", label, removed));
    }
    db.execute(recreate);
    db.execute(refill);
}

const char* kV13 = R"SQL(
CREATE TABLE IF NOT EXISTS meeting_original_snapshot (
    meeting_id TEXT PRIMARY KEY NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
    captured_at REAL NOT NULL,
    schema_version INTEGER NOT NULL,
    payload BLOB NOT NULL,
    content_hash TEXT NOT NULL
);
CREATE TRIGGER IF NOT EXISTS trg_meeting_original_snapshot_immutable
BEFORE UPDATE ON meeting_original_snapshot
BEGIN
    SELECT RAISE(ABORT, 'meeting_original_snapshot is write-once');
END;
CREATE TABLE IF NOT EXISTS meeting_change_log (
    meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
    seq INTEGER NOT NULL,
    created_at REAL NOT NULL,
    source TEXT NOT NULL,
    op_type TEXT NOT NULL,
    label TEXT,
    projections BLOB NOT NULL,
    schema_version INTEGER NOT NULL,
    content_hash TEXT NOT NULL,
    corrupt INTEGER NOT NULL DEFAULT 0 CHECK (corrupt IN (0, 1)),
    superseded_by_seq INTEGER,
    PRIMARY KEY (meeting_id, seq)
);
CREATE INDEX IF NOT EXISTS idx_meeting_change_log_active ON meeting_change_log(meeting_id, seq) WHERE superseded_by_seq IS NULL;
ALTER TABLE meetings ADD COLUMN ledger_cursor_seq INTEGER;
ALTER TABLE meetings ADD COLUMN next_ledger_seq INTEGER NOT NULL DEFAULT 0;
)SQL";

const char* kV19 = R"SQL(
CREATE TABLE IF NOT EXISTS profile_merge_undo (
    id TEXT PRIMARY KEY NOT NULL,
    meeting_id TEXT REFERENCES meetings(id) ON DELETE SET NULL,
    ledger_seq INTEGER,
    created_at REAL NOT NULL,
    source_profile_id TEXT NOT NULL,
    target_profile_id TEXT NOT NULL,
    label TEXT,
    payload BLOB NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_profile_merge_undo_meeting ON profile_merge_undo(meeting_id, ledger_seq);
CREATE INDEX IF NOT EXISTS idx_profile_merge_undo_created ON profile_merge_undo(created_at DESC);
)SQL";

const char* kV20 = R"SQL(
CREATE TABLE IF NOT EXISTS profile_voice_undo (
    id TEXT PRIMARY KEY NOT NULL,
    meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
    ledger_seq INTEGER,
    created_at REAL NOT NULL,
    profile_id TEXT NOT NULL,
    label TEXT,
    before_payload BLOB NOT NULL,
    after_payload BLOB
);
CREATE INDEX IF NOT EXISTS idx_profile_voice_undo_meeting ON profile_voice_undo(meeting_id, ledger_seq);
CREATE INDEX IF NOT EXISTS idx_profile_voice_undo_created ON profile_voice_undo(created_at DESC);
)SQL";

const char* kV26 = R"SQL(
CREATE TABLE profile_voice_undo_v26 (
    id TEXT PRIMARY KEY NOT NULL,
    meeting_id TEXT REFERENCES meetings(id) ON DELETE SET NULL,
    ledger_seq INTEGER,
    created_at REAL NOT NULL,
    profile_id TEXT NOT NULL,
    label TEXT,
    before_payload BLOB NOT NULL,
    after_payload BLOB
);
INSERT INTO profile_voice_undo_v26 (id, meeting_id, ledger_seq, created_at, profile_id, label, before_payload, after_payload)
    SELECT id, meeting_id, ledger_seq, created_at, profile_id, label, before_payload, after_payload FROM profile_voice_undo;
DROP TABLE profile_voice_undo;
ALTER TABLE profile_voice_undo_v26 RENAME TO profile_voice_undo;
CREATE INDEX idx_profile_voice_undo_meeting ON profile_voice_undo(meeting_id, ledger_seq);
CREATE INDEX idx_profile_voice_undo_created ON profile_voice_undo(created_at DESC);
)SQL";

const char* kV27 = R"SQL(
CREATE TABLE speakers_v27 (
    id TEXT PRIMARY KEY NOT NULL,
    display_name TEXT NOT NULL CHECK (length(display_name) > 0),
    is_primary_user INTEGER NOT NULL DEFAULT 0 CHECK (is_primary_user IN (0, 1)),
    embedding BLOB,
    embedding_dimension INTEGER,
    centroid_count INTEGER NOT NULL DEFAULT 0 CHECK (centroid_count >= 0 AND centroid_count <= 8),
    sample_count INTEGER NOT NULL DEFAULT 0 CHECK (sample_count >= 0),
    last_seen_meeting_id TEXT REFERENCES meetings(id) ON DELETE SET NULL,
    created_at REAL NOT NULL,
    updated_at REAL NOT NULL,
    pool_meeting_highwater INTEGER NOT NULL DEFAULT 0,
    CHECK ((embedding IS NULL AND embedding_dimension IS NULL AND centroid_count = 0)
        OR (embedding IS NOT NULL AND embedding_dimension IS NOT NULL AND embedding_dimension > 0 AND centroid_count > 0))
);
INSERT INTO speakers_v27 (id, display_name, is_primary_user, embedding, embedding_dimension, centroid_count,
                          sample_count, last_seen_meeting_id, created_at, updated_at, pool_meeting_highwater)
    SELECT id, display_name, is_primary_user, embedding, embedding_dimension, centroid_count,
           sample_count, last_seen_meeting_id, created_at, updated_at, pool_meeting_highwater FROM speakers;
DROP TABLE speakers;
ALTER TABLE speakers_v27 RENAME TO speakers;
CREATE UNIQUE INDEX idx_speakers_primary_user ON speakers(is_primary_user) WHERE is_primary_user = 1;
CREATE INDEX idx_speakers_display_name ON speakers(display_name COLLATE NOCASE);
CREATE INDEX idx_speakers_updated ON speakers(updated_at DESC);
)SQL";

const char* kV28 = R"SQL(
CREATE TABLE IF NOT EXISTS retro_enroll_undo (
    id TEXT PRIMARY KEY NOT NULL,
    created_at REAL NOT NULL,
    minted_profile_id TEXT NOT NULL,
    cluster_count INTEGER NOT NULL CHECK (cluster_count >= 1),
    consumed_at REAL,
    label TEXT,
    payload BLOB NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_retro_enroll_undo_created ON retro_enroll_undo(created_at DESC);
)SQL";

const char* kV32 = R"SQL(
CREATE TABLE IF NOT EXISTS meeting_flags (
    id TEXT PRIMARY KEY NOT NULL,
    meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
    offset_seconds REAL NOT NULL CHECK (offset_seconds >= 0),
    created_at REAL NOT NULL,
    source TEXT NOT NULL DEFAULT 'hotkey' CHECK (source IN ('hotkey', 'button')),
    label TEXT,
    quote TEXT
);
CREATE INDEX IF NOT EXISTS idx_meeting_flags_meeting ON meeting_flags(meeting_id, offset_seconds);
)SQL";

const char* kV38 = R"SQL(
CREATE TABLE IF NOT EXISTS profile_link_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    created_at REAL NOT NULL,
    meeting_id TEXT NOT NULL,
    meeting_speaker_id TEXT,
    speaker_name TEXT NOT NULL,
    profile_id TEXT NOT NULL,
    origin TEXT NOT NULL,
    score REAL,
    raw_score REAL,
    runner_up REAL
);
CREATE INDEX IF NOT EXISTS idx_profile_link_events_profile ON profile_link_events(profile_id, created_at);
CREATE INDEX IF NOT EXISTS idx_profile_link_events_meeting ON profile_link_events(meeting_id, speaker_name);
)SQL";

const char* kV40 = R"SQL(
CREATE TABLE IF NOT EXISTS profile_link_declines (
    meeting_speaker_id TEXT NOT NULL,
    profile_id TEXT NOT NULL REFERENCES speakers(id) ON DELETE CASCADE,
    created_at REAL NOT NULL,
    origin TEXT,
    PRIMARY KEY (meeting_speaker_id, profile_id)
);
CREATE INDEX IF NOT EXISTS idx_profile_link_declines_profile ON profile_link_declines(profile_id);
)SQL";

void v18(Connection& db) {
    const auto names = columnSet(db, "meetings");
    std::vector<std::string> repaired;
    if (!names.count("calendar_event_title")) {
        db.execute("ALTER TABLE meetings ADD COLUMN calendar_event_title TEXT");
        repaired.emplace_back("calendar_event_title");
    }
    if (!names.count("calendar_attendees")) {
        db.execute("ALTER TABLE meetings ADD COLUMN calendar_attendees TEXT");
        repaired.emplace_back("calendar_attendees");
    }
    if (!names.count("start_origin")) {
        db.execute("ALTER TABLE meetings ADD COLUMN start_origin TEXT NOT NULL DEFAULT 'manual'");
        if (names.count("was_auto_started")) {
            db.execute("UPDATE meetings SET start_origin = 'automatic' WHERE was_auto_started = 1");
        }
        repaired.emplace_back("start_origin");
    }
    if (repaired.empty()) {
        Log::system().debug("🔄 Database migration v18: nothing to repair (v17 was complete)");
    } else {
        Log::system().debug([&] {
            return fmt::format("🔄 Running database migration v18 (repairing partial v17: {})…",
                               fmt::join(repaired, ", "));
        });
    }
}

void v23(Connection& db) {
    const char* unreachable =
        "is_primary_user = 0 AND id NOT IN (SELECT speaker_id FROM speaker_samples) "
        "AND id NOT IN (SELECT global_speaker_id FROM meeting_speakers WHERE global_speaker_id IS NOT NULL)";
    auto rows = db.fetchAll(std::string("SELECT id, display_name FROM speakers WHERE ") + unreachable);
    db.execute(std::string("DELETE FROM speakers WHERE ") + unreachable);
    if (!rows.empty()) {
        std::vector<std::string> entries;
        for (const auto& r : rows) {
            entries.push_back("'" + r.text("display_name").value_or("?") + "' (" + r.text("id").value_or("?") + ")");
        }
        Log::system().info(
            fmt::format("🧹 v23: removed {} unreachable profile row(s): {}", rows.size(), fmt::join(entries, ", ")));
    }
    DatabaseManager::v23NormalizeProfileVectors(db);
}

void v34(Connection& db) {
    const bool hasSegment = hasColumn(db, "meeting_flags", "segment_id");
    const std::string sql =
        db.fetchText("SELECT sql FROM sqlite_master WHERE type='table' AND name='meeting_flags'").value_or("");
    const bool hasManual = sql.find("'manual'") != std::string::npos;
    if (hasSegment && hasManual) {
        Log::system().debug("🔄 Migration v34: meeting_flags already migrated, skipping");
        return;
    }
    Log::system().debug("🔄 Running database migration v34 (meeting_flags.segment_id + 'manual' source)…");
    executeRebuild(db, Schema::v34MeetingFlagsSegmentBinding(hasSegment));
}

// A migration that logs its start line and runs one script.
void registerScript(DatabaseMigrator& m, const char* identifier, std::string startText, std::string script) {
    m.registerMigration(identifier, [startText = std::move(startText), script = std::move(script)](Connection& db) {
        startLine(startText);
        db.execute(script);
    });
}

// A migration that logs its start line and adds columns to one table where they are missing.
void registerColumnAdditions(DatabaseMigrator& m, const char* identifier, std::string startText, const char* table,
                             std::vector<ColumnAddition> additions) {
    m.registerMigration(identifier,
                        [startText = std::move(startText), table, additions = std::move(additions)](Connection& db) {
                            startLine(startText);
                            addMissingColumns(db, table, additions);
                        });
}

}  // namespace

void DatabaseManager::v23NormalizeProfileVectors(Connection& db) {
    auto normalized = [](std::vector<float> values, std::int64_t dim) -> std::optional<std::vector<float>> {
        const auto n = static_cast<std::int64_t>(values.size());
        if (dim <= 0 || n < dim || n % dim != 0) return std::nullopt;
        bool changed = false;
        for (std::int64_t start = 0; start < n; start += dim) {
            float sum = 0;
            for (std::int64_t i = start; i < start + dim; ++i)
                sum += values[static_cast<std::size_t>(i)] * values[static_cast<std::size_t>(i)];
            if (sum > 0) {
                const float length = std::sqrt(sum);
                if (std::fabs(length - 1.0f) > 0.001f) {
                    for (std::int64_t i = start; i < start + dim; ++i) values[static_cast<std::size_t>(i)] /= length;
                    changed = true;
                }
            }
        }
        if (!changed) return std::nullopt;
        return values;
    };
    auto pass = [&](const char* table) {
        int count = 0;
        auto rows = db.fetchAll(std::string("SELECT id, embedding, embedding_dimension FROM ") + table +
                                " WHERE embedding IS NOT NULL AND embedding_dimension > 0");
        for (const auto& row : rows) {
            const auto dim = row.int64("embedding_dimension").value_or(0);
            auto fixed = normalized(blobToFloats(row.blob("embedding").value_or(Blob{})), dim);
            if (!fixed) continue;
            db.execute(std::string("UPDATE ") + table + " SET embedding = ? WHERE id = ?",
                       {floatsToBlob(*fixed), *row.find("id")});
            ++count;
        }
        return count;
    };
    const int samples = pass("speaker_samples");
    const int profiles = pass("speakers");
    if (samples > 0 || profiles > 0) {
        Log::system().info(
            fmt::format("🔄 [v23] normalized {} sample vector(s), {} profile blob(s)", samples, profiles));
    }
}

DatabaseMigrator DatabaseManager::makeMigrator() {
    DatabaseMigrator m;
    m.registerMigration("v1", [](Connection& db) {
        Log::system().debug("🔄 Running database migration v1 (consolidated)...");
        db.execute(Schema::v1Script());
        Log::system().debug("✅ Database migration v1 completed");
    });
    registerColumnAdditions(m, "v2", "v2", "meetings",
                            {{"summary_format", "ALTER TABLE meetings ADD COLUMN summary_format TEXT"}});
    registerColumnAdditions(
        m, "v3", "v3", "meeting_segments",
        {{"distinctness_margin", "ALTER TABLE meeting_segments ADD COLUMN distinctness_margin REAL"}});
    m.registerMigration("v4", [](Connection& db) {
        startLine("v4");
        addMissingColumns(
            db, "meeting_speaker_embeddings",
            {{"own_voice_cos", "ALTER TABLE meeting_speaker_embeddings ADD COLUMN own_voice_cos REAL"},
             {"embedding_source", "ALTER TABLE meeting_speaker_embeddings ADD COLUMN embedding_source TEXT"}});
        addMissingColumns(db, "speaker_samples", {{"quality", "ALTER TABLE speaker_samples ADD COLUMN quality REAL"}});
        addMissingColumns(db, "meeting_segments",
                          {{"margin_pair_target", "ALTER TABLE meeting_segments ADD COLUMN margin_pair_target TEXT"},
                           {"margin_pair_value", "ALTER TABLE meeting_segments ADD COLUMN margin_pair_value REAL"}});
    });
    registerColumnAdditions(
        m, "v5", "v5", "meeting_segments",
        {{"is_tentative_attribution",
          "ALTER TABLE meeting_segments ADD COLUMN is_tentative_attribution INTEGER NOT NULL DEFAULT 0"}});
    m.registerMigration("v6", [](Connection& db) {
        startLine("v6 (FTS speakers column)");
        rebuildFullText(db, "v6", Schema::v6MeetingContentFTS(), Schema::rebuildAllMeetingFTSRowsV6());
    });
    registerColumnAdditions(m, "v7", "v7", "meetings",
                            {{"live_summary_points", "ALTER TABLE meetings ADD COLUMN live_summary_points TEXT"}});
    m.registerMigration("v8", [](Connection& db) {
        startLine("v8 (FTS title column)");
        rebuildFullText(db, "v8", Schema::v8MeetingContentFTSTitle(), Schema::rebuildAllMeetingFTSRows());
    });
    registerScript(m, "v9", "v9 (meetings.source index)",
                   "CREATE INDEX IF NOT EXISTS idx_meetings_source ON meetings(source);");
    registerScript(m, "v10", "v10 (meetings.recorded_at)", "ALTER TABLE meetings ADD COLUMN recorded_at REAL;");
    registerScript(m, "v11", "v11 (meetings.title_user_set)",
                   "ALTER TABLE meetings ADD COLUMN title_user_set INTEGER NOT NULL DEFAULT 0 "
                   "CHECK (title_user_set IN (0, 1));");
    registerScript(m, "v12", "v12 (meetings.mic_single_speaker_mode)",
                   "ALTER TABLE meetings ADD COLUMN mic_single_speaker_mode INTEGER NOT NULL DEFAULT 0 "
                   "CHECK (mic_single_speaker_mode IN (0, 1));");
    registerScript(m, "v13",
                   "v13 (snapshot-system groundwork: meeting_original_snapshot + meeting_change_log + ledger cursor)",
                   kV13);
    m.registerMigration("v14", [](Connection& db) {
        startLine("v14 (Original-Snapshot backfill from edit-journal history)");
        OriginalSnapshotBackfill::run(db);
    });
    m.registerMigration("v15", [](Connection& db) {
        startLine("v15 (change-log backfill from edit-journal history)");
        ChangeLogBackfill::run(db);
    });
    registerScript(m, "v16", "v16 (ledger tip-holding columns)",
                   "ALTER TABLE meetings ADD COLUMN ledger_tip_snapshot BLOB;\n"
                   "ALTER TABLE meetings ADD COLUMN ledger_tip_hash TEXT;");
    registerScript(m, "v17",
                   "v17 (meetings.calendar_event_title + meetings.calendar_attendees + meetings.start_origin)",
                   "ALTER TABLE meetings ADD COLUMN calendar_event_title TEXT;\n"
                   "ALTER TABLE meetings ADD COLUMN calendar_attendees TEXT;\n"
                   "ALTER TABLE meetings ADD COLUMN start_origin TEXT NOT NULL DEFAULT 'manual';");
    m.registerMigration("v18", v18);
    registerScript(m, "v19", "v19 (profile_merge_undo)", kV19);
    registerScript(m, "v20", "v20 (profile_voice_undo)", kV20);
    registerScript(m, "v21", "v21 (drop redundant selection-hash and meeting-embedding indexes)",
                   "DROP INDEX IF EXISTS idx_selections_hash;\nDROP INDEX IF EXISTS idx_meeting_embeddings_meeting;");
    registerScript(m, "v22", "v22 (embedding reliability labels)",
                   "ALTER TABLE meeting_speaker_embeddings ADD COLUMN reliability_reasons TEXT;\n"
                   "ALTER TABLE meeting_speaker_embeddings ADD COLUMN utterance_type TEXT;");
    m.registerMigration("v23", [](Connection& db) {
        startLine("v23 (profile hygiene: unreachable rows + vector norms)");
        v23(db);
    });
    registerScript(m, "v24", "v24 (pool meeting high-water mark)",
                   "ALTER TABLE speakers ADD COLUMN pool_meeting_highwater INTEGER NOT NULL DEFAULT 0;");
    registerScript(m, "v25", "v25 (sample provenance)", "ALTER TABLE speaker_samples ADD COLUMN provenance TEXT;");
    m.registerMigration("v26", [](Connection& db) {
        startLine("v26 (profile_voice_undo detach-on-meeting-delete)");
        executeRebuild(db, kV26);
    });
    m.registerMigration("v27", [](Connection& db) {
        startLine("v27 (condition-grouped centroids: cap 8 + sample condition/audio-source columns)");
        executeRebuild(db, kV27);
        db.execute("ALTER TABLE speaker_samples ADD COLUMN condition_key TEXT;\n"
                   "ALTER TABLE speaker_samples ADD COLUMN audio_source TEXT;");
    });
    registerScript(m, "v28", "v28 (retro_enroll_undo: co-enrollment mint undo)", kV28);
    registerColumnAdditions(m, "v29", "v29 (retro_enroll_undo.consumed_at repair)", "retro_enroll_undo",
                            {{"consumed_at", "ALTER TABLE retro_enroll_undo ADD COLUMN consumed_at REAL"}});
    registerScript(m, "v30",
                   "v30 (profile_voice_undo.backfilled_rows: the primary-user backfill joins its gesture's undo)",
                   "ALTER TABLE profile_voice_undo ADD COLUMN backfilled_rows BLOB;");
    m.registerMigration("v31", [](Connection&) { startLine("v31 (reserved; no schema change)"); });
    registerScript(m, "v32", "v32 (meeting_flags)", kV32);
    registerScript(m, "v33", "v33 (speaker name provenance + mint backfill)", Schema::v33SpeakerNameSource());
    m.registerMigration("v34", v34);
    registerScript(m, "v35",
                   "v35 (speaker_samples.origin_profile_id — merge-source identity for person-pure centroids)",
                   "ALTER TABLE speaker_samples ADD COLUMN origin_profile_id TEXT;");
    registerScript(m, "v36",
                   "v36 (evidence_seconds + segment_coherence — a voiceprint records how much audio it stands for)",
                   "ALTER TABLE meeting_speaker_embeddings ADD COLUMN evidence_seconds REAL;\n"
                   "ALTER TABLE meeting_speaker_embeddings ADD COLUMN segment_coherence REAL;\n"
                   "ALTER TABLE speaker_samples ADD COLUMN evidence_seconds REAL;\n"
                   "ALTER TABLE speaker_samples ADD COLUMN segment_coherence REAL;");
    registerScript(m, "v37",
                   "v37 (segment time-range index — the overlap join stops walking every segment per embedding)",
                   "CREATE INDEX IF NOT EXISTS idx_meeting_segments_meeting_time "
                   "ON meeting_segments(meeting_id, end_time, start_time);");
    registerScript(m, "v38", "v38 (profile link events — who made each profile link and what it saw)", kV38);
    m.registerMigration("v39", [](Connection& db) {
        startLine("v39 (retro_enroll_undo.meeting_id/ledger_seq — an auto-enrollment can ride the gesture that "
                  "triggered it)");
        addMissingColumns(
            db, "retro_enroll_undo",
            {{"meeting_id", "ALTER TABLE retro_enroll_undo ADD COLUMN meeting_id TEXT REFERENCES meetings(id) ON "
                            "DELETE SET NULL"},
             {"ledger_seq", "ALTER TABLE retro_enroll_undo ADD COLUMN ledger_seq INTEGER"}});
        db.execute(
            "CREATE INDEX IF NOT EXISTS idx_retro_enroll_undo_ledger ON retro_enroll_undo(meeting_id, ledger_seq)");
    });
    registerScript(m, "v40", "v40 (profile_link_declines — a denial survives a restore)", kV40);
    registerColumnAdditions(
        m, "v41", "v41 (meeting_segments.override_profile_id — which assertion set the override bit)",
        "meeting_segments",
        {{"override_profile_id", "ALTER TABLE meeting_segments ADD COLUMN override_profile_id TEXT;"}});
    registerColumnAdditions(m, "v42", "v42 (meeting_history_markers.payload — per-source facts behind a merge marker)",
                            "meeting_history_markers",
                            {{"payload", "ALTER TABLE meeting_history_markers ADD COLUMN payload TEXT;"}});
    m.registerMigration("v43", [](Connection& db) {
        if (hasColumn(db, "meeting_history_markers", "payload")) return;
        Log::system().warning("🔧 Migration v43: meeting_history_markers.payload was missing though v42 was recorded "
                              "as applied — adding it now",
                              true);
        db.execute("ALTER TABLE meeting_history_markers ADD COLUMN payload TEXT;");
    });
    registerColumnAdditions(
        m, "v44", "v44 (meetings.enrichment_failure_reason + meetings.enrichment_terminal)", "meetings",
        {{"enrichment_failure_reason", "ALTER TABLE meetings ADD COLUMN enrichment_failure_reason TEXT;"},
         {"enrichment_terminal", "ALTER TABLE meetings ADD COLUMN enrichment_terminal INTEGER NOT NULL DEFAULT 0;"}});
    registerColumnAdditions(m, "v45", "v45 (meeting recording timezone)", "meetings",
                            {{"recording_timezone", "ALTER TABLE meetings ADD COLUMN recording_timezone TEXT;"}});
    registerColumnAdditions(
        m, "v46", "v46 (centroid builder version)", "speakers",
        {{"centroid_builder_version", "ALTER TABLE speakers ADD COLUMN centroid_builder_version INTEGER;"}});
    m.registerMigration("v47", [](Connection& db) {
        startLine("v47 (full-text rows keyed by meeting)");
        rebuildFullText(db, "v47", Schema::v47MeetingContentFTSKeys(), Schema::rebuildAllKeyedMeetingFTSRows());
    });
    return m;
}

}  // namespace quillmere
