#pragma once

#include "Core/LogSink.hpp"
#include "Sonwright/Shared/AppLogger.hpp"
#include "support/TempDirFixture.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace sonwright::testing {

// Turns the engine's debug lines on and collects what engine loggers send to the process's log
// destinations while it lives: the system-log lines (with the logger's level and category) and
// the standard-error lines.
class LogCapture final : public quillmere::LogOutput {
public:
    struct Line {
        AppLogger::Level level;
        std::string category;
        std::string message;
    };

    LogCapture() : override_(*this) {}

    void systemLog(quillmere::LogLevel level, const std::string& tag, const std::string& message, bool) override {
        // The engine's tag is "<subsystem>:<category>".
        const auto colon = tag.find(':');
        std::lock_guard lock(mutex_);
        lines_.push_back({static_cast<AppLogger::Level>(static_cast<int>(level)),
                          colon == std::string::npos ? tag : tag.substr(colon + 1), message});
    }
    void mirror(const std::string& line) override {
        std::lock_guard lock(mutex_);
        console_.push_back(line);
    }
    void file(const std::string&, const char*, const std::string&) override {}
    bool hasFile() const override { return false; }

    std::vector<Line> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // The standard-error lines, each with its line feed.
    std::vector<std::string> consoleLines() const {
        std::lock_guard lock(mutex_);
        return console_;
    }
    std::vector<std::string> messages(AppLogger::Level level) const {
        std::vector<std::string> out;
        for (const auto& l : lines()) {
            if (l.level == level) out.push_back(l.message);
        }
        return out;
    }
    std::size_t countContaining(const std::string& text) const {
        std::size_t n = 0;
        for (const auto& l : lines()) {
            if (l.message.find(text) != std::string::npos) ++n;
        }
        return n;
    }

private:
    quillmere::testing::ScopedEnv debug_{"SONWRIGHT_DEBUG_LOG", "1"};
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
    std::vector<std::string> console_;
    quillmere::LogSink::ScopedOverride override_;
};

}  // namespace sonwright::testing
