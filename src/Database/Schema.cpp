#include "Database/Schema.hpp"

#include <fmt/format.h>

namespace quillmere::Schema {

namespace {

// The baseline full-text table and triggers: no speakers or title column yet.
std::string v1FullTextPart();

const char* kV1Tables = R"SQL(
CREATE TABLE IF NOT EXISTS selections (
    id TEXT PRIMARY KEY NOT NULL,
    timestamp REAL NOT NULL,
    title TEXT NOT NULL,
    text TEXT NOT NULL,
    content_hash TEXT NOT NULL UNIQUE,
    source_app TEXT,
    window_title TEXT,
    capture_source TEXT NOT NULL,
    generated_title TEXT,
    title_generated_at REAL,
    is_follow_up_context INTEGER NOT NULL DEFAULT 0 CHECK (is_follow_up_context IN (0, 1))
);
CREATE INDEX IF NOT EXISTS idx_selections_timestamp ON selections(timestamp DESC);
CREATE INDEX IF NOT EXISTS idx_selections_hash ON selections(content_hash);

CREATE TABLE IF NOT EXISTS meetings (
    id TEXT PRIMARY KEY NOT NULL,
    title TEXT NOT NULL,
    start_time REAL NOT NULL,
    end_time REAL,
    generated_title TEXT,
    title_generated_at REAL,
    summary_data TEXT,
    search_tags TEXT,
    user_enrichment TEXT,
    prepared_context TEXT,
    audio_path TEXT,
    processing_status TEXT NOT NULL DEFAULT 'completed'
        CHECK (processing_status IN ('pending_enrichment', 'processing', 'completed', 'offline_mode', 'enrichment_failed')),
    enrichment_retry_count INTEGER NOT NULL DEFAULT 0 CHECK (enrichment_retry_count >= 0),
    source TEXT NOT NULL DEFAULT 'recording' CHECK (source IN ('recording', 'file_import', 'text_import')),
    source_filename TEXT,
    offline_mode INTEGER NOT NULL DEFAULT 0 CHECK (offline_mode IN (0, 1)),
    context_sources_json TEXT,
    template_id TEXT,
    CHECK (end_time IS NULL OR end_time >= start_time)
);
CREATE INDEX IF NOT EXISTS idx_meetings_start_time ON meetings(start_time DESC);
CREATE INDEX IF NOT EXISTS idx_meetings_processing_status ON meetings(processing_status);
CREATE INDEX IF NOT EXISTS idx_meetings_offline_mode_start_time ON meetings(offline_mode, start_time DESC);

CREATE TABLE IF NOT EXISTS speakers (
    id TEXT PRIMARY KEY NOT NULL,
    display_name TEXT NOT NULL CHECK (length(display_name) > 0),
    is_primary_user INTEGER NOT NULL DEFAULT 0 CHECK (is_primary_user IN (0, 1)),
    embedding BLOB,
    embedding_dimension INTEGER,
    centroid_count INTEGER NOT NULL DEFAULT 0 CHECK (centroid_count >= 0 AND centroid_count <= 2),
    sample_count INTEGER NOT NULL DEFAULT 0 CHECK (sample_count >= 0),
    last_seen_meeting_id TEXT REFERENCES meetings(id) ON DELETE SET NULL,
    created_at REAL NOT NULL,
    updated_at REAL NOT NULL,
    CHECK ((embedding IS NULL AND embedding_dimension IS NULL AND centroid_count = 0)
        OR (embedding IS NOT NULL AND embedding_dimension IS NOT NULL AND embedding_dimension > 0 AND centroid_count > 0))
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_speakers_primary_user ON speakers(is_primary_user) WHERE is_primary_user = 1;
CREATE INDEX IF NOT EXISTS idx_speakers_display_name ON speakers(display_name COLLATE NOCASE);
CREATE INDEX IF NOT EXISTS idx_speakers_updated ON speakers(updated_at DESC);

CREATE TABLE IF NOT EXISTS speaker_samples (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    speaker_id TEXT NOT NULL REFERENCES speakers(id) ON DELETE CASCADE,
    meeting_id TEXT REFERENCES meetings(id) ON DELETE SET NULL,
    segment_id TEXT REFERENCES meeting_segments(id) ON DELETE SET NULL,
    embedding BLOB NOT NULL,
    embedding_dimension INTEGER NOT NULL CHECK (embedding_dimension > 0),
    audio_duration_seconds REAL NOT NULL CHECK (audio_duration_seconds >= 0),
    created_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_speaker_samples_speaker ON speaker_samples(speaker_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_speaker_samples_meeting ON speaker_samples(meeting_id);
CREATE INDEX IF NOT EXISTS idx_speaker_samples_segment ON speaker_samples(segment_id) WHERE segment_id IS NOT NULL;

CREATE TABLE IF NOT EXISTS meeting_speakers (
    id TEXT PRIMARY KEY NOT NULL,
    meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
    display_name TEXT NOT NULL CHECK (length(display_name) > 0),
    global_speaker_id TEXT REFERENCES speakers(id) ON DELETE SET NULL,
    original_speaker_id TEXT NOT NULL,
    created_at REAL NOT NULL,
    updated_at REAL NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_meeting_speakers_meeting_name ON meeting_speakers(meeting_id, display_name);
CREATE INDEX IF NOT EXISTS idx_meeting_speakers_global ON meeting_speakers(global_speaker_id) WHERE global_speaker_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_meeting_speakers_original ON meeting_speakers(meeting_id, original_speaker_id);

CREATE TABLE IF NOT EXISTS meeting_segments (
    id TEXT PRIMARY KEY NOT NULL,
    meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
    ordinal INTEGER NOT NULL CHECK (ordinal >= 0),
    start_time REAL NOT NULL CHECK (start_time >= 0),
    end_time REAL NOT NULL,
    meeting_speaker_id TEXT NOT NULL REFERENCES meeting_speakers(id) ON DELETE CASCADE,
    text TEXT NOT NULL,
    original_text TEXT,
    original_speaker_id TEXT,
    is_provisional INTEGER NOT NULL DEFAULT 0 CHECK (is_provisional IN (0, 1)),
    chunk_index INTEGER,
    confidence REAL NOT NULL DEFAULT 0 CHECK (confidence >= 0 AND confidence <= 1),
    audio_source TEXT NOT NULL CHECK (audio_source IN ('mic', 'sys', 'both')),
    updated_at REAL,
    is_user_overridden INTEGER NOT NULL DEFAULT 0 CHECK (is_user_overridden IN (0, 1)),
    CHECK (end_time >= start_time)
);
CREATE INDEX IF NOT EXISTS idx_meeting_segments_meeting_order ON meeting_segments(meeting_id, ordinal);
CREATE INDEX IF NOT EXISTS idx_meeting_segments_speaker ON meeting_segments(meeting_speaker_id);

CREATE TABLE IF NOT EXISTS meeting_action_items (
    id TEXT PRIMARY KEY NOT NULL,
    meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
    ordinal INTEGER NOT NULL CHECK (ordinal >= 0),
    owner_meeting_speaker_id TEXT REFERENCES meeting_speakers(id) ON DELETE SET NULL,
    owner_display TEXT,
    source_segment_id TEXT REFERENCES meeting_segments(id) ON DELETE SET NULL,
    task TEXT NOT NULL CHECK (length(task) > 0),
    due TEXT,
    due_description TEXT,
    due_timezone TEXT,
    type TEXT NOT NULL DEFAULT 'task' CHECK (type IN ('task', 'event')),
    confidence TEXT NOT NULL DEFAULT 'firm' CHECK (confidence IN ('firm', 'tentative')),
    state TEXT NOT NULL DEFAULT 'open' CHECK (state IN ('open', 'done', 'snoozed', 'dismissed')),
    created_at REAL NOT NULL,
    updated_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_meeting_action_items_meeting ON meeting_action_items(meeting_id, ordinal);
CREATE INDEX IF NOT EXISTS idx_meeting_action_items_owner ON meeting_action_items(owner_meeting_speaker_id) WHERE owner_meeting_speaker_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_meeting_action_items_state ON meeting_action_items(state);

CREATE TABLE IF NOT EXISTS meeting_edit_journal (
    meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
    seq INTEGER NOT NULL,
    correction_type TEXT,
    user_input TEXT,
    snapshot_json TEXT NOT NULL,
    created_at REAL NOT NULL,
    label TEXT,
    PRIMARY KEY (meeting_id, seq)
);

CREATE TABLE IF NOT EXISTS meeting_history_markers (
    id TEXT PRIMARY KEY NOT NULL,
    meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
    created_at REAL NOT NULL,
    kind TEXT NOT NULL,
    label TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_meeting_history_markers_meeting ON meeting_history_markers(meeting_id, created_at);

CREATE TABLE IF NOT EXISTS meeting_qa (
    id TEXT PRIMARY KEY NOT NULL,
    meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
    user_input TEXT NOT NULL,
    assistant_response TEXT NOT NULL,
    extracted_terms TEXT,
    intent TEXT NOT NULL CHECK (intent IN ('metadata', 'question', 'correction')),
    triggered_regeneration INTEGER NOT NULL DEFAULT 0 CHECK (triggered_regeneration IN (0, 1)),
    created_at REAL NOT NULL,
    correction_type TEXT CHECK (correction_type IS NULL OR correction_type IN ('speaker_rename', 'factual', 'structural')),
    note_id TEXT REFERENCES meeting_notes(id) ON DELETE SET NULL
);
CREATE INDEX IF NOT EXISTS idx_meeting_qa_meeting ON meeting_qa(meeting_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_meeting_qa_intent ON meeting_qa(intent);
CREATE INDEX IF NOT EXISTS idx_meeting_qa_note ON meeting_qa(note_id);

CREATE TABLE IF NOT EXISTS meeting_notes (
    id TEXT PRIMARY KEY NOT NULL,
    meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
    authored_at REAL NOT NULL,
    cleaned_input TEXT NOT NULL,
    extracted_terms_json TEXT
);
CREATE INDEX IF NOT EXISTS idx_meeting_notes_meeting ON meeting_notes(meeting_id, authored_at DESC);

CREATE TABLE IF NOT EXISTS meeting_vectors (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
    content_type TEXT NOT NULL CHECK (content_type IN ('semantic_description', 'summary', 'summary_paragraph', 'action_items', 'action_item', 'title', 'user_note')),
    content_index INTEGER NOT NULL DEFAULT 0 CHECK (content_index >= 0),
    source_text TEXT,
    embedding BLOB NOT NULL,
    embedding_model TEXT NOT NULL,
    embedding_dimension INTEGER NOT NULL CHECK (embedding_dimension > 0),
    language TEXT NOT NULL DEFAULT 'en',
    created_at REAL NOT NULL,
    note_id TEXT REFERENCES meeting_notes(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_meeting_vectors_meeting ON meeting_vectors(meeting_id);
CREATE INDEX IF NOT EXISTS idx_meeting_vectors_type ON meeting_vectors(content_type);
CREATE INDEX IF NOT EXISTS idx_meeting_vectors_note ON meeting_vectors(note_id);
CREATE INDEX IF NOT EXISTS idx_meeting_vectors_created_at ON meeting_vectors(created_at);

CREATE TABLE IF NOT EXISTS meeting_speaker_embeddings (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
    original_speaker_id TEXT NOT NULL,
    start_time REAL NOT NULL CHECK (start_time >= 0),
    end_time REAL NOT NULL,
    segment_id TEXT REFERENCES meeting_segments(id) ON DELETE SET NULL,
    meeting_speaker_id TEXT NOT NULL,
    embedding BLOB NOT NULL,
    embedding_dimension INTEGER NOT NULL CHECK (embedding_dimension > 0),
    confidence REAL NOT NULL CHECK (confidence >= 0 AND confidence <= 1),
    audio_duration_seconds REAL NOT NULL CHECK (audio_duration_seconds >= 0),
    created_at REAL NOT NULL,
    CHECK (end_time >= start_time),
    UNIQUE (meeting_id, segment_id) ON CONFLICT REPLACE
);
CREATE INDEX IF NOT EXISTS idx_meeting_embeddings_meeting ON meeting_speaker_embeddings(meeting_id);
CREATE INDEX IF NOT EXISTS idx_meeting_embeddings_original_speaker ON meeting_speaker_embeddings(meeting_id, original_speaker_id);
CREATE INDEX IF NOT EXISTS idx_meeting_embeddings_speaker_hint ON meeting_speaker_embeddings(meeting_speaker_id);

CREATE TABLE IF NOT EXISTS instructions (
    id TEXT PRIMARY KEY NOT NULL,
    timestamp REAL NOT NULL,
    voice_input TEXT NOT NULL,
    gemini_response TEXT NOT NULL,
    model TEXT NOT NULL,
    paste_count INTEGER NOT NULL DEFAULT 0 CHECK (paste_count >= 0),
    last_pasted_at REAL
);
CREATE TABLE IF NOT EXISTS instruction_targets (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    instruction_id TEXT NOT NULL REFERENCES instructions(id) ON DELETE CASCADE,
    target_type TEXT NOT NULL CHECK (target_type IN ('meeting', 'selection', 'none')),
    target_id TEXT,
    target_order INTEGER NOT NULL CHECK (target_order >= 0)
);
CREATE INDEX IF NOT EXISTS idx_instructions_timestamp ON instructions(timestamp DESC);
CREATE INDEX IF NOT EXISTS idx_instruction_targets_instruction ON instruction_targets(instruction_id);
CREATE INDEX IF NOT EXISTS idx_instruction_targets_target ON instruction_targets(target_type, target_id);

CREATE TABLE IF NOT EXISTS transcription_history (
    id TEXT PRIMARY KEY NOT NULL,
    timestamp REAL NOT NULL,
    raw_text TEXT NOT NULL,
    refined_text TEXT,
    intent TEXT NOT NULL,
    selected_text TEXT,
    error_reason TEXT
);
CREATE INDEX IF NOT EXISTS idx_transcription_timestamp ON transcription_history(timestamp DESC);

CREATE TABLE IF NOT EXISTS context_chunks (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    source_id TEXT NOT NULL,
    header TEXT NOT NULL,
    body TEXT NOT NULL,
    embedding BLOB NOT NULL,
    embedding_dimension INTEGER NOT NULL CHECK (embedding_dimension > 0),
    created_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_context_chunks_source ON context_chunks(source_id);
)SQL";

// summary_data is written by the application as JSON, but a row holding anything else must
// still be writable: every JSON read is guarded by json_valid so the index gets '' instead.
std::string summaryExpr(const std::string& col) {
    return fmt::format("CASE WHEN json_valid({0}) THEN COALESCE(json_extract({0}, '$.summary'), '') ELSE '' END", col);
}

std::string keyDecisionsExpr(const std::string& col) {
    return fmt::format(
        "CASE WHEN json_valid({0}) AND json_type({0}, '$.keyDecisions') = 'array' THEN "
        "COALESCE((SELECT group_concat(value, ' ') FROM json_each({0}, '$.keyDecisions')), '') ELSE '' END",
        col);
}

std::string structuredDataExpr(const std::string& col) {
    return fmt::format(
        "CASE WHEN json_valid({0}) AND json_type({0}, '$.structuredData') = 'object' THEN "
        "COALESCE((SELECT group_concat(key || ' ' || value, ' ') FROM json_each({0}, '$.structuredData')), '') "
        "ELSE '' END",
        col);
}

std::string transcriptExpr(const std::string& idExpr) {
    return fmt::format("COALESCE((SELECT group_concat(text, ' ') FROM (SELECT text FROM meeting_segments "
                       "WHERE meeting_id = {0} ORDER BY ordinal)), '')",
                       idExpr);
}

std::string actionItemsExpr(const std::string& idExpr) {
    return fmt::format(
        "COALESCE((SELECT group_concat(task || CASE WHEN owner_display IS NOT NULL THEN ' ' || owner_display "
        "ELSE '' END, ' ') FROM meeting_action_items WHERE meeting_id = {0}), '')",
        idExpr);
}

std::string titleExpr(const std::string& row) {
    return fmt::format("COALESCE({0}.title, '') || ' ' || COALESCE({0}.generated_title, '')", row);
}

std::string columnList(bool speakers, bool title) {
    std::string cols =
        "transcript, summary, action_items, key_decisions, structured_data, search_tags, user_enrichment";
    if (speakers) cols += ", speakers";
    if (title) cols += ", title";
    cols += ", meeting_id";
    return cols;
}

// Keyed rows take the meeting's row number in meeting_fts_keys as their own, so one meeting's
// row is found by rowid instead of by scanning the unindexed meeting_id column.
std::string rowInsertSelect(const std::string& whereClause, bool speakers, bool title, bool keyed = false) {
    std::string sql = "INSERT INTO meeting_content_fts (" + std::string(keyed ? "rowid, " : "") +
                      columnList(speakers, title) + ")\nSELECT " + std::string(keyed ? "k.fts_rowid, " : "") +
                      transcriptExpr("m.id") + ",\n    " + summaryExpr("m.summary_data") + ",\n    " +
                      actionItemsExpr("m.id") + ",\n    " + keyDecisionsExpr("m.summary_data") + ",\n    " +
                      structuredDataExpr("m.summary_data") + ",\n    COALESCE(m.search_tags, ''),\n    " +
                      "COALESCE(m.user_enrichment, '')";
    if (speakers) sql += ",\n    " + speakersColumnSelect("m.id");
    if (title) sql += ",\n    " + titleExpr("m");
    sql += ",\n    m.id\nFROM meetings m " +
           std::string(keyed ? "JOIN meeting_fts_keys k ON k.meeting_id = m.id " : "") + "WHERE " + whereClause;
    return sql;
}

std::string createTable(bool speakers, bool title) {
    std::string cols =
        "transcript, summary, action_items, key_decisions, structured_data, search_tags, user_enrichment";
    if (speakers) cols += ", speakers";
    if (title) cols += ", title";
    return "CREATE VIRTUAL TABLE IF NOT EXISTS meeting_content_fts USING fts5(" + cols +
           ", meeting_id UNINDEXED, tokenize='porter unicode61');\n";
}

std::string triggers(bool speakers, bool title) {
    std::string updateOf = title ? "title, generated_title, summary_data, search_tags, user_enrichment"
                                 : "title, summary_data, search_tags, user_enrichment";
    std::string sql;
    sql += "CREATE TRIGGER IF NOT EXISTS meetings_fts_au AFTER UPDATE OF " + updateOf + " ON meetings BEGIN\n";
    sql += "    DELETE FROM meeting_content_fts WHERE meeting_id = new.id;\n    ";
    sql += rowInsertSelect("m.id = new.id", speakers, title) + ";\nEND;\n";

    sql += "CREATE TRIGGER IF NOT EXISTS meetings_fts_ai AFTER INSERT ON meetings BEGIN\n";
    sql += "    INSERT INTO meeting_content_fts (" + columnList(speakers, title) + ")\n    VALUES ('', " +
           summaryExpr("new.summary_data") +
           ", '', '', '', COALESCE(new.search_tags, ''), "
           "COALESCE(new.user_enrichment, '')";
    if (speakers) sql += ", ''";
    if (title) sql += ", " + titleExpr("new");
    sql += ", new.id);\nEND;\n";

    sql += "CREATE TRIGGER IF NOT EXISTS meetings_fts_ad AFTER DELETE ON meetings BEGIN\n";
    sql += "    DELETE FROM meeting_content_fts WHERE meeting_id = old.id;\nEND;\n";

    if (speakers) {
        sql += "CREATE TRIGGER IF NOT EXISTS meeting_speakers_fts_au AFTER UPDATE OF display_name, "
               "global_speaker_id ON meeting_speakers BEGIN\n";
        sql += "    UPDATE meeting_content_fts SET speakers = " + speakersColumnSelect("new.meeting_id") +
               " WHERE meeting_id = new.meeting_id;\nEND;\n";
    }
    return sql;
}

// The rowid of a meeting's full-text row, for a meeting identifier given as SQL.
std::string keyedRowid(const std::string& meetingIdExpr) {
    return "(SELECT fts_rowid FROM meeting_fts_keys WHERE meeting_id = " + meetingIdExpr + ")";
}

std::string keyedTriggers() {
    std::string sql;
    sql += "CREATE TRIGGER IF NOT EXISTS meetings_fts_au AFTER UPDATE OF title, generated_title, summary_data, "
           "search_tags, user_enrichment ON meetings BEGIN\n";
    sql += "    DELETE FROM meeting_content_fts WHERE rowid = " + keyedRowid("new.id") + ";\n    ";
    sql += rowInsertSelect("m.id = new.id", true, true, true) + ";\nEND;\n";

    sql += "CREATE TRIGGER IF NOT EXISTS meetings_fts_ai AFTER INSERT ON meetings BEGIN\n";
    sql += "    INSERT OR IGNORE INTO meeting_fts_keys (meeting_id) VALUES (new.id);\n";
    sql += "    INSERT INTO meeting_content_fts (rowid, " + columnList(true, true) + ")\n    VALUES (" +
           keyedRowid("new.id") + ", '', " + summaryExpr("new.summary_data") +
           ", '', '', '', COALESCE(new.search_tags, ''), COALESCE(new.user_enrichment, ''), '', " + titleExpr("new") +
           ", new.id);\nEND;\n";

    sql += "CREATE TRIGGER IF NOT EXISTS meetings_fts_ad AFTER DELETE ON meetings BEGIN\n";
    sql += "    DELETE FROM meeting_content_fts WHERE rowid = " + keyedRowid("old.id") + ";\n";
    sql += "    DELETE FROM meeting_fts_keys WHERE meeting_id = old.id;\nEND;\n";

    sql += "CREATE TRIGGER IF NOT EXISTS meeting_speakers_fts_au AFTER UPDATE OF display_name, "
           "global_speaker_id ON meeting_speakers BEGIN\n";
    sql += "    UPDATE meeting_content_fts SET speakers = " + speakersColumnSelect("new.meeting_id") +
           " WHERE rowid = " + keyedRowid("new.meeting_id") + ";\nEND;\n";
    return sql;
}

std::string recreationScript(bool title) {
    std::string sql = "DROP TRIGGER IF EXISTS meetings_fts_au;\n"
                      "DROP TRIGGER IF EXISTS meetings_fts_ai;\n"
                      "DROP TRIGGER IF EXISTS meetings_fts_ad;\n"
                      "DROP TRIGGER IF EXISTS meeting_speakers_fts_au;\n"
                      "DROP TABLE IF EXISTS meeting_content_fts;\n";
    sql += createTable(true, title);
    sql += triggers(true, title);
    return sql;
}

std::string v1FullTextPart() { return createTable(false, false) + triggers(false, false); }

}  // namespace

const std::string& v1Script() {
    static const std::string script = std::string(kV1Tables) + "\n" + v1FullTextPart();
    return script;
}

const std::vector<std::string>& placeholderSpeakerPrefixes() {
    static const std::vector<std::string> words{"speaker", "remote", "mic"};
    return words;
}

std::string placeholderSpeakerNamePredicate(const std::string& expression) {
    std::string lowered = "lower(" + expression + ")";
    std::string sql = "(" + lowered + " = 'unknown'";
    for (const auto& w : placeholderSpeakerPrefixes()) {
        sql += fmt::format(" OR ({0} = '{1}' OR ({0} GLOB '{1} [0-9]*' AND {0} NOT GLOB '{1} *[^0-9]*'))", lowered, w);
    }
    sql += ")";
    return sql;
}

std::string speakersColumnSelect(const std::string& meetingIdExpr) {
    return fmt::format(
        "COALESCE((SELECT group_concat(name, ' ') FROM ("
        "SELECT ms.display_name AS name FROM meeting_speakers ms WHERE ms.meeting_id = {0} AND NOT {1} "
        "UNION "
        "SELECT s.display_name AS name FROM meeting_speakers ms JOIN speakers s ON s.id = ms.global_speaker_id "
        "WHERE ms.meeting_id = {0} AND NOT {2})), '')",
        meetingIdExpr, placeholderSpeakerNamePredicate("ms.display_name"),
        placeholderSpeakerNamePredicate("s.display_name"));
}

std::string ftsRowInsertSelect(const std::string& whereClause, bool includeTitle) {
    return rowInsertSelect(whereClause, true, includeTitle);
}

const std::string& rebuildMeetingFTSInsert() {
    static const std::string sql = rowInsertSelect("m.id = ?", true, true, true);
    return sql;
}
const std::string& deleteMeetingFTSRow() {
    static const std::string sql = "DELETE FROM meeting_content_fts WHERE rowid = " + keyedRowid("?");
    return sql;
}
const std::string& v47MeetingContentFTSKeys() {
    static const std::string sql = "DROP TRIGGER IF EXISTS meetings_fts_au;\n"
                                   "DROP TRIGGER IF EXISTS meetings_fts_ai;\n"
                                   "DROP TRIGGER IF EXISTS meetings_fts_ad;\n"
                                   "DROP TRIGGER IF EXISTS meeting_speakers_fts_au;\n"
                                   "DROP TABLE IF EXISTS meeting_content_fts;\n"
                                   "DROP TABLE IF EXISTS meeting_fts_keys;\n"
                                   "CREATE TABLE meeting_fts_keys (\n"
                                   "    fts_rowid INTEGER PRIMARY KEY,\n"
                                   "    meeting_id TEXT NOT NULL UNIQUE\n"
                                   ");\n"
                                   "INSERT INTO meeting_fts_keys (meeting_id) SELECT id FROM meetings;\n" +
                                   createTable(true, true) + keyedTriggers();
    return sql;
}
const std::string& rebuildAllKeyedMeetingFTSRows() {
    static const std::string sql = rowInsertSelect("1=1", true, true, true);
    return sql;
}
const std::string& rebuildAllMeetingFTSRows() {
    static const std::string sql = ftsRowInsertSelect("1=1", true);
    return sql;
}
const std::string& rebuildAllMeetingFTSRowsV6() {
    static const std::string sql = ftsRowInsertSelect("1=1", false);
    return sql;
}
const std::string& v6MeetingContentFTS() {
    static const std::string sql = recreationScript(false);
    return sql;
}
const std::string& v8MeetingContentFTSTitle() {
    static const std::string sql = recreationScript(true);
    return sql;
}

std::string v33SpeakerNameSource() {
    auto block = [](const std::string& table) {
        return fmt::format(
            "UPDATE {0} SET name_source = 'diarizer' WHERE name_source IS NULL AND ({1});\n\n"
            "UPDATE {0} SET name_source = 'mintedContact' WHERE name_source IS NULL AND "
            "(lower(display_name) GLOB 'contact [0-9]*' AND lower(display_name) NOT GLOB 'contact *[^0-9]*');",
            table, placeholderSpeakerNamePredicate("display_name"));
    };
    return "ALTER TABLE speakers ADD COLUMN name_source TEXT;\n"
           "ALTER TABLE meeting_speakers ADD COLUMN name_source TEXT;\n\n" +
           block("speakers") + "\n\n" + block("meeting_speakers");
}

std::string v34MeetingFlagsSegmentBinding(bool carryingSegmentID) {
    std::string columns = "id, meeting_id, offset_seconds, created_at, source, label, quote";
    if (carryingSegmentID) columns += ", segment_id";
    return "CREATE TABLE meeting_flags_v34 (\n"
           "    id TEXT PRIMARY KEY NOT NULL,\n"
           "    meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,\n"
           "    offset_seconds REAL NOT NULL CHECK (offset_seconds >= 0),\n"
           "    created_at REAL NOT NULL,\n"
           "    source TEXT NOT NULL DEFAULT 'hotkey' CHECK (source IN ('hotkey', 'button', 'manual')),\n"
           "    segment_id TEXT,\n"
           "    label TEXT,\n"
           "    quote TEXT\n"
           ");\n"
           "INSERT INTO meeting_flags_v34 (" +
           columns + ")\n    SELECT " + columns +
           " FROM meeting_flags;\n"
           "DROP TABLE meeting_flags;\n"
           "ALTER TABLE meeting_flags_v34 RENAME TO meeting_flags;\n"
           "CREATE INDEX IF NOT EXISTS idx_meeting_flags_meeting ON meeting_flags(meeting_id, offset_seconds);\n";
}

}  // namespace quillmere::Schema
