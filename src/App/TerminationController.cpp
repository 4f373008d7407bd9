#include "App/TerminationController.hpp"

#include "Core/MainQueue.hpp"
#include "Platform/Preferences/PreferenceStore.hpp"
#include "System/AlertPresenter.hpp"
#include "Utilities/DevLogger.hpp"
#include "Utilities/PreferenceKeys.hpp"

#include <chrono>

namespace quillmere {

namespace {

bool is(const MeetingRecordingState& state, auto tag) { return std::holds_alternative<decltype(tag)>(state.value); }

int ask(AlertPresenter* alerts, AlertRequest request) {
    if (!alerts) return -1;  // nobody to ask: counts as closing the prompt
    return alerts->present(request);
}

}  // namespace

TerminationController::TerminationController(Dependencies dependencies) : deps_(std::move(dependencies)) {}

double TerminationController::now() const {
    if (deps_.now) return deps_.now();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void TerminationController::reply() {
    if (!replyPending_) return;
    replyPending_ = false;
    if (deps_.replyToApplicationShouldTerminate) deps_.replyToApplicationShouldTerminate(true);
}

TerminationController::TerminateReply TerminationController::applicationShouldTerminate() {
    if (deciding_) return TerminateReply::terminateCancel;
    if (replyPending_) {
        Log::app().debug("Quit: already waiting to terminate");
        return TerminateReply::terminateLater;
    }
    deciding_ = true;
    // Set before any task starts, so a task that finishes at once still finds its reply pending.
    replyPending_ = true;
    auto answer = TerminateReply::terminateCancel;
    try {
        answer = decide();
    } catch (...) {
        deciding_ = replyPending_ = false;
        throw;
    }
    deciding_ = false;
    replyPending_ = replyPending_ && answer == TerminateReply::terminateLater;
    return answer;
}

TerminationController::TerminateReply TerminationController::decide() {
    if (!deps_.meetings || !deps_.dictation) return TerminateReply::terminateNow;
    const auto dictationState = deps_.dictation->recordingState();
    const auto meetingState = deps_.meetings->state();
    using S = MeetingRecordingState;

    if (is(meetingState, S::Starting{}) || is(meetingState, S::Recording{})) {
        const int choice = ask(deps_.alerts, {"Meeting recording in progress",
                                              "Save the recording before quitting, or discard it?",
                                              AlertRequest::Style::warning,
                                              {"Save & Quit", "Cancel", "Discard & Quit"}});
        if (choice == 0) {
            Log::app().debug("Quit: saving active meeting before terminating");
            deps_.meetings->stopMeeting([weak = weak_from_this()] {
                if (auto self = weak.lock()) self->waitForProcessing(self->now() + kProcessingWaitLimit);
            });
            return TerminateReply::terminateLater;
        }
        if (choice == 2) {
            Log::app().debug("Quit: discarding active meeting before terminating");
            deps_.meetings->cancelMeeting([weak = weak_from_this()] {
                if (auto self = weak.lock()) self->reply();
            });
            return TerminateReply::terminateLater;
        }
        return TerminateReply::terminateCancel;
    }
    if (is(meetingState, S::Stopping{})) {
        Log::app().debug("Quit: waiting for meeting save to finish before terminating");
        waitWhileStopping();
        return TerminateReply::terminateLater;
    }
    if (dictationState == RecordingState::starting || dictationState == RecordingState::recording ||
        dictationState == RecordingState::stopping) {
        const int choice = ask(deps_.alerts, {"Recording in progress",
                                              "A recording is still active. Quitting will discard it.",
                                              AlertRequest::Style::warning,
                                              {"Quit Anyway", "Cancel"}});
        if (choice != 0) return TerminateReply::terminateCancel;
        deps_.dictation->cancelTranscription();
        MainQueue::shared().postAfter(kDictationGrace, [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->reply();
        });
        return TerminateReply::terminateLater;
    }
    if (!deps_.meetings->hasMeetingActivity()) return TerminateReply::terminateNow;
    if (is(meetingState, S::Idle{})) {
        const int choice = ask(deps_.alerts, {"A meeting summary is still being generated",
                                              "Quit anyway and finish it next launch, or wait for it to complete?",
                                              AlertRequest::Style::warning,
                                              {"Wait for Summary", "Quit Anyway"}});
        if (choice != 0) return TerminateReply::terminateNow;
        Log::app().debug("Quit: waiting for post-stop enrichment before terminating");
        waitForProcessing(now() + kProcessingWaitLimit);
        return TerminateReply::terminateLater;
    }
    return TerminateReply::terminateNow;
}

void TerminationController::waitWhileStopping() {
    if (!is(deps_.meetings->state(), MeetingRecordingState::Stopping{})) {
        reply();
        return;
    }
    MainQueue::shared().postAfter(kSavePoll, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->waitWhileStopping();
    });
}

void TerminationController::waitForProcessing(double deadline) {
    const bool waiting = deps_.meetings->hasMeetingActivity() &&
                         is(deps_.meetings->state(), MeetingRecordingState::Idle{}) && now() < deadline;
    if (!waiting) {
        reply();
        return;
    }
    MainQueue::shared().postAfter(kProcessingPoll, [weak = weak_from_this(), deadline] {
        if (auto self = weak.lock()) self->waitForProcessing(deadline);
    });
}

void TerminationController::applicationWillTerminate(const ShutdownSteps& steps) {
    Log::app().debug("App terminating");
    if (deps_.dictation) deps_.dictation->flushPendingClipboardRestore();
    if (steps.stopCarbonHotKeyMonitor) steps.stopCarbonHotKeyMonitor();
    if (steps.stopGlobalHotKeyMonitor) steps.stopGlobalHotKeyMonitor();
    if (steps.stopMaintenanceTimer) steps.stopMaintenanceTimer();
    if (steps.invalidateBackupService) steps.invalidateBackupService();
    if (deps_.meetings) deps_.meetings->cancelRemoteMediaFetchesForTermination();
    if (steps.defaults) steps.defaults->setBool(PreferencesKey::Keys::fileImportCleanShutdown, true);
    if (steps.flushDiagnosticLog) steps.flushDiagnosticLog(2.0);
}

}  // namespace quillmere
