#include "App/UpdateCoordinator.hpp"
#include "App/WindowCoordinator.hpp"

#include "FakeWindowHost.hpp"
#include "Platform/Preferences/PreferenceStore.hpp"
#include "System/AlertPresenter.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

struct NoInterface : UpdateInterface {
    void showUpdateFound(const AppcastItem&, bool) override {}
    void showUpToDate(bool) override {}
    void showCheckFailed(const std::string&, bool) override {}
};

TEST(UpdateCoordinator, CanCheckMirrorsTheUpdaterAndSandboxesNeverStartIt) {
    quillmere::testing::TempDir dir;
    PreferenceStore defaults(dir / "defaults.json");
    NoInterface interface;
    UpdateCoordinator running(defaults, "1.0", &interface, false);
    EXPECT_TRUE(running.canCheckForUpdates.get()) << "the current value right after creation";
    UpdateCoordinator sandboxed(defaults, "1.0", &interface, true);
    EXPECT_FALSE(sandboxed.canCheckForUpdates.get());
    EXPECT_FALSE(sandboxed.updater().isStarted());

    int changes = 0;
    auto connection = running.changed.connect([&] { ++changes; });
    running.setAutomaticChecksEnabled(true);
    EXPECT_TRUE(running.automaticChecksEnabled());
    EXPECT_EQ(changes, 1);
}

TEST(UpdateCoordinator, SessionEndRevertsToAccessoryOnlyWithoutWindows) {
    quillmere::testing::TempDir dir;
    PreferenceStore defaults(dir / "defaults.json");
    FakeHost host;
    auto windows = std::make_shared<WindowCoordinator>(
        WindowCoordinator::Collaborators{&host, &defaults, nullptr, nullptr, {}, {}, {}, {}, {}}, [] {}, [] {});
    UpdateUserDriverDelegate delegate;
    delegate.willFinishUpdateSession();  // no hook: only logs
    delegate.onSessionFinished = [weak = std::weak_ptr(windows)] {
        if (auto w = weak.lock()) w->revertToAccessoryIfAllWindowsClosed();
    };
    windows->showPreferencesWindow();
    delegate.willFinishUpdateSession();
    EXPECT_EQ(host.policy, ActivationPolicy::regular);
    windows->presentOnboarding();
    windows->preferencesWindow()->close();
    host.policy = ActivationPolicy::regular;
    delegate.willFinishUpdateSession();
    EXPECT_EQ(host.policy, ActivationPolicy::accessory) << "only onboarding open";
}

struct Answer : AlertPresenter {
    int answer = 0;
    std::vector<AlertRequest> shown;
    int present(const AlertRequest& r) override {
        shown.push_back(r);
        return answer;
    }
};

TEST(AlertUpdateInterface, OffersTheReleasePageAndStaysQuietForScheduledChecks) {
    Answer alerts;
    std::vector<std::string> opened;
    AlertUpdateInterface interface(&alerts, [&](const std::string& url) { opened.push_back(url); });
    interface.showUpdateFound({"2.0", "2.0", "Quillmere 2", "https://example.com/2.0", ""}, false);
    EXPECT_EQ(opened, std::vector<std::string>{"https://example.com/2.0"});
    // A page from the feed that is not a web page is never handed to the desktop to open.
    for (const char* page : {"file:///home/u/run.desktop", "javascript:alert(1)", "smb://host/x", "https:"}) {
        interface.showUpdateFound({"2.0", "2.0", "Quillmere 2", page, ""}, false);
    }
    EXPECT_EQ(opened.size(), 1u);
    const auto offered = alerts.shown.size();
    interface.showUpToDate(false);
    interface.showCheckFailed("offline", false);
    EXPECT_EQ(alerts.shown.size(), offered);
    interface.showUpToDate(true);
    EXPECT_EQ(alerts.shown.back().messageText, "You're up to date");
}

}  // namespace
}  // namespace quillmere
