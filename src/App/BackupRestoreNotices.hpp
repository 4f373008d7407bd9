#pragma once

#include "App/AppServicePorts.hpp"
#include "Core/Instant.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quillmere {

class AlertPresenter;

// What the restore launcher tells the next launch about a backup restore.
struct RestoreResult {
    Instant appliedAt;
    std::optional<std::string> sourceLabel;
    std::optional<Instant> sourceDate;
};
struct DeferredRestoreState {
    Instant stagedAt;
    std::optional<std::string> sourceLabel;
    std::optional<Instant> sourceDate;
};

// The restore launcher's operations these notices use.
struct RestoreLauncherPort {
    std::function<std::optional<RestoreResult>(const std::filesystem::path& data)> consumeRestoreResult;
    std::function<std::optional<DeferredRestoreState>(const std::filesystem::path& data)> deferredRestoreState;
    std::function<void(const std::filesystem::path& data)> cancelPendingRestore;
    std::function<void()> relaunchApp;
};

// After a backup restore: confirms one the last launch applied, or reminds of one still
// waiting and offers to retry, abandon or postpone it. Main thread, modal alerts.
class BackupRestoreNotices {
public:
    struct Dependencies {
        AlertPresenter* alerts = nullptr;
        RestoreLauncherPort launcher;
        // Throws when the data folder cannot be found.
        std::function<std::filesystem::path()> dataDirectory;
        MeetingRecorderPort* meetings = nullptr;
        DictationPort* dictation = nullptr;
        std::function<int()> postStopProcessingCount;
        // Medium date, short time.
        std::function<std::string(const Instant&)> formatDate;
    };

    explicit BackupRestoreNotices(Dependencies dependencies);

    std::string restoreSourceDescription(const std::optional<std::string>& label,
                                         const std::optional<Instant>& date) const;
    void presentBackupRestoreNoticesIfNeeded();
    void presentRestoreCompletedAlert(const RestoreResult& result);
    void presentDeferredRestoreAlert(const DeferredRestoreState& state);
    void retryDeferredRestore();
    void confirmAndAbandonDeferredRestore();
    bool isWorkInProgress() const;

private:
    int ask(const struct AlertRequest& request);
    Dependencies deps_;
};

}  // namespace quillmere
