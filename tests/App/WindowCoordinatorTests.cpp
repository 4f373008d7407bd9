#include "App/ToolbarDuplicateItemGuard.hpp"
#include "App/WindowCoordinator.hpp"

#include "Core/MainQueue.hpp"
#include "FakeWindowHost.hpp"
#include "Platform/Preferences/PreferenceStore.hpp"
#include "Services/NavigationCoordinator.hpp"
#include "System/PermissionManager.hpp"
#include "System/PermissionPlatform.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

struct RecordingAlerts : AlertPresenter {
    std::vector<AlertRequest> shown;
    int present(const AlertRequest& r) override {
        shown.push_back(r);
        return 1;
    }
};

class WindowCoordinatorTest : public ::testing::Test {
protected:
    quillmere::testing::TempDir dir;
    PreferenceStore defaults{dir / "defaults.json"};
    FakeHost host;
    std::shared_ptr<QuietPlatform> platform = std::make_shared<QuietPlatform>();
    std::shared_ptr<RecordingAlerts> alerts = std::make_shared<RecordingAlerts>();
    PermissionManager permissions{{platform, {}, alerts}};
    NavigationCoordinator navigation;
    int onboardingCompletions = 0;
    int statusPanelHides = 0;
    int hotKeyStops = 0;
    bool practiceReached = false;
    std::shared_ptr<WindowCoordinator> coordinator = std::make_shared<WindowCoordinator>(
        WindowCoordinator::Collaborators{&host,
                                         &defaults,
                                         &permissions,
                                         &navigation,
                                         [this] { return practiceReached; },
                                         [this] { ++hotKeyStops; },
                                         {},
                                         {},
                                         {}},
        [this] { ++onboardingCompletions; }, [this] { ++statusPanelHides; });
};

TEST_F(WindowCoordinatorTest, MeetingsWindowIsCreatedOnceAndFrontedAfterwards) {
    coordinator->showMeetingRecordings();
    EXPECT_EQ(host.events, (std::vector<std::string>{"regular", "icon", "create:meetings", "nosaved:meetings",
                                                     "center:meetings", "front:meetings", "activate"}));
    EXPECT_FALSE(navigation.pendingMeetingNavigation.get().has_value());
    EXPECT_FALSE(navigation.pendingSearchFocus.get());
    EXPECT_FALSE(navigation.pendingSpeakerSearch.get().has_value());
    EXPECT_EQ(coordinator->transcriptionsWindow()->traits().identifier, "com.quillmere.transcriptionsWindow");

    host.events.clear();
    const auto meeting = Uuid::random();
    const SpeakerScope scope{Uuid::random(), "Ada"};
    coordinator->showMeetingRecordings(meeting, true, scope);
    EXPECT_EQ(host.events, (std::vector<std::string>{"front:meetings", "activate"}));
    EXPECT_EQ(statusPanelHides, 2);
    EXPECT_EQ(navigation.pendingMeetingNavigation.get(), meeting);
    EXPECT_TRUE(navigation.pendingSearchFocus.get());
    EXPECT_EQ(navigation.pendingSpeakerSearch.get(), scope);
}

TEST_F(WindowCoordinatorTest, ClosingTheLastOrdinaryWindowRevertsToAccessoryAndReopensAtTheSavedFrame) {
    coordinator->showPreferencesWindow();
    coordinator->showMeetingRecordings();
    host.events.clear();
    coordinator->preferencesWindow()->performClose();
    EXPECT_EQ(coordinator->preferencesWindow(), nullptr);
    EXPECT_EQ(host.policy, ActivationPolicy::regular) << "the meetings window is still open";
    coordinator->transcriptionsWindow()->performClose();
    EXPECT_EQ(host.events, (std::vector<std::string>{"accessory", "otherApp"}));
    MainQueue::shared().drain();  // parked handles are released on a later turn

    host.events.clear();
    coordinator->showPreferencesWindow();
    EXPECT_EQ(host.events, (std::vector<std::string>{"regular", "icon", "create:settings", "restored:settings",
                                                     "front:settings", "activate"}));
}

