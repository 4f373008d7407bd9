#pragma once

#include "Core/Uuid.hpp"
#include "Database/Connection.hpp"
#include "Database/Records/MeetingContentRecords.hpp"
#include "Database/Records/MeetingItemRecords.hpp"
#include "Utilities/DevLogger.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillmere::testing {

// Every log line while it lives (development switches, so debug lines are produced too).
class CapturedLog : public LogOutput {
public:
    CapturedLog() : override_(LogSwitches{true, false, false}, *this) {}
    void systemLog(LogLevel level, const std::string& category, const std::string& message, bool isPublic) override {
        std::lock_guard guard(mutex_);
        lines_.push_back({level, category, message, isPublic});
    }
    void mirror(const std::string&) override {}
    void file(const std::string&, const char*, const std::string&) override {}
    bool hasFile() const override { return false; }

    struct Line {
        LogLevel level;
        std::string category, message;
        bool isPublic;
    };
    std::vector<Line> matching(const std::string& needle) const {
        std::lock_guard guard(mutex_);
        std::vector<Line> out;
        for (const auto& line : lines_) {
            if (line.message.find(needle) != std::string::npos) out.push_back(line);
        }
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
    Log::ScopedOverride override_;
};

// A migrated database file in a temporary folder, with helpers that write fixture rows.
class ModelsDatabaseTest : public ::testing::Test {
protected:
    ModelsDatabaseTest();

    Connection& db() { return *db_; }
    // Runs `body` in one write transaction, as every caller of the stores does.
    template <class F>
    auto write(F&& body) {
        db_->execute("BEGIN IMMEDIATE");
        try {
            if constexpr (std::is_void_v<decltype(body())>) {
                body();
                db_->execute("COMMIT");
            } else {
                auto result = body();
                db_->execute("COMMIT");
                return result;
            }
        } catch (...) {
            db_->execute("ROLLBACK");
            throw;
        }
    }

    Uuid addMeeting(const std::string& title = "Planning");
    void addProfile(const std::string& id);
    MeetingSpeakerRecord addSpeaker(const Uuid& meeting, const std::string& name,
                                    std::optional<std::string> profile = std::nullopt);
    MeetingSegmentRecord addSegment(const Uuid& meeting, const MeetingSpeakerRecord& speaker, int ordinal,
                                    const std::string& text);
    MeetingNoteRecord addNote(const Uuid& meeting, const std::string& text, double authoredAt);
    MeetingQARecord addQA(const Uuid& meeting, const std::string& question, double createdAt,
                          std::optional<std::string> noteId = std::nullopt);
    MeetingActionItemRecord addActionItem(const Uuid& meeting, int ordinal, const std::string& task);
    void setTitle(const Uuid& meeting, const std::string& title);
    std::string title(const Uuid& meeting);

private:
    TempDir dir_;
    std::unique_ptr<Connection> db_;
};

}  // namespace quillmere::testing
