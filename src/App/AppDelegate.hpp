#pragma once

#include "App/AppServicePorts.hpp"
#include "App/BackupRestoreNotices.hpp"
#include "App/LaunchAlerts.hpp"
#include "App/MeetingDeepLink.hpp"
#include "App/OverlayPorts.hpp"
#include "App/RecordingShortcuts.hpp"
#include "App/WindowHost.hpp"
#include "Core/SequenceChecker.hpp"
#include "Core/Signal.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {

class AlertPresenter;
class MaintenanceSweeps;
class PermissionManager;
class PreferenceStore;
class SummaryPanelHost;
class TerminationController;
class UpdateCoordinator;
class UpdateInterface;
class WindowCoordinator;
struct UserActivity;

// Brings the application up in one fixed order, owns what the launch creates for the life of
// the process, and answers commands, links and opened files at run time. Main thread only (checked).
class AppDelegate : public std::enable_shared_from_this<AppDelegate> {
public:
    // The operations of subsystems this delegate drives. Each one that is not given logs that
    // its subsystem is not built yet (`withStubs`); tests replace them with recorders.
    struct Subsystems {
        std::function<void()> performPendingRestoreSwap;
        std::function<void()> startMemoryPressureMonitor;
        std::function<void()> prewarmCrossProcessAuth;
        // Runs the MCP server until its input ends; throws when it cannot be created.
        std::function<void()> runMcpServer;
        std::function<void()> installNetworkLogRelay;
        std::function<void()> startHangSentinel;
        std::function<void()> restoreSystemVolumeAfterCrash;
        // A recording a previous run left behind.
        std::function<std::optional<ActiveMeetingRecoveryResult>()> recoverInterruptedSession;
        std::function<void()> runSettingsMigrations;
        std::function<void()> loadStoresAndStartTelemetry;
        // Takes in the network-log entries the MCP process spooled, then watches for more.
        std::function<void()> startNetworkLogObservingInApp;
        std::function<bool()> runTestModeIfNeeded;
        // The summary-window test mode, over the window coordinator.
        std::function<void(WindowCoordinator&)> runSummaryWindowTest;
        // The meeting recorder's observers of agents' requests, and its rescan of recoverable
        // recordings (asynchronous: `done` runs on the main queue).
        std::function<void()> setupMCPObservers;
        std::function<void(std::function<void()> done)> refreshRecoverableRecordings;
        // The status item's icon manager over the two managers.
        std::function<void()> installStatusBarIconManager;
        // A restore applied by this launch, and the reconciliation of derived data after it
        // (asynchronous).
        std::function<bool()> restoreWasApplied;
        std::function<void(std::function<void()> done)> reconcileAfterRestore;
        std::function<void()> startLaunchServices;
        std::function<void(const std::filesystem::path& folder)> revealInFileManager;
        // The restore launcher of the backup subsystem; relaunching defaults to starting this
        // executable again once the process has ended.
        RestoreLauncherPort restoreLauncher;
        // Background preparation: the readiness grace period and the enrichment queue's drain
        // (reason "launch", detached).
        std::function<void()> startReadinessGracePeriod;
        std::function<void(const std::string& reason)> drainEnrichmentQueue;
        // The models manager: ready, and the optional components that failed to load.
        std::function<bool()> modelsReady;
        std::function<std::vector<std::string>()> optionalWarmupFailures;
        std::function<void()> retryModelLoad;
        // The models manager's warm-up, started in the background when there is no dictation
        // manager to ask for it.
        std::function<void()> warmUpModels;
        // Queues the recovery import of the recoverable recording of a meeting; false when
        // the recorder lists none for it.
        std::function<bool(const Uuid& meetingId)> queueRecoveryImport;
        // Hot keys: one-time migrations, the two monitors, and the coordinator.
        std::function<void()> migrateTransformProviderAwayFromNone;
        std::function<void()> migrateHotKeyBindings;
        std::function<void()> startCarbonHotKeyMonitor;
        std::function<void()> startGlobalHotKeyMonitorWhenAccessibilityGranted;
        std::function<std::unique_ptr<HotkeyCoordinatorPort>(HotkeyCoordinatorCallbacks)> makeHotkeyCoordinator;
        CancelShortcutRegistry cancelShortcutRegistry;
        std::function<std::unique_ptr<MeetingAssistantPort>()> makeMeetingAssistant;
        // The menu-bar status panel under the status item.
        std::function<std::unique_ptr<StatusPanelPort>(StatusPanelCallbacks)> makeStatusPanel;
        std::function<void()> startBackgroundTasks;
        // The overlay view model and the summary data's re-reading from the database.
        std::function<std::shared_ptr<UnifiedOverlayViewModel>()> makeOverlayViewModel;
        std::function<MeetingSummaryData(const MeetingSummaryData&)> hydrateSummaryData;
        std::function<void(const std::string& path)> startBackupRestoreFlow;
        // Stores one authenticated import request for a media file.
        std::function<void(const std::string& path)> queueFileImport;
        // Publishes the recorder's last import failure: a new identifier, file name "Open With",
        // this message, no retry.
        std::function<void(const std::string& message)> publishImportFailure;

        // Fills every empty operation with one that logs that its subsystem is not built yet.
        Subsystems withStubs() &&;
    };