TEST_F(WindowCoordinatorTest, OnboardingWindowDoesNotHoldRegularModeAndGuardsItsClose) {
    coordinator->presentOnboarding();
    auto* onboarding = coordinator->onboardingWindow();
    ASSERT_NE(onboarding, nullptr);
    EXPECT_TRUE(static_cast<FakeWindow*>(onboarding)->closeButtonHidden);

    // Before the terms are accepted the window refuses to close.
    onboarding->performClose();
    EXPECT_EQ(coordinator->onboardingWindow(), onboarding);

    // An updater session ending with only onboarding open drops to accessory mode.
    host.events.clear();
    coordinator->revertToAccessoryIfAllWindowsClosed();
    EXPECT_EQ(host.events, (std::vector<std::string>{"accessory", "otherApp"}));

    defaults.setBool("hasAcceptedTermsAndDownload", true);
    EXPECT_TRUE(coordinator->windowShouldClose(*onboarding));
    defaults.setBool("hasAcceptedTermsAndDownload", false);
    defaults.setBool("hasCompletedOnboarding", true);
    EXPECT_TRUE(coordinator->windowShouldClose(*onboarding)) << "complete onboarding always closes";
}

TEST_F(WindowCoordinatorTest, ClosingOnboardingAfterShortcutPracticeCountsAsFinishingOnce) {
    defaults.setBool("hasAcceptedTermsAndDownload", true);
    coordinator->presentOnboarding();
    EXPECT_FALSE(static_cast<FakeWindow*>(coordinator->onboardingWindow())->closeButtonHidden);
    practiceReached = true;
    coordinator->onboardingWindow()->performClose();
    EXPECT_EQ(coordinator->onboardingWindow(), nullptr);
    EXPECT_TRUE(defaults.boolForKey("hasCompletedOnboarding"));
    EXPECT_EQ(onboardingCompletions, 1);

    // Finishing through the view: monitor stopped, window closed, completion called once more
    // (the view stored the flag first, so the close itself does not count again).
    coordinator->presentOnboarding();
    coordinator->completeOnboarding();
    EXPECT_EQ(hotKeyStops, 1);
    EXPECT_EQ(coordinator->onboardingWindow(), nullptr);
    EXPECT_EQ(onboardingCompletions, 2);
}

TEST_F(WindowCoordinatorTest, LaunchRechecksPermissionsAfterOnboarding) {
    coordinator->presentOnboardingIfNeeded();
    EXPECT_NE(coordinator->onboardingWindow(), nullptr) << "first launch shows onboarding";
    EXPECT_EQ(onboardingCompletions, 0);

    auto later = std::make_shared<WindowCoordinator>(
        WindowCoordinator::Collaborators{&host, &defaults, &permissions, &navigation, {}, {}, {}, {}, {}},
        [this] { ++onboardingCompletions; }, [] {});
    defaults.setBool("hasCompletedOnboarding", true);
    platform->microphone = false;
    later->presentOnboardingIfNeeded();
    EXPECT_EQ(onboardingCompletions, 0) << "the re-check runs on the main queue";
    MainQueue::shared().drain();
    ASSERT_EQ(alerts->shown.size(), 1u);
    EXPECT_EQ(alerts->shown[0].messageText, "Permissions Required");
    EXPECT_EQ(onboardingCompletions, 1);
    EXPECT_EQ(later->onboardingWindow(), nullptr);
}

struct EmptyToolbar : GuardedToolbar {
    bool hasToolbar() const override { return true; }
    std::vector<std::shared_ptr<ToolbarItemHandle>> items() const override { return {}; }
};

TEST_F(WindowCoordinatorTest, MeetingsWindowGetsAToolbarGuardUnlessSwitchedOff) {
    host.meetingsToolbar = std::make_shared<EmptyToolbar>();
    {
        quillmere::testing::ScopedEnv off("QUILLMERE_TOOLBAR_DEDUP", std::string("0"));
        coordinator->showMeetingRecordings();
        EXPECT_EQ(coordinator->toolbarGuard(), nullptr);
        coordinator->transcriptionsWindow()->close();
    }
    quillmere::testing::ScopedEnv on("QUILLMERE_TOOLBAR_DEDUP", std::string("false"));
    coordinator->showMeetingRecordings();
    EXPECT_NE(coordinator->toolbarGuard(), nullptr);
    EXPECT_TRUE(host.meetingsToolbar->onWindowDidBecomeKey) << "the guard watches the window";
    MainQueue::shared().drain();
}

}  // namespace
}  // namespace quillmere
