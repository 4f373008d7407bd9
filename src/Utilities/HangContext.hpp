#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {

// Named facts about what the interface is doing, kept up to date by its parts so that a hang
// report can say more than a backtrace. Taking a snapshot never waits: the usual writer is the
// stuck main thread.
class HangContext {
public:
    static HangContext& shared();

    void set(const std::string& key, const std::string& value);
    // `uptime`: seconds of monotonic time since boot.
    void setMoment(const std::string& key, double uptime);

    // "key=value key=1.3s ago ..." in first-set order; nullopt when the lock is busy or nothing
    // was ever set.
    std::optional<std::string> snapshotIfAvailable(double now);

    static std::string render(const std::vector<std::string>& order, const std::map<std::string, std::string>& fields,
                              const std::map<std::string, double>& moments, double now);
    // Seconds of monotonic time since boot, the clock of the moments.
    static double systemUptime();

    // For tests: holds the lock until the returned object goes away.
    std::unique_lock<std::mutex> holdLockForTesting() { return std::unique_lock(mutex_); }

private:
    std::mutex mutex_;
    std::map<std::string, std::string> fields_;
    std::map<std::string, double> moments_;
    std::vector<std::string> order_;
};

}  // namespace quillmere
