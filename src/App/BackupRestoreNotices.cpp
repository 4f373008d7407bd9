#include "App/BackupRestoreNotices.hpp"

#include "System/AlertPresenter.hpp"
#include "Utilities/DevLogger.hpp"

namespace quillmere {

BackupRestoreNotices::BackupRestoreNotices(Dependencies dependencies) : deps_(std::move(dependencies)) {
    if (!deps_.formatDate) {
        deps_.formatDate = [](const Instant& date) {
            return date.formatted(Instant::Style::medium, Instant::Style::shortStyle);
        };
    }
}

int BackupRestoreNotices::ask(const AlertRequest& request) {
    return deps_.alerts ? deps_.alerts->present(request) : -1;
}

std::string BackupRestoreNotices::restoreSourceDescription(const std::optional<std::string>& label,
                                                           const std::optional<Instant>& date) const {
    if (date) return deps_.formatDate(*date);
    if (label) return *label;
    return "your backup";
}

void BackupRestoreNotices::presentBackupRestoreNoticesIfNeeded() {
    std::filesystem::path data;
    try {
        data = deps_.dataDirectory();
    } catch (const std::exception&) {
        return;
    }
    if (deps_.launcher.consumeRestoreResult) {
        if (const auto result = deps_.launcher.consumeRestoreResult(data)) {
            presentRestoreCompletedAlert(*result);
            return;
        }
    }
    if (deps_.launcher.deferredRestoreState) {
        if (const auto state = deps_.launcher.deferredRestoreState(data)) presentDeferredRestoreAlert(*state);
    }
}

void BackupRestoreNotices::presentRestoreCompletedAlert(const RestoreResult& result) {
    ask({"Backup restored",
         "Your data is now from " + restoreSourceDescription(result.sourceLabel, result.sourceDate) + ".",
         AlertRequest::Style::informational,
         {"OK"}});
}

void BackupRestoreNotices::presentDeferredRestoreAlert(const DeferredRestoreState& state) {
    const int choice = ask({"A backup restore is still pending",
                            "Restoring " + restoreSourceDescription(state.sourceLabel, state.sourceDate) +
                                " couldn't be applied yet and is still waiting. Your current data hasn't changed.",
                            AlertRequest::Style::warning,
                            {"Try Again", "Abandon Restore", "Later"}});
    if (choice == 0) {
        retryDeferredRestore();
    } else if (choice == 1) {
        confirmAndAbandonDeferredRestore();
    }
}

bool BackupRestoreNotices::isWorkInProgress() const {
    if (deps_.meetings) {
        if (!std::holds_alternative<MeetingRecordingState::Idle>(deps_.meetings->state().value)) return true;
        if (deps_.meetings->hasMeetingActivity()) return true;
    }
    if (deps_.postStopProcessingCount && deps_.postStopProcessingCount() > 0) return true;
    if (deps_.dictation) {
        const auto state = deps_.dictation->recordingState();
        if (state == RecordingState::starting || state == RecordingState::recording) return true;
    }
    return false;
}

void BackupRestoreNotices::retryDeferredRestore() {
    if (isWorkInProgress()) {
        ask({"Finish your meeting first",
             "A meeting is recording or still processing. Retry the restore after it finishes \u2014 your pending "
             "restore isn't going anywhere.",
             AlertRequest::Style::warning,
             {"OK"}});
        return;
    }
    const int choice =
        ask({"Restart Quillmere to retry the restore",
             "The restore is applied while Quillmere starts up. If it can't be applied again, you'll see "
             "this reminder after the restart.",
             AlertRequest::Style::informational,
             {"Restart Now", "Cancel"}});
    if (choice == 0 && deps_.launcher.relaunchApp) deps_.launcher.relaunchApp();
}

void BackupRestoreNotices::confirmAndAbandonDeferredRestore() {
    const int choice = ask({"Abandon this restore?",
                            "Your current data stays exactly as it is.",
                            AlertRequest::Style::warning,
                            {"Abandon Restore", "Cancel"}});
    if (choice != 0) return;
    std::filesystem::path data;
    try {
        data = deps_.dataDirectory();
    } catch (const std::exception&) {
        return;
    }
    if (deps_.launcher.cancelPendingRestore) deps_.launcher.cancelPendingRestore(data);
    Log::backup().info("Deferred restore abandoned by user from the stuck-restore alert");
}

}  // namespace quillmere
