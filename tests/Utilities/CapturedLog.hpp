#pragma once

#include "Utilities/DevLogger.hpp"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace quillmere::testing {

// Turns debug lines on and keeps every line the system log would receive, as
// "<LEVEL>|<category>|<message>", for as long as the object lives. Safe from any thread.
class CapturedLog final : public LogOutput {
public:
    CapturedLog() : override_(LogSwitches{true, false, false}, *this) {}

    void systemLog(LogLevel level, const std::string& category, const std::string& message, bool isPublic) override {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::string(logLevelWord(level)) + "|" + category + "|" + message);
        publicFlags_.push_back(isPublic);
    }
    void mirror(const std::string&) override {}
    void file(const std::string&, const char*, const std::string&) override {}
    bool hasFile() const override { return false; }

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Lines containing `fragment`.
    std::vector<std::string> matching(const std::string& fragment) const {
        std::vector<std::string> out;
        for (const auto& line : lines()) {
            if (line.find(fragment) != std::string::npos) out.push_back(line);
        }
        return out;
    }
    bool anyContains(const std::string& fragment) const { return !matching(fragment).empty(); }
    // Whether the system log got the line at `index` in the clear.
    bool isPublic(std::size_t index) const {
        std::lock_guard lock(mutex_);
        return publicFlags_.at(index);
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<bool> publicFlags_;
    Log::ScopedOverride override_;
};

}  // namespace quillmere::testing
