#include "Models/MeetingFullSnapshot.hpp"

#include "Database/Connection.hpp"
#include "Database/DatabaseError.hpp"
#include "Utilities/DevLogger.hpp"

#include <map>
#include <set>
#include <stdexcept>

namespace quillmere {

namespace {

struct MeetingColumns {
    std::optional<std::string> summaryData, searchTags, generatedTitle, templateId;
    std::string title;
    bool titleUserSet = false;
};

std::optional<std::string> optionalText(const Row& row, const char* column) {
    const DatabaseValue* v = row.find(column);
    if (!v || v->isNull()) return std::nullopt;
    return v->asText();
}

// The flag column is read as an optional boolean: NULL, a missing row or a value that is not
// a number reads as false.
bool flagColumn(const Row& row, const char* column) {
    const DatabaseValue* v = row.find(column);
    if (!v || v->isNull()) return false;
    if (std::holds_alternative<std::int64_t>(v->storage())) return std::get<std::int64_t>(v->storage()) != 0;
    if (std::holds_alternative<double>(v->storage())) return std::get<double>(v->storage()) != 0;
    return false;
}

MeetingColumns readMeetingColumns(Connection& db, const std::string& id) {
    MeetingColumns columns;
    auto row = db.fetchOne(
        "SELECT summary_data, search_tags, generated_title, template_id, title, title_user_set FROM meetings "
        "WHERE id = ?",
        {id});
    if (!row) return columns;
    columns.summaryData = optionalText(*row, "summary_data");
    columns.searchTags = optionalText(*row, "search_tags");
    columns.generatedTitle = optionalText(*row, "generated_title");
    columns.templateId = optionalText(*row, "template_id");
    columns.title = optionalText(*row, "title").value_or("");
    columns.titleUserSet = flagColumn(*row, "title_user_set");
    return columns;
}

template <class R>
nlohmann::json recordList(const std::vector<R>& records) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& record : records) out.push_back(recordToJson(record));
    return out;
}

template <class R>
std::vector<R> requiredRecordList(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_array()) {
        throw std::invalid_argument(std::string("snapshot key \"") + key + "\" is missing or not a list");
    }
    std::vector<R> out;
    out.reserve(it->size());
    for (const auto& element : *it) out.push_back(recordFromJson<R>(element));
    return out;
}

std::optional<std::string> optionalString(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw std::invalid_argument(std::string("snapshot key \"") + key + "\" is not text");
    return it->get<std::string>();
}

}  // namespace

std::vector<MeetingQARecord> MeetingFullSnapshot::fetchQA(Connection& db, const std::string& meetingIdStr) {
    return fetchAllRecords<MeetingQARecord>(db, "WHERE meeting_id = ? ORDER BY created_at ASC", {meetingIdStr});
}

std::vector<MeetingNoteRecord> MeetingFullSnapshot::fetchNotes(Connection& db, const std::string& meetingIdStr) {
    return fetchAllRecords<MeetingNoteRecord>(db, "WHERE meeting_id = ? ORDER BY authored_at ASC", {meetingIdStr});
}

MeetingFullSnapshot MeetingFullSnapshot::capture(Connection& db, const Uuid& meetingId) {
    const std::string id = meetingId.string();
    MeetingColumns columns = readMeetingColumns(db, id);
    MeetingFullSnapshot s;
    s.version = 1;
    s.summaryData = std::move(columns.summaryData);
    s.searchTags = std::move(columns.searchTags);
    s.generatedTitle = std::move(columns.generatedTitle);
    s.templateId = std::move(columns.templateId);
    s.title = std::move(columns.title);
    s.titleUserSet = columns.titleUserSet;
    s.meetingSpeakers = fetchAllRecords<MeetingSpeakerRecord>(db, "WHERE meeting_id = ?", {id});
    s.meetingSegments = fetchAllRecords<MeetingSegmentRecord>(db, "WHERE meeting_id = ? ORDER BY ordinal ASC", {id});
    s.meetingActionItems =
        fetchAllRecords<MeetingActionItemRecord>(db, "WHERE meeting_id = ? ORDER BY ordinal ASC", {id});
    s.meetingQA = fetchQA(db, id);
    s.meetingNotes = fetchNotes(db, id);
    // One row written with an infinite number before such values were refused must not make
    // every later snapshot, and so every edit of the meeting, fail to encode.
    bool replaced = false;
    const auto scrub = [&](auto& records) {
        for (auto& record : records) replaced = replaceNonFiniteNumbers(record) || replaced;
    };
    scrub(s.meetingSpeakers);
    scrub(s.meetingSegments);
    scrub(s.meetingActionItems);
    scrub(s.meetingQA);
    scrub(s.meetingNotes);
    if (replaced) {
        Log::system().warning("Meeting " + id +
                              " holds numbers that are not finite; its snapshot stores them as 0 "
                              "or empty");
    }
    return s;
}

