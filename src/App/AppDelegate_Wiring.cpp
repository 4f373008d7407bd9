#include "App/AppDelegate.hpp"

#include "App/WindowCoordinator.hpp"
#include "Core/MainQueue.hpp"
#include "Platform/Preferences/PreferenceStore.hpp"
#include "Services/NavigationCoordinator.hpp"
#include "Utilities/DevLogger.hpp"
#include "Utilities/PreferenceKeys.hpp"

#include <cstdlib>

namespace quillmere {

namespace {

[[noreturn]] void missingManager(const char* what) {
    // The launch creates the managers before any of this runs: a miss is a programming error.
    Log::app().fault(std::string("Launch wiring needs the ") + what);
    std::abort();
}

}  // namespace

MeetingRecorderPort& AppDelegate::requireMeetings() const {
    if (!env_.meetings) missingManager("meeting recording manager");
    return *env_.meetings;
}

DictationPort& AppDelegate::requireDictation() const {
    if (!env_.dictation) missingManager("transcription manager");
    return *env_.dictation;
}

OverlayRouting::Context AppDelegate::routingContext() {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    auto overlay = env_.overlay;
    OverlayControl control{[overlay] { return overlay->hasPanel(); },
                           [overlay] { return overlay->isMinimized(); },
                           [overlay] { return overlay->viewModel() != nullptr; },
                           [overlay] {
                               auto model = overlay->viewModel();
                               return model ? model->activeRecordingTab : RecordingTab::assistant;
                           },
                           [overlay](RecordingTab tab) {
                               if (auto model = overlay->viewModel()) model->setRecordingTab(tab);
                           },
                           [overlay] { overlay->restore(); },
                           [overlay] { overlay->attachPanelToLiveMeeting(); },
                           [overlay] { overlay->showMeetingHub("unspecified"); },
                           [overlay] { overlay->makePanelKeyAndFront(); },
                           [overlay] {
                               auto model = overlay->viewModel();
                               return model && model->mode == OverlayMode::meetingSummary;
                           }};
    return {std::move(control),
            [weak] {
                auto self = weak.lock();
                return self && self->meetingsWindowInFront();
            },
            [weak] {
                auto self = weak.lock();
                return !self || !self->env_.meetings ||
                       std::holds_alternative<MeetingRecordingState::Idle>(self->env_.meetings->state().value);
            },
            [weak]() -> std::optional<Uuid> {
                auto self = weak.lock();
                return self && self->env_.meetings ? self->env_.meetings->currentMeetingId() : std::nullopt;
            },
            [weak](const std::optional<Uuid>& meeting) {
                if (auto self = weak.lock()) self->showMeetings(meeting);
            },
            [] { NavigationCoordinator::shared().pendingPrepFocus = true; }};
}

void AppDelegate::installStatusPanelController() {
    if (!env_.meetings) Log::app().notice("Status panel: meeting recorder not built yet");
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    auto withSelf = [weak](auto action) {
        return [weak, action] {
            if (auto self = weak.lock()) action(*self);
        };
    };
    StatusPanelCallbacks callbacks{
        withSelf([](AppDelegate& d) {
            if (d.windowCoordinator_) d.windowCoordinator_->showPreferencesWindow();
        }),
        withSelf([](AppDelegate& d) {
            if (d.env_.terminate) d.env_.terminate();
        }),
        withSelf([](AppDelegate& d) { d.showMeetings(); }),
        withSelf([](AppDelegate& d) { d.toggleMeetingRecording(); }),
        withSelf([](AppDelegate& d) { OverlayRouting::showPrepareMeeting(d.routingContext()); }),
        withSelf([](AppDelegate& d) {
            if (d.windowCoordinator_) d.windowCoordinator_->presentOnboarding();
        }),
        [weak](const Uuid& meetingId) {
            if (auto self = weak.lock()) self->showMeetings(meetingId);
        },
        withSelf([](AppDelegate& d) { OverlayRouting::showLiveMeeting(d.routingContext()); })};
    statusPanelController_ = subsystems_.makeStatusPanel(std::move(callbacks));
    if (statusPanelController_) {
        statusPanelController_->setOnboardingWindowOpen(windowCoordinator_ && windowCoordinator_->onboardingWindow());
    }
}

void AppDelegate::wireOverlayNavigationAndHotkeyMonitors() {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    auto& overlay = *env_.overlay;
    overlay.onShowAllMeetings = [weak] {
        if (auto self = weak.lock()) self->showMeetings();
    };
    overlay.onSearchAllMeetings = [weak] {
        if (auto self = weak.lock()) self->showMeetings(std::nullopt, true);
    };
    auto reveal = [weak](const Uuid& meetingId) {
        if (auto self = weak.lock()) self->showMeetings(meetingId);
    };
    overlay.onRevealMeetingInHistory = reveal;
    if (env_.meetings) {
        env_.meetings->callbacks().onMeetingStoppedRevealHistory = reveal;
    } else {
        Log::app().notice("Meeting recorder callbacks: not built yet");
    }

    subsystems_.migrateTransformProviderAwayFromNone();
    subsystems_.migrateHotKeyBindings();
    if (env_.defaults->boolForKey(PreferencesKey::Keys::hasCompletedOnboarding)) subsystems_.startCarbonHotKeyMonitor();
    if (env_.defaults->boolForKey(PreferencesKey::Keys::hasCompletedOnboarding)) {
        subsystems_.startGlobalHotKeyMonitorWhenAccessibilityGranted();
    }
}

void AppDelegate::installCoordinatorsAndRecordingCallbacks() {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    hotkeyCoordinator_ = subsystems_.makeHotkeyCoordinator(
        HotkeyCoordinatorCallbacks{[weak] {
                                       auto self = weak.lock();
                                       if (self && self->meetingAssistantCoordinator_)
                                           self->meetingAssistantCoordinator_->toggleOrBrief();
                                   },
                                   [weak] {
                                       auto self = weak.lock();
                                       if (self && self->meetingAssistantCoordinator_) {
                                           self->meetingAssistantCoordinator_->userRequestedRefresh(true, false);
                                       }
                                   }});
    meetingAssistantCoordinator_ = subsystems_.makeMeetingAssistant();

    auto withAssistant = [weak](auto action) {
        return [weak, action] {
            auto self = weak.lock();
            if (self && self->meetingAssistantCoordinator_) action(*self->meetingAssistantCoordinator_);
        };
    };
    if (env_.meetings) {
        auto& callbacks = env_.meetings->callbacks();
        callbacks.onRecordingWillStart = withAssistant([](MeetingAssistantPort& a) { a.meetingWillStart(); });
        callbacks.onRecordingStarted = withAssistant([](MeetingAssistantPort& a) { a.meetingDidStart(); });
        callbacks.onRecordingStopped = withAssistant([](MeetingAssistantPort& a) { a.meetingDidStop(); });
        callbacks.onLiveOfflineModeChanged = [weak](bool offline) {
            // Back in live mode the assistant catches up; going offline needs nothing.
            if (offline) return;
            MainQueue::shared().post([weak] {
                auto self = weak.lock();
                if (self && self->meetingAssistantCoordinator_) {
                    self->meetingAssistantCoordinator_->userRequestedRefresh(false, false);
                }
            });
        };
        callbacks.onMeetingSummarySubmitTypedQuestion = [weak](const std::string& question) {
            auto self = weak.lock();
            if (self && self->env_.dictation) self->env_.dictation->submitTypedQuestion(question);
        };
        callbacks.onMeetingSummaryDismiss = [] { Log::app().debug("Meeting Summary: Dismiss clicked"); };
        callbacks.onHideStatusPanel = [weak] {
            auto self = weak.lock();
            if (self && self->statusPanelController_) self->statusPanelController_->hidePanel();
        };
    }
    if (env_.dictation) {
        env_.dictation->onOverlayDismiss = [weak] {
            if (auto self = weak.lock()) self->dismissOverlay();
        };
    }
}

void AppDelegate::wireOverlayQuestionAndVoiceInput() {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    std::weak_ptr<OverlayPort> weakOverlay = env_.overlay;
    auto& overlay = *env_.overlay;
    overlay.onSubmitTypedQuestion = [weak, weakOverlay](const std::string& question) {
        auto self = weak.lock();
        auto overlay = weakOverlay.lock();
        if (!self || !overlay) return;
        auto model = overlay->viewModel();
        const bool showsSummary = model && model->mode == OverlayMode::meetingSummary;
        const bool hasCurrentMeeting = self->env_.meetings && self->env_.meetings->currentMeetingId().has_value();
        if (OverlayRouting::typedQuestionTarget(showsSummary, hasCurrentMeeting) ==
            OverlayRouting::QuestionTarget::transcriptionManager) {
            if (self->env_.dictation) self->env_.dictation->submitTypedQuestion(question);
            return;
        }
        MainQueue::shared().post([weak, question] {
            auto delegate = weak.lock();
            if (delegate && delegate->meetingAssistantCoordinator_) {
                delegate->meetingAssistantCoordinator_->submitBriefingQuestion(question);
            }
        });
    };
    // The voice buttons act on whichever view model the overlay holds at the time of the press.
    auto withControls = [weak, weakOverlay](void (VoiceQuestionControls::*action)()) {
        return [weak, weakOverlay, action] {
            auto self = weak.lock();
            auto overlay = weakOverlay.lock();
            if (!self || !overlay) return;
            auto model = overlay->viewModel();
            if (!model) return;
            VoiceQuestionControls controls(model->voice, voiceInputEngine(self->env_.dictation));
            (controls.*action)();
        };
    };
    overlay.onStartVoiceInput = withControls(&VoiceQuestionControls::onStartVoiceInput);
    overlay.onStopVoiceInput = withControls(&VoiceQuestionControls::onStopVoiceInput);
    overlay.onCancelVoiceInput = withControls(&VoiceQuestionControls::onCancelVoiceInput);
    if (auto model = overlay.viewModel()) {
        model->onOpenPreferences = [weak] {
            auto self = weak.lock();
            if (self && self->windowCoordinator_) self->windowCoordinator_->showPreferencesWindow();
        };
    }
}

}  // namespace quillmere
