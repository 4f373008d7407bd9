#include "App/QuillmereApp.hpp"

#include "App/AppDelegate.hpp"
#include "App/AppReadinessService.hpp"
#include "App/ApplicationShell.hpp"
#include "App/LaunchArgumentGuard.hpp"
#include "App/MaintenanceSweeps.hpp"
#include "App/MouseBackButtonFilter.hpp"
#include "App/QtSummaryPanel.hpp"
#include "App/QtWindowHost.hpp"
#include "App/SessionEndSignals.hpp"
#include "App/SingleInstanceChannel.hpp"
#include "App/TerminationController.hpp"
#include "App/TrayStatusItem.hpp"
#include "App/UpdateCoordinator.hpp"
#include "Audio/PostStop/PostStopDiarizationPort.hpp"
#include "Audio/SystemVolumeController.hpp"
#include "Core/MainQueue.hpp"
#include "Core/Task.hpp"
#include "Database/DatabaseManager.hpp"
#include "MCP/NetworkLogRelay.hpp"
#include "Platform/Bus/FileManager.hpp"
#include "Platform/Preferences/PreferenceStore.hpp"
#include "Services/CrashReporter.hpp"
#include "Services/MainThreadHangSentinel.hpp"
#include "Services/MemoryPressureMonitor.hpp"
#include "Services/TelemetryService.hpp"
#include "System/PermissionManager.hpp"
#include "Transcription/ModelsManager.hpp"
#include "Transcription/ModelsManagerAudioPort.hpp"
#include "Utilities/AppDefaults.hpp"
#include "Utilities/BenchSandbox.hpp"
#include "Utilities/DevLogger.hpp"
#include "Utilities/DeviceIdentifier.hpp"
#include "Utilities/DiagnosticLogSink.hpp"
#include "Utilities/DiagnosticLogging.hpp"
#include "Utilities/PreferencesKey.hpp"
#include "Views/Shared/OverlayFontManager.hpp"
#include "Views/Shared/QtAlertPresenter.hpp"

#include <QApplication>
#include <QDesktopServices>
#include <QMetaObject>
#include <QObject>
#include <QTimer>
#include <QUrl>

#include <cstdlib>
#include <filesystem>

namespace quillmere {

struct QuillmereApp::Impl {
    // Context of every connection to the application object: destroying it with Impl cuts them,
    // so a signal emitted while Qt tears the application down never reaches freed state.
    QObject connections;
    std::unique_ptr<ApplicationShell> shell;
    QtWindowHost host;
    QtSummaryPanelHost summaryPanels;
    std::shared_ptr<QtAlertPresenter> alerts = std::make_shared<QtAlertPresenter>();
    std::unique_ptr<AlertUpdateInterface> updates;
    std::shared_ptr<AppDelegate> delegate;
    SingleInstanceChannel instance;
    std::unique_ptr<SessionEndSignals> sessionEnd;
    bool terminating = false;
    bool launched = false;
    std::vector<std::string> itemsBeforeLaunch;
};

namespace {

// "Show in Files": the desktop's file manager shows the item selected in its folder; without
// one on the bus, the folder itself is opened.
void revealInFiles(const std::filesystem::path& path) {
    if (bus::showItemsInFileManager({bus::fileUri(path.string())})) return;
    const auto folder = std::filesystem::is_directory(path) ? path : path.parent_path();
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folder.string())));
}

// Links of the application's own scheme go to the link handler; everything else is opened.
void deliver(AppDelegate& delegate, const std::vector<std::string>& items) {
    std::vector<std::string> files;
    for (const auto& item : items) {
        if (const auto url = ParsedUrl::parse(item); url && !url->isFileUrl()) {
            delegate.handleGetURL(item);
        } else {
            files.push_back(item);
        }
    }
    if (!files.empty()) delegate.openItems(files);
}

// The database's open-failure alert, shown on the main thread whichever thread first opened it.
class QtDatabaseFailureAlert : public DatabaseFailureAlert {
public:
    explicit QtDatabaseFailureAlert(std::shared_ptr<AlertPresenter> alerts) : alerts_(std::move(alerts)) {}

    bool runCriticalAlert(const std::string& title, const std::string& message) override {
        AlertRequest request{title, message, AlertRequest::Style::critical, {"Quit", "Reveal Data Folder"}};
        return MainQueue::shared().sync([&] { return alerts_->present(request); }) == 1;
    }
    void revealInFileViewer(const std::filesystem::path& folder) override {
        MainQueue::shared().sync([&] { revealInFiles(folder); });
    }

private:
    std::shared_ptr<AlertPresenter> alerts_;
};

