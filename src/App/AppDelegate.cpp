#include "App/AppDelegate.hpp"

#include "App/MaintenanceSweeps.hpp"
#include "App/TerminationController.hpp"
#include "App/ToolbarDuplicateItemGuard.hpp"
#include "App/UpdateCoordinator.hpp"
#include "App/WindowCoordinator.hpp"
#include "Core/MainQueue.hpp"
#include "Core/NotificationCenter.hpp"
#include "Platform/Preferences/PreferenceStore.hpp"
#include "Services/NavigationCoordinator.hpp"
#include "System/PermissionManager.hpp"
#include "System/Relaunch.hpp"
#include "Utilities/AppPaths.hpp"
#include "Utilities/DevLogger.hpp"
#include "Utilities/DiagnosticLogSink.hpp"
#include "Utilities/DiagnosticLogging.hpp"
#include "Utilities/PreferencesKey.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <stdexcept>

namespace quillmere {

namespace {

template <class R, class... A>
void stub(std::function<R(A...)>& operation, const char* subsystem) {
    if (operation) return;
    // Said once per subsystem and process: some of these run on every activation.
    operation = [subsystem, said = std::make_shared<std::atomic<bool>>(false)](A...) -> R {
        if (!said->exchange(true)) Log::app().notice(fmt::format("{}: not built yet", subsystem));
        if constexpr (!std::is_void_v<R>) return R{};
    };
}

bool hasArgument(const std::vector<std::string>& arguments, const char* flag) {
    return std::find(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end(), flag) != arguments.end();
}

void flushDiagnosticLog() {
    if (auto* sink = DiagnosticLogging::sink()) sink->flush(2.0);
}

}  // namespace

AppDelegate::Subsystems AppDelegate::Subsystems::withStubs() && {
    stub(performPendingRestoreSwap, "Staged backup restore");
    stub(startMemoryPressureMonitor, "Memory pressure monitor");
    stub(prewarmCrossProcessAuth, "Cross-process authentication");
    if (!runMcpServer) {
        runMcpServer = [] { throw std::runtime_error("the MCP server is not built yet"); };
    }
    stub(installNetworkLogRelay, "Network log relay");
    stub(startHangSentinel, "Main-thread hang sentinel");
    stub(restoreSystemVolumeAfterCrash, "System volume limiter");
    stub(recoverInterruptedSession, "Interrupted meeting recovery");
    stub(runSettingsMigrations, "Settings migrations");
    stub(loadStoresAndStartTelemetry, "Stores and telemetry");
    stub(startNetworkLogObservingInApp, "Network log relay");
    stub(runTestModeIfNeeded, "Test modes");
    stub(runSummaryWindowTest, "Summary-window test mode");
    stub(setupMCPObservers, "Agent request observers");
    if (!refreshRecoverableRecordings) {
        refreshRecoverableRecordings = [](std::function<void()> done) {
            Log::app().notice("Recoverable recordings refresh: not built yet");
            MainQueue::shared().post(std::move(done));
        };
    }
    stub(installStatusBarIconManager, "Status bar icon manager");
    stub(restoreWasApplied, "Staged backup restore");
    if (!reconcileAfterRestore) {
        reconcileAfterRestore = [](std::function<void()> done) {
            Log::app().notice("Post-restore reconciliation: not built yet");
            MainQueue::shared().post(std::move(done));
        };
    }
    stub(startLaunchServices, "Automatic recording, backups and retro enrolment");
    stub(revealInFileManager, "File manager reveal");
    stub(restoreLauncher.consumeRestoreResult, "Backup restore results");
    stub(restoreLauncher.deferredRestoreState, "Deferred backup restores");
    stub(restoreLauncher.cancelPendingRestore, "Deferred backup restores");
    stub(startReadinessGracePeriod, "Readiness service");
    stub(drainEnrichmentQueue, "Meeting enrichment queue");
    stub(modelsReady, "Models manager");
    stub(optionalWarmupFailures, "Models manager");
    stub(retryModelLoad, "Readiness service");
    stub(warmUpModels, "Models manager");
    stub(queueRecoveryImport, "Recoverable recordings");
    stub(migrateTransformProviderAwayFromNone, "AI provider settings");
    stub(migrateHotKeyBindings, "Hot-key store");
    stub(startCarbonHotKeyMonitor, "Hot-key monitor");
    stub(startGlobalHotKeyMonitorWhenAccessibilityGranted, "Global key monitor");
    if (!makeHotkeyCoordinator)
        makeHotkeyCoordinator = [](HotkeyCoordinatorCallbacks) { return notBuiltHotkeyCoordinator(); };
    if (!makeMeetingAssistant) makeMeetingAssistant = [] { return notBuiltMeetingAssistant(); };
    if (!makeStatusPanel) makeStatusPanel = [](StatusPanelCallbacks) { return notBuiltStatusPanel(); };
    stub(cancelShortcutRegistry.setCancelKeyDownHandler, "Hot-key registry");
    stub(cancelShortcutRegistry.removeCancelHandlers, "Hot-key registry");
    stub(cancelShortcutRegistry.updateBindings, "Global key monitor");
    stub(startBackgroundTasks, "Primary user, embedding backfill, centroids and search index");
    stub(startBackupRestoreFlow, "Backup restore flow");
    stub(queueFileImport, "File import queue");
    stub(publishImportFailure, "Meeting import failures");
    return std::move(*this);
}

AppDelegate::AppDelegate(Environment environment, Subsystems subsystems)
    : env_(std::move(environment)), subsystems_(std::move(subsystems).withStubs()) {
    if (!env_.permissions) env_.permissions = &PermissionManager::shared();
    if (!env_.overlay) env_.overlay = notBuiltOverlay();
}

AppDelegate::~AppDelegate() {
    // A sweep under way holds the sweeper alive on its own thread; the process must not exit
    // under it.
    if (maintenance_) maintenance_->shutdown();
}

TerminationController& AppDelegate::termination() {
    if (!termination_) {
        termination_ = std::make_shared<TerminationController>(TerminationController::Dependencies{
            env_.meetings, env_.dictation, env_.alerts, env_.replyToApplicationShouldTerminate, {}});
    }
    return *termination_;
}

void AppDelegate::applicationDidFinishLaunching() {
    QUILLMERE_DCHECK_ON_SEQUENCE(mainThread_);
    subsystems_.performPendingRestoreSwap();

    std::string diagnosticsOutput;
    const std::vector<std::string> arguments(env_.arguments.begin() + (env_.arguments.empty() ? 0 : 1),
                                             env_.arguments.end());
    if (const auto status = DiagnosticLogging::handleCommandLine(arguments, diagnosticsOutput)) {
        std::fwrite(diagnosticsOutput.data(), 1, diagnosticsOutput.size(), stdout);
        std::fflush(stdout);
        if (env_.exit) env_.exit(*status);
        return;
    }
    DiagnosticLogging::announceIfEnabled();

    subsystems_.startMemoryPressureMonitor();
    subsystems_.prewarmCrossProcessAuth();

    if (hasArgument(env_.arguments, "--mcp-server")) {
        runMcpServerMode();
        return;
    }

    subsystems_.startHangSentinel();
    installURLHandlerAndRunLaunchMigrations();
    subsystems_.loadStoresAndStartTelemetry();
    if (!env_.meetings || !env_.dictation) {
        Log::app().notice("Meeting recorder and dictation engine: not built yet");
    }
    setupRecordingStatusObserver();
    subsystems_.setupMCPObservers();
    subsystems_.refreshRecoverableRecordings([] {});
    subsystems_.startNetworkLogObservingInApp();
    subsystems_.installStatusBarIconManager();
    if (subsystems_.runTestModeIfNeeded()) return;
    subsystems_.startLaunchServices();
    if (!env_.sandboxActive && env_.updateInterface) {
        updateCoordinator_ =
            std::make_unique<UpdateCoordinator>(*env_.defaults, env_.currentVersion, env_.updateInterface, false);
    }
    installWindowCoordinatorAndLaunchAlerts();
    if (hasArgument(env_.arguments, "--test-summary-window") && windowCoordinator_) {
        subsystems_.runSummaryWindowTest(*windowCoordinator_);
        return;
    }
    installPreferencesObserversAndMenuCommands();
    installStatusPanelController();
    wireOverlayNavigationAndHotkeyMonitors();
    installCoordinatorsAndRecordingCallbacks();
    wireOverlayQuestionAndVoiceInput();
    finishLaunchWiring();
}

void AppDelegate::runMcpServerMode() {
    if (env_.host) env_.host->setActivationPolicy(ActivationPolicy::prohibited);
    subsystems_.installNetworkLogRelay();
    MainQueue::shared().post([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        try {
            self->subsystems_.runMcpServer();
        } catch (const std::exception& error) {
            const std::string line = std::string("[mcp] fatal: ") + error.what();
            Log::system().error(line);
            std::fprintf(stderr, "%s\n", line.c_str());
            std::fflush(stderr);
            flushDiagnosticLog();
            if (self->env_.exit) self->env_.exit(1);
            return;
        }
        Log::system().info("[mcp] server exiting cleanly (stdin closed)");
        flushDiagnosticLog();
        if (self->env_.exit) self->env_.exit(0);
    });
}

void AppDelegate::installURLHandlerAndRunLaunchMigrations() {
    // Links reach this process through the single-instance channel the shell installs.
    env_.defaults->registerDefaults({{PreferencesKey::Keys::limitSystemVolumeWhileRecording, true},
                                     {PreferencesKey::Keys::maxSystemVolumePercent, 10}});
    subsystems_.restoreSystemVolumeAfterCrash();
    pendingInterruptedRecoveryResult_ = subsystems_.recoverInterruptedSession();

    auto steps = MaintenanceSweeps::defaultSteps();
    // Preserved recordings that a recovery import is still reading are never swept.
    steps.recoveryImportInFlightMeetingIds = [weak = weak_from_this()]() -> std::set<std::string> {
        const auto self = weak.lock();
        if (!self || self->env_.meetings == nullptr) return {};
        return self->env_.meetings->recoveryImportInFlightMeetingIds();
    };
    maintenance_ = std::make_shared<MaintenanceSweeps>(std::move(steps));
    maintenance_->runMaintenanceSweeps();
    maintenance_->startMaintenanceSweepTimer();

    if (env_.host) {
        env_.host->setActivationPolicy(env_.defaults->boolForKey(PreferencesKey::Keys::hasCompletedOnboarding)
                                           ? ActivationPolicy::accessory
                                           : ActivationPolicy::regular);
    }
    subsystems_.runSettingsMigrations();
}

void AppDelegate::installWindowCoordinatorAndLaunchAlerts() {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    windowCoordinator_ = std::make_shared<WindowCoordinator>(
        WindowCoordinator::Collaborators{env_.host,
                                         env_.defaults,
                                         env_.permissions,
                                         &NavigationCoordinator::shared(),
                                         {},
                                         {},
                                         [] { return ToolbarDuplicateItemGuard::isEnabled(); },
                                         {},
                                         {env_.summaryPanels, env_.dictation, env_.meetings,
                                          subsystems_.makeOverlayViewModel, subsystems_.hydrateSummaryData,
                                          [defaults = env_.defaults] {
                                              return static_cast<double>(
                                                  PreferencesKey::overlayMaxHeightPercentageValue(*defaults));
                                          }}},
        [weak] {
            if (auto self = weak.lock()) self->onOnboardingComplete();
        },
        [weak] {
            auto self = weak.lock();
            if (self && self->statusPanelController_) self->statusPanelController_->hidePanel();
        });
    if (updateCoordinator_) {
        // Back to menu-bar mode when the updater's interaction ends and no window is open.
        updateCoordinator_->driverDelegate().onSessionFinished = [coordinator = std::weak_ptr(windowCoordinator_)] {
            if (auto c = coordinator.lock()) c->revertToAccessoryIfAllWindowsClosed();
        };
    }
    NavigationCoordinator::shared().openMeetingRecordings = [weak](const SpeakerScope& scope) {
        auto self = weak.lock();
        if (self && self->windowCoordinator_)
            self->windowCoordinator_->showMeetingRecordings(std::nullopt, false, scope);
    };
    launchAlerts_ = std::make_shared<LaunchAlerts>(LaunchAlerts::Dependencies{
        env_.alerts,
        [defaults = env_.defaults] { return defaults->boolForKey(PreferencesKey::Keys::hasCompletedOnboarding); },
        [weak] {
            auto self = weak.lock();
            return self && self->subsystems_.modelsReady();
        },
        [weak] {
            auto self = weak.lock();
            return self ? self->subsystems_.optionalWarmupFailures() : std::vector<std::string>{};
        },
        [weak] {
            if (auto self = weak.lock()) self->subsystems_.retryModelLoad();
        },
        [weak](const Uuid& meetingId) {
            auto self = weak.lock();
            return self && self->subsystems_.queueRecoveryImport(meetingId);
        },
        [weak](const std::optional<Uuid>& meeting) {
            if (auto self = weak.lock()) self->showMeetings(meeting);
        },
        [weak](const std::filesystem::path& folder) {
            if (auto self = weak.lock()) self->subsystems_.revealInFileManager(folder);
        },
        {}});
    if (pendingInterruptedRecoveryResult_) {
        // Cleared before the alert is queued, so a recovery is offered once; offered only after
        // the recoverable recordings were rescanned, so "Transcribe Now" finds its entry.
        auto recovery = std::move(*pendingInterruptedRecoveryResult_);
        pendingInterruptedRecoveryResult_.reset();
        MainQueue::shared().post([weak, recovery = std::move(recovery)] {
            auto self = weak.lock();
            if (!self) return;
            self->subsystems_.refreshRecoverableRecordings([weak, recovery] {
                if (auto delegate = weak.lock()) delegate->launchAlerts_->presentInterruptedRecordingAlert(recovery);
            });
        });
    }
    MainQueue::shared().post([weak] {
        auto self = weak.lock();
        if (!self) return;
        auto afterReconcile = [weak] {
            auto delegate = weak.lock();
            if (!delegate || !delegate->env_.defaults->boolForKey(PreferencesKey::Keys::hasCompletedOnboarding)) return;
            MainQueue::shared().postAfter(delegate->env_.launchNoticeDelay, [weak] {
                if (auto d = weak.lock()) d->presentBackupRestoreNoticesIfNeeded();
            });
        };
        if (self->subsystems_.restoreWasApplied()) {
            self->subsystems_.reconcileAfterRestore(afterReconcile);
        } else {
            afterReconcile();
        }
    });
}

void AppDelegate::presentBackupRestoreNoticesIfNeeded() {
    auto launcher = subsystems_.restoreLauncher;
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    if (!launcher.relaunchApp) {
        launcher.relaunchApp = [weak] {
            auto delegate = weak.lock();
            if (delegate && Relaunch::startReplacementProcess() && delegate->env_.terminate) delegate->env_.terminate();
        };
    }
    BackupRestoreNotices notices(
        {env_.alerts, launcher, [] { return AppPaths::dataDirectory(); }, env_.meetings, env_.dictation, {}, {}});
    notices.presentBackupRestoreNoticesIfNeeded();
}

void AppDelegate::openPreferences(std::optional<std::string> sectionRawValue) {
    if (!windowCoordinator_) return;
    if (sectionRawValue) {
        if (const auto section = settingsSectionFromRawValue(*sectionRawValue)) {
            NavigationCoordinator::shared().pendingSettingsSection = *section;
        }
    }
    windowCoordinator_->showPreferencesWindow();
}

void AppDelegate::installPreferencesObserversAndMenuCommands() {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    observers_.push_back(NotificationCenter::shared().addObserver(
        "com.quillmere.openPreferences", [weak](const Notification& notification) {
            std::optional<std::string> section;
            if (const auto* text = std::any_cast<std::string>(&notification.object)) section = *text;
            if (const auto* value = std::any_cast<SettingsSection>(&notification.object)) {
                section = std::string(rawValue(*value));
            }
            MainQueue::shared().post([weak, section] {
                if (auto self = weak.lock()) self->openPreferences(section);
            });
        }));
    if (env_.openSettingsEnvironment && !env_.openSettingsEnvironment->empty()) {
        const auto section = *env_.openSettingsEnvironment;
        MainQueue::shared().postAfter(env_.launchNoticeDelay, [weak, section] {
            if (auto self = weak.lock()) self->openPreferences(section);
        });
    }
    registerMenuCommandObservers();
}

void AppDelegate::setupHotKeys() {
    if (!hotkeyCoordinator_) return;
    hotkeyCoordinator_->setupGlobalHotkey();
    hotkeyCoordinator_->setupInstructionHotkey();
    hotkeyCoordinator_->setupMeetingAssistantHotkey();
    hotkeyCoordinator_->setupRefreshAssistantHotkey();
    hotkeyCoordinator_->setupMouseButtonMonitor();
    hotkeyCoordinator_->observeRecordingState();
    hotkeyCoordinator_->observeMeetingStateForFlagHotkey();
}

void AppDelegate::finishLaunchWiring() {
    setupHotKeys();
    windowCoordinator_->presentOnboardingIfNeeded();
    subsystems_.startBackgroundTasks();
}

void AppDelegate::onOnboardingComplete() {
    startBackgroundPreparation();
    subsystems_.startCarbonHotKeyMonitor();
    subsystems_.startGlobalHotKeyMonitorWhenAccessibilityGranted();
    setupHotKeys();
    if (env_.isDefaultLaunch) {
        MainQueue::shared().postAfter(0.5, [weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self) return;
            // A meeting started within the half second (automatic recording) keeps the hub away.
            const bool idle = !self->env_.meetings ||
                              std::holds_alternative<MeetingRecordingState::Idle>(self->env_.meetings->state().value);
            if (idle) self->env_.overlay->showMeetingHub("unspecified");
        });
    }
}

void AppDelegate::startBackgroundPreparation() {
    if (didStartBackgroundPreparation_) return;
    didStartBackgroundPreparation_ = true;
    subsystems_.startReadinessGracePeriod();
    Log::models().debug("Warming up ASR models\u2026");
    if (env_.dictation) {
        env_.dictation->requestModelWarmup(false);
    } else {
        subsystems_.warmUpModels();
    }
    subsystems_.drainEnrichmentQueue("launch");
    if (launchAlerts_) launchAlerts_->scheduleOptionalWarmupFailureAlert();
}

}  // namespace quillmere
