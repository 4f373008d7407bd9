#include "DatabaseTestSupport.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace quillmere::testing {

LogCapture::LogCapture() {
    LogSwitches switches;
    switches.development = true;
    override_ = std::make_unique<Log::ScopedOverride>(switches, *this);
}

LogCapture::~LogCapture() = default;

void LogCapture::systemLog(LogLevel level, const std::string& category, const std::string& message, bool isPublic) {
    std::lock_guard lock(mutex_);
    lines_.push_back({level, category, message, isPublic});
}

std::vector<LogCapture::Line> LogCapture::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<LogCapture::Line> LogCapture::matching(const std::string& needle) const {
    std::vector<Line> out;
    for (const auto& l : lines()) {
        if (l.message.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
}

std::unique_ptr<DatabasePool> openPool(const std::filesystem::path& path) {
    return DatabasePool::open(path, DatabaseManager::poolConfiguration());
}

std::unique_ptr<DatabasePool> openMigratedPool(const std::filesystem::path& path,
                                               const std::optional<std::string>& upTo) {
    auto pool = openPool(path);
    DatabaseManager::makeMigrator().migrate(*pool, upTo);
    return pool;
}

std::string schemaFingerprint(Connection& db) {
    std::string out;
    auto rows = db.fetchAll("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
    for (const auto& r : rows) {
        std::string sql;
        for (char ch : r.text("sql").value_or("")) {
            const bool space = std::isspace(static_cast<unsigned char>(ch)) != 0;
            if (!space)
                sql += ch;
            else if (sql.empty() || sql.back() != ' ')
                sql += ' ';
        }
        out += fmt::format("{}|{}|{}|{}\n", r.text("type").value_or(""), r.text("name").value_or(""),
                           r.text("tbl_name").value_or(""), sql);
    }
    for (const auto& table : db.fetchTexts("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
        for (const auto& c : db.fetchAll("SELECT * FROM pragma_table_info(?)", {table})) {
            out += fmt::format("{}.{} {} notnull={} default={} pk={}\n", table, c.text("name").value_or(""),
                               c.text("type").value_or(""), c.int64("notnull").value_or(0),
                               c.text("dflt_value").value_or("NULL"), c.int64("pk").value_or(0));
        }
    }
    return out;
}

DatabaseManager::Environment testEnvironment(const std::filesystem::path& folder) {
    DatabaseManager::Environment env;
    env.dataDirectory = [folder] {
        std::filesystem::create_directories(folder);
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
        return folder;
    };
    auto done = std::make_shared<bool>(false);
    env.legacyCheckDone = [done] { return *done; };
    env.markLegacyCheckDone = [done] { *done = true; };
    env.arguments = {"quillmere"};
    env.isPlainLaunch = [](const std::vector<std::string>&) { return true; };
    env.isTestHost = true;
    return env;
}

std::string uuidString(int n) { return fmt::format("00000000-0000-4000-8000-{:012X}", n); }

void insertMeeting(Connection& db, const std::string& id, const std::string& title, double startTime,
                   const std::string& source) {
    db.execute("INSERT INTO meetings (id, title, start_time, source) VALUES (?, ?, ?, ?)",
               {id, title, startTime, source});
}

void insertMeetingSpeaker(Connection& db, const std::string& id, const std::string& meetingId,
                          const std::string& displayName, const std::optional<std::string>& globalSpeakerId) {
    db.execute("INSERT INTO meeting_speakers (id, meeting_id, display_name, global_speaker_id, original_speaker_id, "
               "created_at, updated_at) VALUES (?, ?, ?, ?, ?, 0, 0)",
               {id, meetingId, displayName, DatabaseValue(globalSpeakerId), displayName});
}

void insertSegment(Connection& db, const std::string& id, const std::string& meetingId, const std::string& speakerId,
                   int ordinal, const std::string& text) {
    db.execute("INSERT INTO meeting_segments (id, meeting_id, ordinal, start_time, end_time, meeting_speaker_id, text, "
               "audio_source) VALUES (?, ?, ?, ?, ?, ?, ?, 'mic')",
               {id, meetingId, ordinal, ordinal * 1.0, ordinal * 1.0 + 0.5, speakerId, text});
}

}  // namespace quillmere::testing