void configureDatabase(std::shared_ptr<AlertPresenter> alerts) {
    auto env = DatabaseManager::Environment::processDefault();
    env.isPlainLaunch = [](const std::vector<std::string>& argv) { return LaunchArgumentGuard::isPlainLaunch(argv); };
    env.alert = std::make_shared<QtDatabaseFailureAlert>(std::move(alerts));
    DatabaseManager::configure(std::move(env));
}

AppDelegate::Subsystems launchSubsystems() {
    AppDelegate::Subsystems s;
    s.runSettingsMigrations = [] {
        Log::app().notice("Prompt defaults migration: not built yet");
        PreferencesKey::migrateCalendarAIToggle();
        PreferencesKey::migrateAutoRecordingModeIfNeeded();
        PreferencesKey::foldAutoRecordingAskBehaviorsIfNeeded();
        PreferencesKey::convergeAutoRecordingCalendarAllowlistIfNeeded();
        PreferencesKey::migrateMeetingTitlePatternsToSites();
        PreferencesKey::dropUndetectableAppRowsIfNeeded();
        PreferencesKey::retireDiscoveredAppRowsIfNeeded();
    };
    s.startHangSentinel = [] { MainThreadHangSentinel::shared().start(); };
    s.restoreSystemVolumeAfterCrash = [] { SystemVolumeController().restoreAfterCrashIfNeeded(); };
    s.startMemoryPressureMonitor = [] { MemoryPressureMonitor::shared().start(); };
    s.startReadinessGracePeriod = [] { AppReadinessService::shared().startGracePeriod(); };
    s.retryModelLoad = [] { AppReadinessService::shared().retryModelLoad(); };
    s.modelsReady = [] {
        return ModelsManager::shared().progress().phase.get().kind() == ModelsLoadPhase::Kind::ready;
    };
    s.optionalWarmupFailures = [] { return ModelsManager::shared().progress().optionalWarmupFailures.get(); };
    // What the dictation manager's warm-up request runs, until that manager exists.
    s.warmUpModels = [] {
        Task<void>::run([] {
            try {
                ModelsManager::shared().warmup();
            } catch (const std::exception& error) {
                Log::models().warning(std::string("Model warm-up failed: ") + error.what(), true);
            }
        });
    };
    s.revealInFileManager = [](const std::filesystem::path& folder) { revealInFiles(folder); };
    s.installNetworkLogRelay = [] { NetworkLogRelay::install(); };
    s.startNetworkLogObservingInApp = [] { NetworkLogRelay::startObservingInApp(); };
    s.recoverInterruptedSession = []() -> std::optional<ActiveMeetingRecoveryResult> {
        // Recovery is the launch's first reader of the database. Open it here, on the main
        // thread and before the maintenance sweep's queue can reach it, so a failure to open
        // shows its alert from the main thread and ends the launch before anything depends on it.
        (void)DatabaseManager::shared();
        Log::app().notice("Interrupted meeting recovery: not built yet");
        return std::nullopt;
    };
    s.loadStoresAndStartTelemetry = [] {
        Log::app().notice("Dictation profiles, meeting templates, speaker profiles and context sources: not built yet");
        TelemetryService::migrateConsentStateIfNeeded();
        TelemetryService::migrateLegacyProviderSuppressionIfNeeded();
        CrashHandlers::install();
        // Computed once now so later readers find them ready.
        (void)DeviceIdentifier::analyticsId();
        (void)BuildChannels::current();
        TelemetryService::shared().signal("app.launched");
        CrashReporter::shared().start();
    };
    s.makeHotkeyCoordinator = [](HotkeyCoordinatorCallbacks) -> std::unique_ptr<HotkeyCoordinatorPort> {
        // Until the hot-key subsystem exists only its mouse-button monitor is real.
        class MouseButtonsOnly final : public HotkeyCoordinatorPort {
        public:
            void setupGlobalHotkey() override { Log::app().notice("Hot keys: not built yet"); }
            void setupInstructionHotkey() override {}
            void setupMeetingAssistantHotkey() override {}
            void setupRefreshAssistantHotkey() override {}
            void setupMouseButtonMonitor() override { MouseBackButtonFilter::install(); }
            void observeRecordingState() override {}
            void observeMeetingStateForFlagHotkey() override {}
        };
        return std::make_unique<MouseButtonsOnly>();
    };
    return s;
}

}  // namespace

