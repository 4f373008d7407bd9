#include "App/WindowCoordinator.hpp"

#include "Core/MainQueue.hpp"
#include "FakeLaunchPorts.hpp"
#include "FakeWindowHost.hpp"
#include "Platform/Preferences/PreferenceStore.hpp"
#include "Services/NavigationCoordinator.hpp"
#include "System/PermissionManager.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

// A panel whose hosting view reports whatever height the test gives it.
struct FakePanel : SummaryPanelHandle {
    WindowTraits windowTraits;
    WindowDelegate& delegate;
    CallLog& log;
    PanelRect rect{0, 0, 520, 328};
    double titleBar = 28;
    double opacity = 1;
    double content = 0;
    int contentReads = 0;
    bool liveResize = false;
    bool open = true;
    std::optional<PanelRect> visible = PanelRect{0, 0, 1440, 900};

    FakePanel(WindowDelegate& d, CallLog& l) : delegate(d), log(l) {
        windowTraits.kind = AppWindowKind::meetingSummary;
    }
    const WindowTraits& traits() const override { return windowTraits; }
    void makeKeyAndOrderFront() override { log.push_back("panel key"); }
    void performClose() override { close(); }
    void close() override {
        if (!open) return;
        open = false;
        delegate.windowWillClose(*this);
    }
    void setCloseButtonHidden(bool) override {}
    bool restoreSavedFrame() override { return false; }
    void center() override { log.push_back("panel center"); }
    PanelRect frame() const override { return rect; }
    double contentLayoutHeight() const override { return rect.height - titleBar; }
    void setFrame(const PanelRect& f) override { rect = f; }
    void setFrameOrigin(double x, double y) override {
        rect.x = x;
        rect.y = y;
    }
    double alpha() const override { return opacity; }
    void setAlpha(double a) override { opacity = a; }
    bool inLiveResize() const override { return liveResize; }
    std::optional<PanelRect> screenVisibleFrame() const override { return visible; }
    double hostingContentHeight() const override {
        ++const_cast<FakePanel*>(this)->contentReads;
        return content;
    }
    void layoutHostingViewIfNeeded() override {}
    void orderFront() override { log.push_back("panel orderFront"); }
};

using W = DesktopSnapshot::Window;
W win(int pid, W::Bounds state, PanelRect bounds) {
    W w;
    w.ownerPid = pid;
    w.boundsState = state;
    w.bounds = bounds;
    return w;
}

struct FakePanelHost : SummaryPanelHost {
    CallLog& log;
    FakePanel* panel = nullptr;
    std::optional<PanelRect> mouseScreen = PanelRect{0, 0, 1440, 900};
    DesktopSnapshot desktop;
    explicit FakePanelHost(CallLog& l) : log(l) {}
    std::unique_ptr<SummaryPanelHandle> createSummaryPanel(std::shared_ptr<UnifiedOverlayViewModel>,
                                                           WindowDelegate& delegate) override {
        auto p = std::make_unique<FakePanel>(delegate, log);
        panel = p.get();
        return p;
    }
    std::optional<PanelRect> visibleFrameOfScreenAtMouse() const override { return mouseScreen; }
    DesktopSnapshot desktopSnapshot() const override { return desktop; }
    int ownPid() const override { return 7; }
    void requestInformationalAttention() override { log.push_back("bounce"); }
};

class SummaryPanelTest : public ::testing::Test {
protected:
    quillmere::testing::TempDir dir;
    PreferenceStore defaults{dir / "defaults.json"};
    FakeHost host;
    PermissionManager permissions{{std::make_shared<QuietPlatform>(), {}, nullptr}};
    NavigationCoordinator navigation;
    CallLog log;
    FakePanelHost panels{log};
    FakeDictation dictation{log};
    FakeMeetings meetings{log};
    std::shared_ptr<FakeViewModel> model;
    std::shared_ptr<WindowCoordinator> coordinator = std::make_shared<WindowCoordinator>(
        WindowCoordinator::Collaborators{&host,
                                         &defaults,
                                         &permissions,
                                         &navigation,
                                         {},
                                         {},
                                         {},
                                         {},
                                         {&panels, &dictation, &meetings,
                                          [this] { return model = std::make_shared<FakeViewModel>(log); },
                                          [](const MeetingSummaryData& d) { return d; }, [] { return 80.0; }}},
        [] {}, [] {});

    MeetingSummaryData data() {
        MeetingSummaryData d;
        d.title = "Weekly";
        d.meetingId = Uuid::random();
        return d;
    }
};

