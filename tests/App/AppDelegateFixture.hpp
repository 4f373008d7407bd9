#pragma once

#include "App/AppDelegate.hpp"
#include "App/MaintenanceSweeps.hpp"
#include "Core/MainQueue.hpp"
#include "FakeLaunchPorts.hpp"
#include "FakeWindowHost.hpp"
#include "Platform/Preferences/PreferenceStore.hpp"
#include "System/AlertPresenter.hpp"
#include "System/PermissionManager.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

namespace quillmere {

// A delegate over a fake window host, real preferences in a temporary folder, and recording
// stand-ins for the subsystems it drives.
class AppDelegateTest : public quillmere::testing::XdgSandboxTest {
protected:
    // The launch sweeps the application's private temporary folder: keep it inside the test.
    quillmere::testing::ScopedEnv tmp{"TMPDIR", root().string()};
    PreferenceStore defaults{root() / "defaults.json"};
    FakeHost host;
    PermissionManager permissions{{std::make_shared<QuietPlatform>(), {}, nullptr}};
    std::vector<std::string> calls;
    std::optional<int> exitStatus;

    struct CountingAlerts : AlertPresenter {
        std::vector<std::string> shown;
        int present(const AlertRequest& request) override {
            shown.push_back(request.messageText);
            return 2;
        }
    } alerts;
    std::optional<ActiveMeetingRecoveryResult> recovery;

    // What the launch wires together, all writing to `ports`.
    CallLog ports;
    bool withManagers = false;
    FakeMeetings meetings{ports};
    FakeDictation dictation{ports};
    std::shared_ptr<FakeOverlay> overlay = std::make_shared<FakeOverlay>(ports);
    FakeStatusPanel* statusPanel = nullptr;
    StatusPanelCallbacks panelCallbacks;
    HotkeyCoordinatorCallbacks hotkeyCallbacks;
    std::function<void()> cancelHandler;

    std::shared_ptr<AppDelegate> make(std::vector<std::string> arguments = {"quillmere"}) {
        return makeWith({}, std::move(arguments));
    }
    // As make(), with the test's own changes to the subsystems.
    std::shared_ptr<AppDelegate> makeWith(const std::function<void(AppDelegate::Subsystems&)>& adjust,
                                          std::vector<std::string> arguments = {"quillmere"}) {
        AppDelegate::Environment env;
        env.host = &host;
        env.defaults = &defaults;
        env.permissions = &permissions;
        env.alerts = &alerts;
        env.arguments = std::move(arguments);
        env.exit = [this](int status) { exitStatus = status; };
        env.launchNoticeDelay = 0;
        env.overlay = overlay;
        if (withManagers) {
            env.meetings = &meetings;
            env.dictation = &dictation;
        }
        AppDelegate::Subsystems s;
        s.queueFileImport = [this](const std::string& path) { calls.push_back("import " + path); };
        s.publishImportFailure = [this](const std::string& message) { calls.push_back("failure " + message); };
        s.startBackupRestoreFlow = [this](const std::string& path) { calls.push_back("restore " + path); };
        s.startBackgroundTasks = [this] { calls.push_back("background"); };
        s.startReadinessGracePeriod = [this] { calls.push_back("preparation"); };
        s.drainEnrichmentQueue = [this](const std::string& reason) { ports.push_back("drain " + reason); };
        s.recoverInterruptedSession = [this] { return recovery; };
        s.startCarbonHotKeyMonitor = [this] { ports.push_back("carbon"); };
        s.startGlobalHotKeyMonitorWhenAccessibilityGranted = [this] { ports.push_back("globalMonitor"); };
        s.makeHotkeyCoordinator = [this](HotkeyCoordinatorCallbacks callbacks) {
            hotkeyCallbacks = std::move(callbacks);
            return std::make_unique<FakeHotkeys>(ports);
        };
        s.makeMeetingAssistant = [this] { return std::make_unique<FakeAssistant>(ports); };
        s.makeStatusPanel = [this](StatusPanelCallbacks callbacks) {
            panelCallbacks = std::move(callbacks);
            auto panel = std::make_unique<FakeStatusPanel>(ports);
            statusPanel = panel.get();
            return panel;
        };
        s.cancelShortcutRegistry = {[this](std::function<void()> handler) {
                                        cancelHandler = std::move(handler);
                                        ports.push_back("registerCancel");
                                    },
                                    [this] {
                                        cancelHandler = nullptr;
                                        ports.push_back("unregisterCancel");
                                    },
                                    [] {}};
        if (adjust) adjust(s);
        auto delegate = std::make_shared<AppDelegate>(std::move(env), std::move(s));
        made.push_back(delegate);
        return delegate;
    }

    // The launch's sweep opens the database in the test's data folder on its own queue: let it
    // finish before the folder goes away.
    void TearDown() override {
        for (const auto& delegate : made) {
            if (delegate->maintenance()) delegate->maintenance()->waitForFileWork();
        }
    }
    std::vector<std::shared_ptr<AppDelegate>> made;
};

}  // namespace quillmere