QuillmereApp::QuillmereApp(std::vector<std::string> arguments, std::vector<std::string> items,
                           std::string instanceSocket)
    : impl_(std::make_unique<Impl>()) {
    auto* impl = impl_.get();
    impl->shell = std::make_unique<ApplicationShell>([this] { requestQuit(); });
    // Logout and shutdown ask the way Quit does, instead of killing a running meeting. Flagged
    // launches (the MCP server, test modes) keep the signal's default: they own no meeting, and
    // a server busy on its input must still end when told to.
    if (LaunchArgumentGuard::isPlainLaunch(arguments)) {
        impl->sessionEnd = std::make_unique<SessionEndSignals>([this] { requestQuit(); });
    }
    PermissionManager::configureShared({nullptr, nullptr, impl->alerts});
    configureDatabase(impl->alerts);
    // The audio side below the models manager reaches it, and the post-stop diarization above
    // it, through their ports.
    installModelsManagerPort();
    installDualDiarizationPort();
    LaunchArgumentGuard::installInEncoderSelection();
    OverlayFontManager::installShared(std::make_unique<OverlayFontManager>(AppDefaults::standard()));

    AppDelegate::Environment env;
    env.host = &impl->host;
    env.summaryPanels = &impl->summaryPanels;
    env.alerts = impl->alerts.get();
    env.defaults = &AppDefaults::standard();
    env.arguments = std::move(arguments);
    env.isDefaultLaunch = items.empty();
    impl->updates = std::make_unique<AlertUpdateInterface>(impl->alerts.get(), [](const std::string& url) {
        QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
    });
    env.updateInterface = impl->updates.get();
    env.currentVersion = QUILLMERE_VERSION;
    env.sandboxActive = BenchSandbox::resolution().has_value();
    if (const char* section = std::getenv("QUILLMERE_OPEN_SETTINGS")) env.openSettingsEnvironment = section;
    // The loop may not run yet: end through it so that queued work is not cut short.
    env.exit = [](int status) {
        QMetaObject::invokeMethod(
            qApp, [status] { QCoreApplication::exit(status); }, Qt::QueuedConnection);
    };
    env.terminate = [this] { requestQuit(); };
    env.replyToApplicationShouldTerminate = [impl](bool ok) {
        if (ok) {
            impl->terminating = true;
            ApplicationShell::endApplication();
        }
    };
    impl->delegate = std::make_shared<AppDelegate>(std::move(env), launchSubsystems());

    impl->shell->statusItem().setOnActivated([impl] { impl->delegate->toggleStatusPanel(); });
    QObject::connect(qApp, &QGuiApplication::applicationStateChanged, &impl->connections,
                     [impl](Qt::ApplicationState state) {
                         if (state == Qt::ApplicationInactive) impl->delegate->applicationDidResignActive();
                     });

    QObject::connect(qApp, &QCoreApplication::aboutToQuit, &impl->connections, [impl] {
        TerminationController::ShutdownSteps steps;
        steps.stopCarbonHotKeyMonitor = [] { Log::app().debug("Hot keys: not built yet"); };
        steps.stopMaintenanceTimer = [impl] {
            if (auto* maintenance = impl->delegate->maintenance()) maintenance->stopMaintenanceSweepTimer();
        };
        steps.invalidateBackupService = [] { Log::app().debug("Backup service: not built yet"); };
        steps.defaults = &AppDefaults::standard();
        steps.flushDiagnosticLog = [](double limit) {
            if (auto* sink = DiagnosticLogging::sink()) sink->flush(limit);
        };
        impl->delegate->termination().applicationWillTerminate(steps);
    });

    // Listening starts now, so a launch moments after this one finds the socket; what it hands
    // over waits for the end of the launch.
    if (!instanceSocket.empty()) {
        impl->instance.listen(instanceSocket, [impl](const std::vector<std::string>& urls) {
            if (!impl->launched) {
                impl->itemsBeforeLaunch.insert(impl->itemsBeforeLaunch.end(), urls.begin(), urls.end());
                return;
            }
            deliver(*impl->delegate, urls);
        });
    }
    QTimer::singleShot(0, &impl->connections, [impl, items = std::move(items)]() mutable {
        impl->delegate->applicationDidFinishLaunching();
        impl->launched = true;
        items.insert(items.end(), impl->itemsBeforeLaunch.begin(), impl->itemsBeforeLaunch.end());
        impl->itemsBeforeLaunch.clear();
        if (!items.empty()) deliver(*impl->delegate, items);
    });
}

QuillmereApp::~QuillmereApp() = default;

void QuillmereApp::requestQuit() {
    if (impl_->terminating) return;
    switch (impl_->delegate->termination().applicationShouldTerminate()) {
    case TerminationController::TerminateReply::terminateNow:
        impl_->terminating = true;
        ApplicationShell::endApplication();
        break;
    case TerminationController::TerminateReply::terminateLater:
    case TerminationController::TerminateReply::terminateCancel:
        break;
    }
}

}  // namespace quillmere
