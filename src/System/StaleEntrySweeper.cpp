#include "System/StaleEntrySweeper.hpp"

#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <cmath>
#include <functional>
#include <optional>

namespace quillmere::StaleEntrySweeper {

namespace fs = std::filesystem;

namespace {

struct Entry {
    fs::path path;
    std::string name;
    double ageSeconds;
};

// Visible entries with a readable modification time older than `cutoffSeconds`.
std::vector<Entry> staleEntries(const fs::path& root, double cutoffSeconds, Clock::time_point now,
                                const std::function<bool(const std::string&)>& eligible) {
    std::vector<Entry> result;
    std::error_code error;
    fs::directory_iterator it(root, error);
    if (error) return result;
    for (const fs::directory_iterator end; it != end; it.increment(error)) {
        if (error) break;
        const auto name = it->path().filename().string();
        if (name.empty() || name.front() == '.') continue;
        if (!eligible(name)) continue;
        std::error_code timeError;
        const auto modified = fs::last_write_time(it->path(), timeError);
        if (timeError) continue;  // no readable date: keep it
        const double age = std::chrono::duration<double>(now - modified).count();
        if (age > cutoffSeconds) result.push_back({it->path(), name, age});
    }
    return result;
}

// A floating-point number as the log lines print it: whole values keep one decimal ("24.0").
std::string decimal(double value) {
    if (value == std::floor(value) && std::fabs(value) < 1e15) return fmt::format("{:.1f}", value);
    return fmt::format("{}", value);
}

}  // namespace

std::vector<std::string> sweepStaleFolders(const fs::path& root, const std::string& label, int retentionDays,
                                           const std::set<std::string>& excluding, Clock::time_point now) {
    std::vector<std::string> removed;
    const auto entries = staleEntries(root, retentionDays * 86'400.0, now,
                                      [&](const std::string& name) { return !excluding.contains(name); });
    for (const auto& entry : entries) {
        std::error_code error;
        fs::remove_all(entry.path, error);
        if (error) {
            Log::app().warning(fmt::format("Failed to reap stale {} dir {}: {}", label, entry.name, error.message()),
                               true);
            continue;
        }
        Log::app().info(fmt::format("Reaped stale {} dir {} (age {}d, retention {}d)", label, entry.name,
                                    static_cast<long long>(entry.ageSeconds / 86'400.0), retentionDays));
        removed.push_back(entry.name);
    }
    return removed;
}

std::vector<std::string> sweepOrphanedTempEntries(const fs::path& root, const std::vector<std::string>& prefixes,
                                                  double retentionHours, Clock::time_point now) {
    std::vector<std::string> removed;
    const auto entries = staleEntries(root, retentionHours * 3'600.0, now, [&](const std::string& name) {
        for (const auto& prefix : prefixes) {
            if (name.starts_with(prefix)) return true;
        }
        return false;
    });
    for (const auto& entry : entries) {
        std::error_code error;
        fs::remove_all(entry.path, error);
        if (error) {
            Log::app().debug(
                [&] { return fmt::format("Failed to reap orphaned temp dir {}: {}", entry.name, error.message()); });
            continue;
        }
        Log::app().debug([&] {
            return fmt::format("Reaped orphaned temp dir {} (age {}h, retention {}h)", entry.name,
                               static_cast<long long>(entry.ageSeconds / 3'600.0), decimal(retentionHours));
        });
        removed.push_back(entry.name);
    }
    return removed;
}

const std::vector<std::string>& temporarySessionPrefixes() {
    static const std::vector<std::string> prefixes = {"quillmere-session-", "quillmere-audio-export-",
                                                      "quillmere-wavrepair-", "diar-"};
    return prefixes;
}

}  // namespace quillmere::StaleEntrySweeper