    struct Environment {
        WindowHost* host = nullptr;
        AlertPresenter* alerts = nullptr;
        PreferenceStore* defaults = nullptr;
        PermissionManager* permissions = nullptr;
        std::vector<std::string> arguments;  // program path first
        bool isDefaultLaunch = true;
        // QUILLMERE_OPEN_SETTINGS as read at launch.
        std::optional<std::string> openSettingsEnvironment;
        // Ends the process with a status (after a diagnostics switch or the MCP server).
        std::function<void(int)> exit;
        // Asks the application to end, as the Quit command does.
        std::function<void()> terminate;
        // Lets a termination that was answered "later" go ahead.
        std::function<void(bool)> replyToApplicationShouldTerminate;
        // Seconds to wait before the delayed launch steps (2 s in the application).
        double launchNoticeDelay = 2.0;
        // Where update checks report, and this build's version; no update coordinator without
        // an interface.
        UpdateInterface* updateInterface = nullptr;
        std::string currentVersion = "0";
        // A test sandbox data directory is active (no updater then).
        bool sandboxActive = false;
        // The managers of meetings and dictation, once those subsystems exist.
        MeetingRecorderPort* meetings = nullptr;
        DictationPort* dictation = nullptr;
        // The overlay window; a stand-in that has no panel when none is given.
        std::shared_ptr<OverlayPort> overlay;
        // Builds the meeting summary panel; no panel is shown without one.
        SummaryPanelHost* summaryPanels = nullptr;
    };

    AppDelegate(Environment environment, Subsystems subsystems);
    ~AppDelegate();

    void applicationDidFinishLaunching();

    // Commands (menu, status item, links).
    void registerMenuCommandObservers();
    void toggleRecording();
    void toggleMeetingRecording();
    void toggleStatusPanel();
    void applicationDidResignActive();

    // Links and opened files.
    void openItems(const std::vector<std::string>& urls);
    void handleGetURL(const std::string& text);
    void handleOpenMeetingURL(const Uuid& meetingId);
    void handleOpenSettingsURL(const std::string& section);
    bool continueUserActivity(const UserActivity& activity);

    WindowCoordinator* windowCoordinator() const { return windowCoordinator_.get(); }
    UpdateCoordinator* updateCoordinator() const { return updateCoordinator_.get(); }
    MaintenanceSweeps* maintenance() const { return maintenance_.get(); }
    TerminationController& termination();
    bool didStartBackgroundPreparation() const { return didStartBackgroundPreparation_; }
    bool isCancelShortcutRegistered() const { return cancelShortcut_ && cancelShortcut_->isCancelShortcutRegistered(); }
    StatusPanelPort* statusPanelController() const { return statusPanelController_.get(); }
    MeetingAssistantPort* meetingAssistantCoordinator() const { return meetingAssistantCoordinator_.get(); }
    HotkeyCoordinatorPort* hotkeyCoordinator() const { return hotkeyCoordinator_.get(); }

private:
    void runMcpServerMode();
    void installURLHandlerAndRunLaunchMigrations();
    void installWindowCoordinatorAndLaunchAlerts();
    void installPreferencesObserversAndMenuCommands();
    void presentBackupRestoreNoticesIfNeeded();
    // Launch wiring of the status panel, overlay, managers and coordinators.
    void installStatusPanelController();
    void wireOverlayNavigationAndHotkeyMonitors();
    void installCoordinatorsAndRecordingCallbacks();
    void wireOverlayQuestionAndVoiceInput();
    void finishLaunchWiring();
    void onOnboardingComplete();
    void startBackgroundPreparation();
    void setupHotKeys();
    void setupRecordingStatusObserver();
    void dismissOverlay();
    OverlayRouting::Context routingContext();
    bool meetingsWindowInFront() const;
    MeetingRecorderPort& requireMeetings() const;
    DictationPort& requireDictation() const;
    void openPreferences(std::optional<std::string> sectionRawValue);
    void showMeetings(std::optional<Uuid> meeting = std::nullopt, bool focusingSearch = false);
    void handleOpenMediaFiles(const std::vector<ParsedUrl>& files);

    Environment env_;
    Subsystems subsystems_;
    std::shared_ptr<MaintenanceSweeps> maintenance_;
    std::shared_ptr<WindowCoordinator> windowCoordinator_;
    std::unique_ptr<UpdateCoordinator> updateCoordinator_;
    std::shared_ptr<TerminationController> termination_;
    std::optional<ActiveMeetingRecoveryResult> pendingInterruptedRecoveryResult_;
    std::shared_ptr<LaunchAlerts> launchAlerts_;
    std::vector<SignalConnection> observers_;
    bool didStartBackgroundPreparation_ = false;
    std::unique_ptr<StatusPanelPort> statusPanelController_;
    std::unique_ptr<HotkeyCoordinatorPort> hotkeyCoordinator_;
    std::unique_ptr<MeetingAssistantPort> meetingAssistantCoordinator_;
    std::unique_ptr<CancelShortcutRegistration> cancelShortcut_;
    SignalConnection recordingStateSubscriber_;
    SequenceChecker mainThread_{MainQueue::shared()};
};

}  // namespace quillmere
