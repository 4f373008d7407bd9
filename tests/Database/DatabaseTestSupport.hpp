#pragma once

#include "Database/Connection.hpp"
#include "Database/DatabaseManager.hpp"
#include "Database/DatabasePool.hpp"
#include "Utilities/DevLogger.hpp"
#include "support/TempDirFixture.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillmere::testing {

// Collects every log line (development mode, so debug lines are emitted too).
class LogCapture : public LogOutput {
public:
    LogCapture();
    ~LogCapture() override;

    void systemLog(LogLevel level, const std::string& category, const std::string& message, bool isPublic) override;
    void mirror(const std::string&) override {}
    void file(const std::string&, const char*, const std::string&) override {}
    bool hasFile() const override { return false; }

    struct Line {
        LogLevel level;
        std::string category;
        std::string message;
        bool isPublic;
    };
    std::vector<Line> lines() const;
    // Lines whose message contains `needle`.
    std::vector<Line> matching(const std::string& needle) const;
    bool contains(const std::string& needle) const { return !matching(needle).empty(); }

private:
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
    std::unique_ptr<Log::ScopedOverride> override_;
};

// A pool on `folder/name` configured as the database manager configures its own.
std::unique_ptr<DatabasePool> openPool(const std::filesystem::path& path);
// A pool migrated up to `upTo` (every migration when absent).
std::unique_ptr<DatabasePool> openMigratedPool(const std::filesystem::path& path,
                                               const std::optional<std::string>& upTo = std::nullopt);

// sqlite_master (type, name, tbl_name, normalized sql) plus PRAGMA table_info of every table:
// two databases with the same text have the same schema.
std::string schemaFingerprint(Connection& db);

// An environment whose data folder is `folder`, no alert and no exit.
DatabaseManager::Environment testEnvironment(const std::filesystem::path& folder);

// Fixed upper-case identifiers for fixtures.
std::string uuidString(int n);

// Minimal fixture rows.
void insertMeeting(Connection& db, const std::string& id, const std::string& title, double startTime,
                   const std::string& source = "recording");
void insertMeetingSpeaker(Connection& db, const std::string& id, const std::string& meetingId,
                          const std::string& displayName,
                          const std::optional<std::string>& globalSpeakerId = std::nullopt);
void insertSegment(Connection& db, const std::string& id, const std::string& meetingId, const std::string& speakerId,
                   int ordinal, const std::string& text);

}  // namespace quillmere::testing
