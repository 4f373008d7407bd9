#include "App/MaintenanceSweeps.hpp"

#include "Core/MainQueue.hpp"
#include "Database/DatabaseManager.hpp"
#include "System/PrivateTempDirectory.hpp"
#include "System/StaleEntrySweeper.hpp"
#include "Utilities/AppPaths.hpp"
#include "Utilities/DevLogger.hpp"
#include "Utilities/DiagnosticLogging.hpp"

#include <fmt/format.h>

namespace quillmere {

namespace {

// One step's failure never stops the run.
void guarded(const char* name, const std::function<void()>& step) {
    if (!step) return;
    try {
        step();
    } catch (const std::exception& error) {
        Log::app().warning(fmt::format("Maintenance step {} failed: {}", name, error.what()));
    } catch (...) {
        Log::app().warning(fmt::format("Maintenance step {} failed", name));
    }
}

std::optional<std::filesystem::path> dataFolder() {
    try {
        return AppPaths::dataDirectory();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void notBuilt(const char* what) { Log::app().debug(fmt::format("{}: not built yet", what)); }

}  // namespace

MaintenanceSweeps::MaintenanceSweeps(Steps steps) : steps_(std::move(steps)) {}

MaintenanceSweeps::~MaintenanceSweeps() { shutdown(); }

void MaintenanceSweeps::shutdown() {
    timer_.cancel();
    queue_.shutdown();
}

void MaintenanceSweeps::runMaintenanceSweeps() {
    std::set<std::string> inFlight;
    if (steps_.recoveryImportInFlightMeetingIds) inFlight = steps_.recoveryImportInFlightMeetingIds();

    queue_.post([weak = weak_from_this(), inFlight = std::move(inFlight)] {
        auto self = weak.lock();
        if (!self) return;
        const auto& s = self->steps_;
        guarded("repairPreservedRecordings", s.repairPreservedRecordings);
        if (s.cleanupStaleInterruptedRecordings) {
            guarded("cleanupStaleInterruptedRecordings",
                    [&] { s.cleanupStaleInterruptedRecordings(kInterruptedRecordingRetentionDays, inFlight); });
        }
        if (s.cleanupStaleRawMicDumps) {
            guarded("cleanupStaleRawMicDumps", [&] { s.cleanupStaleRawMicDumps(kRawMicDumpRetentionDays); });
        }
        if (s.cleanupStaleDictationDumps) {
            guarded("cleanupStaleDictationDumps", [&] { s.cleanupStaleDictationDumps(kDictationDumpRetentionDays); });
        }
        if (s.cleanupOrphanedTempSessionDirectories) {
            guarded("cleanupOrphanedTempSessionDirectories",
                    [&] { s.cleanupOrphanedTempSessionDirectories(kTempSessionRetentionHours); });
        }
        guarded("diagnosticLogCleanup", s.diagnosticLogCleanup);
        if (s.optimizeQueryPlanner) {
            try {
                s.optimizeQueryPlanner();
            } catch (const std::exception& error) {
                Log::system().debug([&] { return std::string("\U0001F4E6 PRAGMA optimize skipped: ") + error.what(); });
            }
        }
        if (s.sweepOrphanedBackupTempFiles && s.dataDirectory) {
            guarded("sweepOrphanedBackupTempFiles", [&] {
                if (const auto data = s.dataDirectory()) s.sweepOrphanedBackupTempFiles(*data / "Backups", *data);
            });
        }
        MainQueue::shared().post([weak] {
            auto self = weak.lock();
            if (!self) return;
            const auto& m = self->steps_;
            guarded("refreshRecoverableRecordings", m.refreshRecoverableRecordings);
            guarded("pruneUnusedSelections", m.pruneUnusedSelections);
            guarded("prunePinnedMeetings", m.prunePinnedMeetings);
            guarded("prunePrimaryUserCandidateHints", m.prunePrimaryUserCandidateHints);
            guarded("pruneMicDeviceTimelines", m.pruneMicDeviceTimelines);
        });
    });
}

void MaintenanceSweeps::startMaintenanceSweepTimer() {
    timer_ = MainQueue::shared().scheduleRepeating(kDailyInterval, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->runMaintenanceSweeps();
    });
}

void MaintenanceSweeps::stopMaintenanceSweepTimer() { timer_.cancel(); }

void MaintenanceSweeps::waitForFileWork() {
    try {
        queue_.sync([] {});
    } catch (const std::exception&) {
        // Already shut down: nothing left to wait for.
    }
}

MaintenanceSweeps::Steps MaintenanceSweeps::defaultSteps() {
    Steps steps;
    steps.repairPreservedRecordings = [] { notBuilt("Preserved-recording header repair"); };
    steps.cleanupStaleInterruptedRecordings = [](int days, const std::set<std::string>& excluding) {
        if (const auto data = dataFolder()) {
            StaleEntrySweeper::sweepStaleFolders(*data / "InterruptedRecordings", "interrupted-recording", days,
                                                 excluding);
        }
    };
    steps.cleanupStaleRawMicDumps = [](int days) {
        if (const auto data = dataFolder())
            StaleEntrySweeper::sweepStaleFolders(*data / "RawMicDumps", "raw-mic-dump", days);
    };
    steps.cleanupStaleDictationDumps = [](int days) {
        if (const auto data = dataFolder()) {
            StaleEntrySweeper::sweepStaleFolders(*data / "DictationDumps", "dictation-dump", days);
        }
    };
    steps.cleanupOrphanedTempSessionDirectories = [](double hours) {
        // Only the application's own temporary folder: the shared one holds other users' files.
        if (const auto temp = PrivateTempDirectory::path()) {
            StaleEntrySweeper::sweepOrphanedTempEntries(*temp, StaleEntrySweeper::temporarySessionPrefixes(), hours);
        }
    };
    steps.diagnosticLogCleanup = [] { DiagnosticLogging::periodicCleanup(); };
    steps.optimizeQueryPlanner = [] { DatabaseManager::shared().optimizeQueryPlanner(); };
    steps.dataDirectory = [] { return dataFolder(); };
    steps.sweepOrphanedBackupTempFiles = [](const std::filesystem::path&, const std::filesystem::path&) {
        notBuilt("Backup temporary-file sweep");
    };
    steps.pruneUnusedSelections = [] { notBuilt("Stored selection pruning"); };
    return steps;
}

}  // namespace quillmere