TEST_F(SummaryPanelTest, OpensInvisibleAtTheTopCentreAndRevealsOnceContentIsReadyAndMeasured) {
    coordinator->showMeetingSummaryWindow(data());
    auto& panel = *panels.panel;
    EXPECT_EQ(panel.rect.x, 720 - 260);
    EXPECT_EQ(panel.rect.maxY(), 900 - 12);
    EXPECT_EQ(panel.opacity, 0);
    EXPECT_EQ(host.policy, ActivationPolicy::regular);

    panel.content = 500;
    MainQueue::shared().drain();
    EXPECT_EQ(panel.opacity, 0) << "content not reported ready yet";
    EXPECT_EQ(panel.rect.height, 528);
    EXPECT_EQ(panel.rect.maxY(), 888) << "grows downwards from its top edge";
    EXPECT_EQ(coordinator->meetingSummaryResizeCount(), 1);

    model->initialSummaryContentReady = true;
    model->onInitialSummaryContentReady();
    MainQueue::shared().drain();
    EXPECT_EQ(panel.opacity, 1);
    EXPECT_EQ(coordinator->meetingSummaryResizeCount(), 1) << "an unchanged frame is not counted";
    EXPECT_EQ(coordinator->lastResizeContentHeight(), 500);
}

TEST_F(SummaryPanelTest, EmptyContentIsSkippedAndRequestsInOneTurnCollapseIntoOnePass) {
    coordinator->showMeetingSummaryWindow(data());
    auto& panel = *panels.panel;
    model->initialSummaryContentReady = true;
    MainQueue::shared().drain();
    EXPECT_EQ(panel.opacity, 0) << "a zero height never reveals";
    EXPECT_EQ(coordinator->meetingSummaryResizeCount(), 0);

    panel.contentReads = 0;
    panel.content = 100;
    for (int i = 0; i < 3; ++i) model->onInitialSummaryContentReady();
    MainQueue::shared().drain();
    EXPECT_EQ(panel.contentReads, 1);
    EXPECT_EQ(panel.rect.height, 200) << "raised to the minimum";
}

TEST_F(SummaryPanelTest, HandSizedPanelsDoNotShrinkAndCloseResetsEverything) {
    coordinator->showMeetingSummaryWindow(data());
    auto& panel = *panels.panel;
    model->initialSummaryContentReady = true;
    panel.content = 500;
    MainQueue::shared().drain();
    coordinator->windowDidEndLiveResize(panel);
    panel.content = 100;
    panel.onLayoutChanged();
    EXPECT_EQ(panel.rect.height, 528);
    panel.content = 600;
    panel.onLayoutChanged();
    EXPECT_EQ(panel.rect.height, 628);

    dictation.voiceActive = true;
    log.clear();
    model->onDismiss();
    EXPECT_EQ(coordinator->meetingSummaryWindow(), nullptr);
    EXPECT_EQ(coordinator->meetingSummaryResizeCount(), 0);
    EXPECT_FALSE(coordinator->userHasResizedSummary());
    MainQueue::shared().drain();
    EXPECT_EQ(log, (CallLog{"cancelVoiceInput", "endInstructionSession"}));
    EXPECT_EQ(host.policy, ActivationPolicy::accessory);
}

// The end of the voice session is posted; when the coordinator is gone before it runs (the
// application winding down), it touches nothing the coordinator was given.
TEST_F(SummaryPanelTest, ClosingJustBeforeTheCoordinatorGoesEndsNothingAfterwards) {
    coordinator->showMeetingSummaryWindow(data());
    model->onDismiss();
    coordinator.reset();
    log.clear();
    MainQueue::shared().drain();
    EXPECT_TRUE(log.empty());
}

TEST_F(SummaryPanelTest, RevealInHistoryClosesThePanelAndSelectsTheMeeting) {
    const auto d = data();
    coordinator->showMeetingSummaryWindow(d);
    model->onRevealInHistory();
    EXPECT_EQ(coordinator->meetingSummaryWindow(), nullptr);
    EXPECT_EQ(navigation.pendingMeetingNavigation.get(), d.meetingId);
    EXPECT_NE(coordinator->transcriptionsWindow(), nullptr);
}

TEST_F(SummaryPanelTest, FullScreenFrontmostApplicationGetsABounceInsteadOfActivation) {
    panels.desktop = {DesktopSnapshot::App{42, "Player"},
                      {{1512, 982}, {2560, 1440}},
                      std::vector<DesktopSnapshot::Window>{win(42, W::Bounds::ok, PanelRect{1512, 0, 2560, 1440})}};
    coordinator->showMeetingSummaryWindow(data());
    host.events.clear();
    MainQueue::shared().drain();
    EXPECT_EQ(std::count(log.begin(), log.end(), "bounce"), 1);
    EXPECT_EQ(std::count(host.events.begin(), host.events.end(), "activate"), 0);

    // Showing it again refreshes the same panel and decides again.
    panels.desktop.windows = std::vector<DesktopSnapshot::Window>{win(42, W::Bounds::ok, PanelRect{0, 25, 1512, 957})};
    auto* panel = panels.panel;
    coordinator->showMeetingSummaryWindow(data());
    EXPECT_EQ(panels.panel, panel);
    EXPECT_EQ(std::count(host.events.begin(), host.events.end(), "activate"), 1);
}

