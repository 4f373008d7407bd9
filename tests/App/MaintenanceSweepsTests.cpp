#include "App/MaintenanceSweeps.hpp"

#include "Core/MainQueue.hpp"
#include "Utilities/DevLogger.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>

namespace quillmere {
namespace {

struct CapturedLog : LogOutput {
    std::mutex mutex;
    std::vector<std::string> messages;
    void systemLog(LogLevel, const std::string&, const std::string& message, bool) override {
        std::lock_guard lock(mutex);
        messages.push_back(message);
    }
    void mirror(const std::string&) override {}
    void file(const std::string&, const char*, const std::string&) override {}
    bool hasFile() const override { return false; }
};

TEST(MaintenanceSweeps, StepsRunInOrderWithTheirRetentionsAndSurviveFailures) {
    CapturedLog log;
    Log::ScopedOverride override{LogSwitches{true, false, false}, log};
    std::mutex mutex;
    std::vector<std::string> calls;
    auto note = [&](std::string what) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(what));
    };
    MaintenanceSweeps::Steps steps;
    steps.recoveryImportInFlightMeetingIds = [] { return std::set<std::string>{"A"}; };
    steps.repairPreservedRecordings = [&] {
        note("repair");
        throw std::runtime_error("disk gone");
    };
    steps.cleanupStaleInterruptedRecordings = [&](int days, const std::set<std::string>& excluding) {
        note("interrupted " + std::to_string(days) + " " + *excluding.begin());
    };
    steps.cleanupStaleRawMicDumps = [&](int days) { note("raw " + std::to_string(days)); };
    steps.cleanupStaleDictationDumps = [&](int days) { note("dictation " + std::to_string(days)); };
    steps.cleanupOrphanedTempSessionDirectories = [&](double hours) { note("temp " + std::to_string(int(hours))); };
    steps.diagnosticLogCleanup = [&] { note("logs"); };
    steps.optimizeQueryPlanner = [&] {
        note("optimize");
        throw std::runtime_error("database is locked");
    };
    steps.dataDirectory = [] { return std::optional<std::filesystem::path>("/data"); };
    steps.sweepOrphanedBackupTempFiles = [&](const std::filesystem::path& backups, const std::filesystem::path& data) {
        note("backup " + backups.string() + " " + data.string());
    };
    steps.refreshRecoverableRecordings = [&] { note("main:refresh"); };
    steps.pruneUnusedSelections = [&] { note("main:selections"); };
    steps.prunePinnedMeetings = [&] { note("main:pinned"); };
    steps.prunePrimaryUserCandidateHints = [&] { note("main:hints"); };
    steps.pruneMicDeviceTimelines = [&] { note("main:timelines"); };

    auto sweeps = std::make_shared<MaintenanceSweeps>(steps);
    sweeps->runMaintenanceSweeps();
    sweeps->waitForFileWork();
    ASSERT_TRUE(MainQueue::shared().runUntil(
        [&] {
            std::lock_guard lock(mutex);
            return calls.size() == 13;
        },
        10));
    EXPECT_EQ(calls, (std::vector<std::string>{"repair", "interrupted 14 A", "raw 14", "dictation 7", "temp 24", "logs",
                                               "optimize", "backup /data/Backups /data", "main:refresh",
                                               "main:selections", "main:pinned", "main:hints", "main:timelines"}));
    const bool loggedSkip = std::any_of(log.messages.begin(), log.messages.end(), [](const std::string& m) {
        return m == "\U0001F4E6 PRAGMA optimize skipped: database is locked";
    });
    EXPECT_TRUE(loggedSkip);
}

TEST(MaintenanceSweeps, NoDataFolderSkipsOnlyTheBackupStep) {
    int backups = 0, logs = 0;
    MaintenanceSweeps::Steps steps;
    steps.dataDirectory = [] { return std::optional<std::filesystem::path>(); };
    steps.sweepOrphanedBackupTempFiles = [&](const auto&, const auto&) { ++backups; };
    steps.diagnosticLogCleanup = [&] { ++logs; };
    auto sweeps = std::make_shared<MaintenanceSweeps>(steps);
    sweeps->runMaintenanceSweeps();
    sweeps->waitForFileWork();
    EXPECT_EQ(backups, 0);
    EXPECT_EQ(logs, 1);
}

TEST(MaintenanceSweeps, TimerStopsAtTermination) {
    auto sweeps = std::make_shared<MaintenanceSweeps>(MaintenanceSweeps::Steps{});
    EXPECT_FALSE(sweeps->hasTimer());
    sweeps->startMaintenanceSweepTimer();
    EXPECT_TRUE(sweeps->hasTimer());
    sweeps->stopMaintenanceSweepTimer();
    EXPECT_FALSE(sweeps->hasTimer());
}

// The owner letting go while a sweep runs must not leave the sweep running past it: once
// shutdown() returns, no step is under way, however long the step takes.
TEST(MaintenanceSweeps, ShutdownWaitsForTheRunUnderWay) {
    std::promise<void> entered;
    std::promise<void> release;
    std::atomic<bool> finished{false};
    MaintenanceSweeps::Steps steps;
    steps.diagnosticLogCleanup = [&, released = release.get_future().share()] {
        entered.set_value();
        released.wait();
        finished = true;
    };
    auto sweeps = std::make_shared<MaintenanceSweeps>(steps);
    sweeps->runMaintenanceSweeps();
    entered.get_future().wait();
    std::weak_ptr<MaintenanceSweeps> weak = sweeps;
    auto shutdown = std::async(std::launch::async, [s = std::move(sweeps)] { s->shutdown(); });
    EXPECT_EQ(shutdown.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    release.set_value();
    shutdown.get();
    EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace quillmere
