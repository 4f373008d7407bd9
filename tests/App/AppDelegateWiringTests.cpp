#include "App/WindowCoordinator.hpp"
#include "AppDelegateFixture.hpp"
#include "Core/NotificationCenter.hpp"
#include "Services/NavigationCoordinator.hpp"

#include <algorithm>

namespace quillmere {
namespace {

class LaunchWiringTest : public AppDelegateTest {
protected:
    // Settling runs the permission check and the onboarding-complete callback it ends with.
    bool settle = true;
    std::shared_ptr<AppDelegate> launch(bool onboarded = true) {
        withManagers = true;
        defaults.setBool("hasCompletedOnboarding", onboarded);
        auto delegate = make();
        delegate->applicationDidFinishLaunching();
        if (settle) MainQueue::shared().drain();
        return delegate;
    }
    long count(const std::string& entry) const { return std::count(ports.begin(), ports.end(), entry); }
    static std::vector<std::string> hotkeySetup() {
        return {"setupGlobalHotkey",
                "setupInstructionHotkey",
                "setupMeetingAssistantHotkey",
                "setupRefreshAssistantHotkey",
                "setupMouseButtonMonitor",
                "observeRecordingState",
                "observeMeetingStateForFlagHotkey"};
    }
    FakeWindow& meetingsWindow(AppDelegate& delegate) {
        delegate.windowCoordinator()->showMeetingRecordings();
        return static_cast<FakeWindow&>(*delegate.windowCoordinator()->transcriptionsWindow());
    }
};

TEST_F(LaunchWiringTest, HotKeysAreSetUpAtLaunchAndOnEveryOnboardingCompletionWhilePreparationRunsOnce) {
    settle = false;
    auto delegate = launch();
    // Monitors start at launch only when onboarding was already complete.
    EXPECT_EQ(count("carbon"), 1);
    EXPECT_EQ(count("globalMonitor"), 1);
    const auto setup = hotkeySetup();
    EXPECT_NE(std::search(ports.begin(), ports.end(), setup.begin(), setup.end()), ports.end())
        << "seven set-up calls in order";

    MainQueue::shared().drain();  // permission check, then the onboarding-complete callback
    EXPECT_EQ(count("setupGlobalHotkey"), 2);
    EXPECT_EQ(count("carbon"), 2);
    EXPECT_EQ(count("warmup quiet"), 1);
    EXPECT_EQ(count("drain launch"), 1);

    delegate->windowCoordinator()->completeOnboarding();
    EXPECT_EQ(count("setupGlobalHotkey"), 3);
    EXPECT_EQ(count("warmup quiet"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "preparation"), 1);
}

TEST_F(LaunchWiringTest, MonitorsWaitForOnboardingOnAFirstLaunch) {
    launch(false);
    MainQueue::shared().drain();
    EXPECT_EQ(count("carbon"), 0);
    EXPECT_EQ(count("globalMonitor"), 0);
    EXPECT_EQ(count("warmup quiet"), 0);
}

TEST_F(LaunchWiringTest, StatusItemTogglesThePanelAndLosingFocusHidesIt) {
    auto delegate = launch();
    ASSERT_NE(statusPanel, nullptr);
    delegate->toggleStatusPanel();
    EXPECT_TRUE(statusPanel->visible);
    delegate->toggleStatusPanel();
    EXPECT_FALSE(statusPanel->visible);
    delegate->toggleStatusPanel();
    delegate->applicationDidResignActive();
    EXPECT_FALSE(statusPanel->visible);

    // The recorder's own request and the meetings window both close the panel too.
    delegate->toggleStatusPanel();
    meetings.callbacks().onHideStatusPanel();
    EXPECT_FALSE(statusPanel->visible);
}

TEST_F(LaunchWiringTest, PrepareMeetingFocusesTheMeetingsWindowWhenItIsInFrontAndTheOverlayIsMinimized) {
    auto delegate = launch();
    meetingsWindow(*delegate).inFront = true;
    overlay->panel = true;
    overlay->minimized = true;
    NavigationCoordinator::shared().pendingPrepFocus = false;
    ports.clear();
    panelCallbacks.showPrepareMeeting();
    EXPECT_TRUE(NavigationCoordinator::shared().pendingPrepFocus.get());
    EXPECT_EQ(count("hub unspecified"), 0);

    // Over the visible overlay during a recording, the overlay's context tab comes up instead.
    overlay->minimized = false;
    overlay->model = std::make_shared<FakeViewModel>(ports);
    meetings.current = MeetingRecordingState{MeetingRecordingState::Recording{}};
    ports.clear();
    panelCallbacks.showPrepareMeeting();
    EXPECT_EQ(ports, (CallLog{"tab 1", "restore", "panelFront"}));
}

TEST_F(LaunchWiringTest, LiveMeetingInTheMeetingsWindowSelectsTheCurrentMeeting) {
    auto delegate = launch();
    meetingsWindow(*delegate).inFront = true;
    const auto id = Uuid::random();
    meetings.currentMeeting = id;
    panelCallbacks.showLiveMeeting();
    EXPECT_EQ(NavigationCoordinator::shared().pendingMeetingNavigation.get(), id);
}

TEST_F(LaunchWiringTest, RecordingCallbacksReachTheAssistantAndOnlyLiveModeRefreshesIt) {
    auto delegate = launch();
    ports.clear();
    meetings.callbacks().onRecordingWillStart();
    meetings.callbacks().onRecordingStarted();
    meetings.callbacks().onRecordingStopped();
    meetings.callbacks().onLiveOfflineModeChanged(true);
    MainQueue::shared().drain();
    EXPECT_EQ(ports, (CallLog{"meetingWillStart", "meetingDidStart", "meetingDidStop"}));
    meetings.callbacks().onLiveOfflineModeChanged(false);
    EXPECT_EQ(count("refresh plain"), 0) << "runs on a later turn";
    MainQueue::shared().drain();
    EXPECT_EQ(count("refresh plain"), 1);

    hotkeyCallbacks.toggleMeetingAssistant();
    hotkeyCallbacks.refreshMeetingAssistant();
    EXPECT_EQ(count("toggleOrBrief"), 1);
    EXPECT_EQ(count("refresh force"), 1);

    meetings.callbacks().onMeetingSummarySubmitTypedQuestion("why?");
    EXPECT_EQ(count("dictation question why?"), 1);

    const auto id = Uuid::random();
    meetings.callbacks().onMeetingStoppedRevealHistory(id);
    EXPECT_EQ(NavigationCoordinator::shared().pendingMeetingNavigation.get(), id);
    EXPECT_NE(delegate->windowCoordinator()->transcriptionsWindow(), nullptr);
}

TEST_F(LaunchWiringTest, TypedQuestionsGoToTheAssistantOnlyDuringAMeetingWithoutASummary) {
    auto delegate = launch();
    overlay->model = std::make_shared<FakeViewModel>(ports);
    struct Case {
        bool summary, currentMeeting;
        std::string expected;
    };
    for (const auto& c : {Case{false, false, "dictation question q"}, Case{true, true, "dictation question q"},
                          Case{false, true, "briefing q"}}) {
        overlay->model->mode = c.summary ? OverlayMode::meetingSummary : OverlayMode::meetingRecording;
        meetings.currentMeeting = c.currentMeeting ? std::optional(Uuid::random()) : std::nullopt;
        ports.clear();
        overlay->onSubmitTypedQuestion("q");
        MainQueue::shared().drain();
        EXPECT_EQ(ports, (CallLog{c.expected})) << c.summary << c.currentMeeting;
    }
}

TEST_F(LaunchWiringTest, OverlayVoiceInputFollowsTheDictationEngine) {
    auto delegate = launch();
    overlay->onStartVoiceInput();  // no view model yet: nothing
    overlay->model = std::make_shared<FakeViewModel>(ports);
    auto& voice = *overlay->model->voice;

    dictation.modelsCached = false;
    overlay->onStartVoiceInput();
    EXPECT_EQ(voice.voiceInputNotReadyNonce, 1);
    EXPECT_FALSE(voice.isVoiceInputActive);

    dictation.modelsCached = true;
    dictation.state = RecordingState::recording;
    overlay->onStartVoiceInput();
    EXPECT_EQ(count("startVoiceInput"), 0);

    dictation.state = RecordingState::idle;
    overlay->onStartVoiceInput();
    EXPECT_TRUE(voice.isVoiceInputActive);

    dictation.stopResult = {VoiceInputStopResult::Outcome::text, "what was decided"};
    overlay->onStopVoiceInput();
    overlay->onStopVoiceInput();
    EXPECT_EQ(count("stopVoiceInput"), 1);
    EXPECT_EQ(voice.latestVoiceInputText, "what was decided");
    EXPECT_EQ(voice.voiceInputDeliveryNonce, 1);
}

TEST_F(LaunchWiringTest, NewMeetingRecordingStartsHeadlessOnlyWhenIdleAndAlwaysShowsTheWindow) {
    auto delegate = launch();
    ports.clear();
    NotificationCenter::shared().post("com.quillmere.menu.newMeetingRecording");
    MainQueue::shared().drain();
    EXPECT_EQ(ports, (CallLog{"headless", "hidePanel", "startMeeting"}))
        << "headless preparation, then the meetings window, then the start";
    EXPECT_NE(delegate->windowCoordinator()->transcriptionsWindow(), nullptr);

    for (auto state : {MeetingRecordingState{MeetingRecordingState::Recording{}},
                       MeetingRecordingState{MeetingRecordingState::Error{"x"}}}) {
        meetings.current = state;
        ports.clear();
        NotificationCenter::shared().post("com.quillmere.menu.newMeetingRecording");
        MainQueue::shared().drain();
        EXPECT_EQ(count("startMeeting"), 0);
        EXPECT_EQ(count("headless"), 0);
    }
}

TEST_F(LaunchWiringTest, MeetingToggleByRecorderState) {
    auto delegate = launch();
    using S = MeetingRecordingState;
    struct Case {
        S state;
        bool windowInFront;
        CallLog expected;
    };
    const std::vector<Case> cases = {
        {S{S::Idle{}}, false, {"startMeeting"}},
        {S{S::Idle{}}, true, {"headless", "startMeeting"}},
        {S{S::Starting{}}, false, {}},
        {S{S::Stopping{}}, false, {}},
        {S{S::Recording{}}, false, {"stopMeeting"}},
        {S{S::Error{"no device"}}, false, {"cancelMeeting"}},
    };
    auto& window = meetingsWindow(*delegate);
    for (const auto& c : cases) {
        meetings.current = c.state;
        window.inFront = c.windowInFront;
        ports.clear();
        panelCallbacks.toggleMeetingRecording();
        MainQueue::shared().drain();
        EXPECT_EQ(ports, c.expected);
    }
}

TEST_F(LaunchWiringTest, DictationToggleAndCancelShortcutFollowTheRecordingState) {
    auto delegate = launch();
    delegate->toggleRecording();
    MainQueue::shared().drain();
    EXPECT_EQ(count("toggleRecording append"), 1);

    ports.clear();
    for (auto s : {RecordingState::loadingModels, RecordingState::starting, RecordingState::recording,
                   RecordingState::stopping, RecordingState::idle}) {
        dictation.set(s);
        MainQueue::shared().drain();
    }
    EXPECT_EQ(ports, (CallLog{"registerCancel", "unregisterCancel"}));
    EXPECT_FALSE(delegate->isCancelShortcutRegistered());

    dictation.set(RecordingState::recording);
    MainQueue::shared().drain();
    ASSERT_TRUE(cancelHandler);
    cancelHandler();
    MainQueue::shared().drain();
    EXPECT_EQ(count("cancelTranscription"), 1);
}

TEST_F(LaunchWiringTest, DismissingTheOverlayCancelsDictationThenVoiceInputElseHidesIt) {
    auto delegate = launch();
    overlay->panel = true;
    overlay->model = std::make_shared<FakeViewModel>(ports);
    ports.clear();
    dictation.state = RecordingState::recording;
    dictation.onOverlayDismiss();
    dictation.state = RecordingState::idle;
    dictation.voiceActive = true;
    dictation.onOverlayDismiss();
    MainQueue::shared().drain();
    dictation.onOverlayDismiss();
    MainQueue::shared().drain();
    EXPECT_EQ(ports, (CallLog{"cancelTranscription", "cancelVoiceInput", "hideOverlay", "endInstructionSession"}));
}

TEST_F(LaunchWiringTest, InterruptedRecordingIsOfferedOnlyAfterTheRecoverableListWasRefreshed) {
    recovery = ActiveMeetingRecoveryResult{Uuid::random(), "Standup", Instant{0}, "/tmp/x", 1};
    withManagers = true;
    std::vector<std::function<void()>> refreshes;
    auto delegate = makeWith([&](AppDelegate::Subsystems& s) {
        s.refreshRecoverableRecordings = [&](std::function<void()> done) { refreshes.push_back(std::move(done)); };
    });
    delegate->applicationDidFinishLaunching();
    MainQueue::shared().drain();
    ASSERT_EQ(refreshes.size(), 2u) << "one at start-up, one before the alert";
    EXPECT_EQ(std::count(alerts.shown.begin(), alerts.shown.end(), "Recording recovered"), 0);
    refreshes.back()();
    EXPECT_EQ(std::count(alerts.shown.begin(), alerts.shown.end(), "Recording recovered"), 1);
}

TEST_F(LaunchWiringTest, AnAppliedRestoreIsReconciledBeforeItsNotice) {
    defaults.setBool("hasCompletedOnboarding", true);
    std::function<void()> reconciled;
    auto delegate = makeWith([&](AppDelegate::Subsystems& s) {
        s.restoreWasApplied = [] { return true; };
        s.reconcileAfterRestore = [&](std::function<void()> done) { reconciled = std::move(done); };
        s.restoreLauncher.consumeRestoreResult = [this](const std::filesystem::path&) {
            calls.push_back("consumeRestoreResult");
            return std::optional<RestoreResult>{};
        };
    });
    delegate->applicationDidFinishLaunching();
    MainQueue::shared().drain();
    ASSERT_TRUE(reconciled);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "consumeRestoreResult"), 0);
    reconciled();
    MainQueue::shared().drain();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "consumeRestoreResult"), 1);
}

TEST_F(LaunchWiringTest, SummaryWindowTestEndsTheLaunchAfterTheWindowCoordinator) {
    withManagers = true;
    int runs = 0;
    auto delegate =
        makeWith([&](AppDelegate::Subsystems& s) { s.runSummaryWindowTest = [&](WindowCoordinator&) { ++runs; }; },
                 {"quillmere", "--test-summary-window"});
    delegate->applicationDidFinishLaunching();
    EXPECT_EQ(runs, 1);
    EXPECT_NE(delegate->windowCoordinator(), nullptr);
    EXPECT_EQ(delegate->statusPanelController(), nullptr);
    EXPECT_EQ(count("setupGlobalHotkey"), 0);
    EXPECT_TRUE(calls.empty()) << "no background tasks";
}

}  // namespace
}  // namespace quillmere