TEST(FrontmostFullScreen, DecisionOverTheDesktopSnapshot) {
    const std::vector<FullScreenCheck::Size> screens = {{1512, 982}, {2560, 1440}};
    const auto full = win(42, W::Bounds::ok, {0, 0, 2560, 1440});
    struct Case {
        DesktopSnapshot snapshot;
        bool expected;
        const char* why;
    };
    const std::vector<Case> cases = {
        {{std::nullopt, screens, std::vector<W>{full}}, false, "no frontmost application"},
        {{DesktopSnapshot::App{7, ""}, screens, std::vector<W>{win(7, W::Bounds::ok, {0, 0, 2560, 1440})}},
         false,
         "self"},
        {{DesktopSnapshot::App{42, ""}, screens, std::nullopt}, false, "no window list"},
        {{DesktopSnapshot::App{42, ""}, screens,
          std::vector<W>{win(42, W::Bounds::missing, {}), win(9, W::Bounds::ok, {0, 0, 2560, 1440})}},
         false,
         "bounds missing; another process's window"},
        {{DesktopSnapshot::App{42, ""}, screens,
          std::vector<W>{win(42, W::Bounds::unparsable, {0, 0, 9999, 9999}), full}},
         true,
         "a bad entry is skipped, the next decides"},
        {{DesktopSnapshot::App{42, ""}, screens, std::vector<W>{win(42, W::Bounds::ok, {3000, 0, 1512, 982})}},
         true,
         "matches the smaller screen wherever it is"},
    };
    for (const auto& c : cases) EXPECT_EQ(isFrontmostAppFullScreen(c.snapshot, 7), c.expected) << c.why;
}

TEST(SummaryViewModelPopulation, FillsFromTheDataAndAsksOnlyForMeetingsWithAnIdentifier) {
    CallLog log;
    FakeDictation dictation{log};
    FakeMeetings meetings{log};
    FakeViewModel model{log};
    MeetingSummaryData d;
    d.title = "Retro";
    d.segments = {MeetingSpeakerSegment(Uuid::random(), "S1", "hello", 0, 1)};
    d.enrichmentStatus = MeetingEnrichmentStatus::completed;
    d.meetingId = Uuid::random();
    int hydrations = 0;
    auto hydrate = [&](const MeetingSummaryData& in) {
        ++hydrations;
        return in;
    };
    WindowCoordinator::populateViewModel(model, d, nullptr, &dictation, false, &meetings, hydrate);
    EXPECT_EQ(hydrations, 1);
    EXPECT_EQ(log, (CallLog{"transitionToSummary Retro", "segments 1", "speakers", "promptPrimaryUser"}))
        << "equal (empty) flags are not recomputed; empty history is not loaded";
    EXPECT_TRUE(model.transcriptPreviewReady);
    EXPECT_EQ(model.enrichmentStatus, MeetingEnrichmentStatus::completed);

    // A second meeting without segments or identifier keeps the preview flag and asks nothing.
    log.clear();
    MeetingSummaryData bare;
    bare.flags = {MeetingFlag{Uuid::random(), 3, std::nullopt, Instant{0}, MeetingFlag::Source::hotkey, {}, {}}};
    WindowCoordinator::populateViewModel(model, bare, nullptr, &dictation, true, &meetings, hydrate);
    EXPECT_EQ(log, (CallLog{"transitionToSummary ", "segments 0", "speakers", "recomputeFlags"}));
    EXPECT_TRUE(model.transcriptPreviewReady);
    EXPECT_FALSE(model.enrichmentFailureReason.has_value());

    // The voice buttons reach the dictation engine.
    dictation.modelsCached = false;
    model.onStartVoiceInput();
    model.onStartVoiceInput();
    EXPECT_EQ(model.voice->voiceInputNotReadyNonce, 2);
    dictation.modelsCached = true;
    model.onStartVoiceInput();
    dictation.stopResult = {VoiceInputStopResult::Outcome::noSpeech, ""};
    model.onStopVoiceInput();
    EXPECT_EQ(model.voice->voiceInputNoSpeechNonce, 1);
    EXPECT_EQ(model.voice->voiceInputDeliveryNonce, 0);
    model.onCancelVoiceInput();
    EXPECT_EQ(std::count(log.begin(), log.end(), "cancelVoiceInput"), 0) << "inactive: nothing reaches the engine";
}

}  // namespace
}  // namespace quillmere
