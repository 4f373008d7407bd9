#pragma once

#include "Sonwright/Shared/AppLogger.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace sonwright::testing {

// Collects what engine loggers send to the system log while it lives.
class LogCapture {
public:
    struct Line {
        AppLogger::Level level;
        std::string category;
        std::string message;
    };

    LogCapture() {
        AppLogger::setSystemLogSink([this](AppLogger::Level level, const std::string&, const std::string& category,
                                           const std::string& message) {
            std::lock_guard lock(mutex_);
            lines_.push_back({level, category, message});
        });
    }
    ~LogCapture() { AppLogger::resetSystemLogSink(); }

    std::vector<Line> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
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
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

}  // namespace sonwright::testing