MeetingFullSnapshot::LegacyFillIns MeetingFullSnapshot::legacyFillIns(Connection& db, const Uuid& meetingId) {
    const std::string id = meetingId.string();
    MeetingColumns columns = readMeetingColumns(db, id);
    return {std::move(columns.title), columns.titleUserSet, fetchQA(db, id), fetchNotes(db, id)};
}

void MeetingFullSnapshot::apply(Connection& db, const Uuid& meetingId) const {
    const std::string id = meetingId.string();

    db.execute(
        "UPDATE meetings SET summary_data = ?, search_tags = ?, generated_title = ?, template_id = ?, title = ?, "
        "title_user_set = ? WHERE id = ?",
        {DatabaseValue(summaryData), DatabaseValue(searchTags), DatabaseValue(generatedTitle),
         DatabaseValue(templateId), DatabaseValue(title), DatabaseValue(titleUserSet ? 1 : 0), DatabaseValue(id)});

    // Which note each exchange points at: the snapshot's links, overridden by the live ones.
    std::map<std::string, std::string> noteOfExchange;
    for (const auto& qa : meetingQA) {
        if (qa.noteId) noteOfExchange[qa.id] = *qa.noteId;
    }
    for (const auto& row :
         db.fetchAll("SELECT id, note_id FROM meeting_qa WHERE meeting_id = ? AND note_id IS NOT NULL", {id})) {
        noteOfExchange[row[0].asText()] = row[1].asText();
    }

    db.execute("DELETE FROM meeting_action_items WHERE meeting_id = ?", {id});
    db.execute("DELETE FROM meeting_speakers WHERE meeting_id = ?", {id});
    db.execute("DELETE FROM meeting_notes WHERE meeting_id = ?", {id});

    std::set<std::string> restoredNotes;
    for (const auto& note : meetingNotes) {
        insertRecord(db, note);
        restoredNotes.insert(note.id);
    }
    for (const auto& [exchange, note] : noteOfExchange) {
        if (!restoredNotes.count(note)) continue;
        db.execute("UPDATE meeting_qa SET note_id = ? WHERE id = ? AND meeting_id = ?", {note, exchange, id});
    }

    std::set<std::string> profiles;
    for (auto& profile : db.fetchTexts("SELECT id FROM speakers")) profiles.insert(std::move(profile));
    for (auto speaker : meetingSpeakers) {
        if (speaker.globalSpeakerId && !profiles.count(*speaker.globalSpeakerId)) speaker.globalSpeakerId.reset();
        insertRecord(db, speaker);
    }
    for (const auto& segment : meetingSegments) insertRecord(db, segment);
    for (const auto& item : meetingActionItems) insertRecord(db, item);
}

nlohmann::json snapshotToJson(const MeetingFullSnapshot& s) {
    nlohmann::json j = nlohmann::json::object();
    j["v"] = s.version;
    if (s.summaryData) j["summaryData"] = *s.summaryData;
    if (s.searchTags) j["searchTags"] = *s.searchTags;
    if (s.generatedTitle) j["generatedTitle"] = *s.generatedTitle;
    if (s.templateId) j["templateId"] = *s.templateId;
    j["title"] = s.title;
    j["titleUserSet"] = s.titleUserSet;
    j["meetingSpeakers"] = recordList(s.meetingSpeakers);
    j["meetingSegments"] = recordList(s.meetingSegments);
    j["meetingActionItems"] = recordList(s.meetingActionItems);
    j["meetingQA"] = recordList(s.meetingQA);
    j["meetingNotes"] = recordList(s.meetingNotes);
    return j;
}

MeetingFullSnapshot snapshotFromJson(const nlohmann::json& j) {
    if (!j.is_object()) throw std::invalid_argument("snapshot JSON is not an object");
    MeetingFullSnapshot s;
    auto v = j.find("v");
    if (v == j.end() || !v->is_number_integer()) throw std::invalid_argument("snapshot key \"v\" is missing");
    s.version = v->get<std::int64_t>();
    s.summaryData = optionalString(j, "summaryData");
    s.searchTags = optionalString(j, "searchTags");
    s.generatedTitle = optionalString(j, "generatedTitle");
    s.templateId = optionalString(j, "templateId");
    auto title = j.find("title");
    if (title == j.end() || !title->is_string()) throw std::invalid_argument("snapshot key \"title\" is missing");
    s.title = title->get<std::string>();
    auto flag = j.find("titleUserSet");
    if (flag == j.end() || !flag->is_boolean()) {
        throw std::invalid_argument("snapshot key \"titleUserSet\" is missing");
    }
    s.titleUserSet = flag->get<bool>();
    s.meetingSpeakers = requiredRecordList<MeetingSpeakerRecord>(j, "meetingSpeakers");
    s.meetingSegments = requiredRecordList<MeetingSegmentRecord>(j, "meetingSegments");
    s.meetingActionItems = requiredRecordList<MeetingActionItemRecord>(j, "meetingActionItems");
    s.meetingQA = requiredRecordList<MeetingQARecord>(j, "meetingQA");
    s.meetingNotes = requiredRecordList<MeetingNoteRecord>(j, "meetingNotes");
    return s;
}

}  // namespace quillmere
