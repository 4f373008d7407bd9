#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace quillmere {

// Appends every log line of this process to one plain-text file in the data folder's
// "DiagnosticLogs" folder. Writes happen on the sink's own serial queue; a log call only
// captures the time and enqueues.
class DiagnosticLogSink {
public:
    static constexpr std::int64_t sizeCap = 536870912;  // 512 MiB
    static constexpr int keptFiles = 20;
    static constexpr double maxAgeSeconds = 604800;  // 7 days

    // Without a directory the data folder's "DiagnosticLogs" is used; when there is no data
    // folder the sink writes nothing and `fileURL()` is "/dev/null". `capBytes` exists so the
    // cap can be exercised without writing half a gigabyte.
    explicit DiagnosticLogSink(std::optional<std::filesystem::path> directory = std::nullopt,
                               std::int64_t capBytes = sizeCap);
    ~DiagnosticLogSink();
    DiagnosticLogSink(const DiagnosticLogSink&) = delete;
    DiagnosticLogSink& operator=(const DiagnosticLogSink&) = delete;

    const std::filesystem::path& fileURL() const;

    void write(const std::string& category, const std::string& level, const std::string& message);

    // Waits until everything enqueued before the call has been handed to the system, or the
    // time-out passes. True when drained in time.
    bool flush(double timeoutSeconds);

    // Keeps the 20 newest "diag-*.log" files younger than 7 days; never deletes the file of
    // a process that is still alive.
    static void cleanupOldFiles(const std::filesystem::path& folder);
    static std::optional<std::int32_t> ownerPid(const std::string& fileName);

    // "diag-<mode>-<yyyyMMdd-HHmmss>-<pid>.log"
    static std::string fileName(const std::string& mode, std::chrono::system_clock::time_point created, int pid);
    // "yyyy-MM-dd HH:mm:ss.SSS" in local time.
    static std::string formatTimestamp(std::chrono::system_clock::time_point when);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace quillmere
