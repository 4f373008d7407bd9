#include "App/LaunchAlerts.hpp"

#include "Core/MainQueue.hpp"
#include "Utilities/DevLogger.hpp"

namespace quillmere {

LaunchAlerts::LaunchAlerts(Dependencies dependencies) : deps_(std::move(dependencies)) {
    if (!deps_.formatStartTime) {
        deps_.formatStartTime = [](const Instant& time) {
            return time.formatted(Instant::Style::longStyle, Instant::Style::shortStyle);
        };
    }
}

AlertRequest LaunchAlerts::optionalWarmupFailureAlert(const std::vector<std::string>& failures) {
    std::string list;
    for (std::size_t i = 0; i < failures.size(); ++i) list += (i ? "\n\u2022 " : "") + failures[i];
    return {"Some recording features are unavailable",
            "The following components failed to load \u2014 meetings will record but with reduced quality:\n\n\u2022 " +
                list +
                "\n\nThis usually means a network issue at first launch. Retry now or dismiss to continue with reduced "
                "quality.",
            AlertRequest::Style::warning,
            {"Retry", "Dismiss"}};
}

AlertRequest LaunchAlerts::interruptedRecordingAlert(const ActiveMeetingRecoveryResult& recovery,
                                                     const std::string& formattedStartTime) {
    // The preserved audio lives in the data folder; the desktop's file manager shows it.
    return {"Recording recovered",
            "'" + recovery.title + "' (" + formattedStartTime + ") was interrupted, but its audio was saved. " +
                "Transcribe it now to get the meeting back, or find the audio files in " +
                "your file manager. Recovered recordings are kept for 14 days.",
            AlertRequest::Style::informational,
            {"Transcribe Now", "Show in Files", "Not Now"}};
}

void LaunchAlerts::scheduleOptionalWarmupFailureAlert(double firstDelay, double secondDelay) {
    std::weak_ptr<LaunchAlerts> weak = weak_from_this();
    MainQueue::shared().postAfter(firstDelay, [weak, secondDelay] {
        auto self = weak.lock();
        if (!self || self->attemptOptionalWarmupAlert()) return;
        MainQueue::shared().postAfter(secondDelay, [weak] {
            if (auto again = weak.lock()) again->attemptOptionalWarmupAlert();
        });
    });
}

bool LaunchAlerts::attemptOptionalWarmupAlert() {
    if (!deps_.hasCompletedOnboarding || !deps_.hasCompletedOnboarding()) return false;
    if (!deps_.modelsReady || !deps_.modelsReady()) return false;
    const auto failures = deps_.optionalWarmupFailures ? deps_.optionalWarmupFailures() : std::vector<std::string>{};
    if (failures.empty()) return false;
    const int choice = deps_.alerts ? deps_.alerts->present(optionalWarmupFailureAlert(failures)) : -1;
    if (choice == 0 && deps_.retryModelLoad) deps_.retryModelLoad();
    return true;
}

void LaunchAlerts::presentInterruptedRecordingAlert(const ActiveMeetingRecoveryResult& recovery) {
    const auto request = interruptedRecordingAlert(recovery, deps_.formatStartTime(recovery.startTime));
    const int choice = deps_.alerts ? deps_.alerts->present(request) : -1;
    if (choice == 1) {
        if (deps_.revealInFileManager) deps_.revealInFileManager(recovery.preservedDirectory);
    } else if (choice == 0) {
        if (deps_.queueRecoveryImport && deps_.queueRecoveryImport(recovery.meetingId)) {
            if (deps_.showMeetings) deps_.showMeetings(recovery.meetingId);
        } else {
            Log::app().warning("Transcribe Now: no matching RecoverableRecording for " + recovery.meetingId.string() +
                                   " \u2014 opening history window without kickoff",
                               true);
            if (deps_.showMeetings) deps_.showMeetings(std::nullopt);
        }
    }
}

}  // namespace quillmere
