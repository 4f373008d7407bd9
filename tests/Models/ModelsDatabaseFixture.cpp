#include "ModelsDatabaseFixture.hpp"

#include "Database/DatabaseManager.hpp"
#include "Database/RecordCoding.hpp"
#include "Database/Records/MeetingRecord.hpp"

namespace quillmere::testing {

ModelsDatabaseTest::ModelsDatabaseTest() {
    Connection::Options options;
    options.foreignKeys = true;
    db_ = Connection::open(dir_ / "quillmere.db", options);
    DatabaseManager::makeMigrator().migrate(*db_);
}

Uuid ModelsDatabaseTest::addMeeting(const std::string& title) {
    const Uuid id = Uuid::random();
    MeetingRecord record;
    record.id = id.string();
    record.title = title;
    record.startTime = 1'700'000'000;
    insertRecord(*db_, record);
    return id;
}

void ModelsDatabaseTest::addProfile(const std::string& id) {
    db_->execute("INSERT INTO speakers (id, display_name, created_at, updated_at) VALUES (?, ?, 1, 1)",
                 {id, "Profile " + id});
}

MeetingSpeakerRecord ModelsDatabaseTest::addSpeaker(const Uuid& meeting, const std::string& name,
                                                    std::optional<std::string> profile) {
    MeetingSpeakerRecord r{Uuid::random().string(), meeting.string(),        name, std::move(profile),
                           "raw_" + name,           std::string("diarizer"), 10.5, 11.25};
    insertRecord(*db_, r);
    return r;
}

MeetingSegmentRecord ModelsDatabaseTest::addSegment(const Uuid& meeting, const MeetingSpeakerRecord& speaker,
                                                    int ordinal, const std::string& text) {
    MeetingSegmentRecord r;
    r.id = Uuid::random().string();
    r.meetingId = meeting.string();
    r.ordinal = ordinal;
    r.startTime = ordinal * 2.0;
    r.endTime = ordinal * 2.0 + 1.5;
    r.meetingSpeakerId = speaker.id;
    r.text = text;
    r.confidence = 0.75;
    r.updatedAt = 123.5;
    insertRecord(*db_, r);
    return r;
}

MeetingNoteRecord ModelsDatabaseTest::addNote(const Uuid& meeting, const std::string& text, double authoredAt) {
    MeetingNoteRecord r{Uuid::random().string(), meeting.string(), authoredAt, text, std::string(R"(["x"])")};
    insertRecord(*db_, r);
    return r;
}

MeetingQARecord ModelsDatabaseTest::addQA(const Uuid& meeting, const std::string& question, double createdAt,
                                          std::optional<std::string> noteId) {
    MeetingQARecord r;
    r.id = Uuid::random().string();
    r.meetingId = meeting.string();
    r.userInput = question;
    r.assistantResponse = "ok";
    r.intent = "metadata";
    r.createdAt = createdAt;
    r.noteId = std::move(noteId);
    insertRecord(*db_, r);
    return r;
}

MeetingActionItemRecord ModelsDatabaseTest::addActionItem(const Uuid& meeting, int ordinal, const std::string& task) {
    MeetingActionItemRecord r;
    r.id = Uuid::random().string();
    r.meetingId = meeting.string();
    r.ordinal = ordinal;
    r.task = task;
    r.createdAt = 5;
    r.updatedAt = 6;
    insertRecord(*db_, r);
    return r;
}

void ModelsDatabaseTest::setTitle(const Uuid& meeting, const std::string& title) {
    db_->execute("UPDATE meetings SET title = ? WHERE id = ?", {title, meeting.string()});
}

std::string ModelsDatabaseTest::title(const Uuid& meeting) {
    return db_->fetchText("SELECT title FROM meetings WHERE id = ?", {meeting.string()}).value_or("<none>");
}

}  // namespace quillmere::testing
