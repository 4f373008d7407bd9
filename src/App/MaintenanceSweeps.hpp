#pragma once

#include "Core/SerialQueue.hpp"
#include "Core/TimerHandle.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace quillmere {

// Removes the leftovers of long runs by age: at launch and then once a day. File work runs on
// a serial background queue, one run after the other; bookkeeping owned by main-thread objects
// is pruned afterwards on the main queue. Every step runs even when an earlier one failed.
class MaintenanceSweeps : public std::enable_shared_from_this<MaintenanceSweeps> {
public:
    static constexpr int kInterruptedRecordingRetentionDays = 14;
    static constexpr int kRawMicDumpRetentionDays = 14;
    static constexpr int kDictationDumpRetentionDays = 7;
    static constexpr double kTempSessionRetentionHours = 24.0;
    static constexpr double kDailyInterval = 86'400.0;

    // Each step belongs to the subsystem that owns the data. An empty step is skipped.
    struct Steps {
        // Main thread: meetings whose recovery import is queued or running (their preserved
        // recordings are never removed).
        std::function<std::set<std::string>()> recoveryImportInFlightMeetingIds;

        // Maintenance queue, in this order.
        std::function<void()> repairPreservedRecordings;
        std::function<void(int retentionDays, const std::set<std::string>& excluding)>
            cleanupStaleInterruptedRecordings;
        std::function<void(int retentionDays)> cleanupStaleRawMicDumps;
        std::function<void(int retentionDays)> cleanupStaleDictationDumps;
        std::function<void(double retentionHours)> cleanupOrphanedTempSessionDirectories;
        std::function<void()> diagnosticLogCleanup;
        std::function<void()> optimizeQueryPlanner;  // may throw
        std::function<std::optional<std::filesystem::path>()> dataDirectory;
        std::function<void(const std::filesystem::path& backups, const std::filesystem::path& data)>
            sweepOrphanedBackupTempFiles;

        // Main queue, in this order, after the file work.
        std::function<void()> refreshRecoverableRecordings;
        std::function<void()> pruneUnusedSelections;
        std::function<void()> prunePinnedMeetings;
        std::function<void()> prunePrimaryUserCandidateHints;
        std::function<void()> pruneMicDeviceTimelines;
    };

    explicit MaintenanceSweeps(Steps steps);
    ~MaintenanceSweeps();

    // Main thread; returns at once.
    void runMaintenanceSweeps();
    // Main thread: a run every 24 hours from now on.
    void startMaintenanceSweepTimer();
    // At termination: no further run starts (a run already under way is not waited for).
    void stopMaintenanceSweepTimer();
    bool hasTimer() const { return timer_.isActive(); }

    // Waits until the file work submitted so far has finished (tests, termination).
    void waitForFileWork();

    // When its owner goes away: no run starts any more and a run under way is waited for, so
    // no sweep can reach the process's shared services while the process exits.
    void shutdown();

    // The default steps for this process: the folder sweeps in the data folder and the
    // application's private temporary folder, the diagnostic log retention; steps of
    // subsystems not present yet log that they are not built.
    static Steps defaultSteps();

private:
    Steps steps_;
    SerialQueue queue_{"app.quillmere.launch-maintenance"};
    TimerHandle timer_;
};

}  // namespace quillmere
