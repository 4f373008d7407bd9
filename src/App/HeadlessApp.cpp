#include "App/HeadlessApp.hpp"

#include "App/AppDelegate.hpp"
#include "App/LaunchArgumentGuard.hpp"
#include "App/QtMainDispatcher.hpp"
#include "Database/DatabaseManager.hpp"
#include "MCP/NetworkLogRelay.hpp"
#include "System/AlertPresenter.hpp"
#include "Utilities/AppDefaults.hpp"
#include "Utilities/DevLogger.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>

#include <algorithm>
#include <cstdio>

namespace quillmere {

namespace {

// Nobody is there to click: the alert's text goes to standard error and its default button
// is taken.
class StandardErrorAlerts final : public AlertPresenter {
public:
    int present(const AlertRequest& request) override {
        std::fprintf(stderr, "quillmere: %s\n%s\n", request.messageText.c_str(), request.informativeText.c_str());
        std::fflush(stderr);
        return request.buttons.empty() ? -1 : 0;
    }
};

bool isTestModeSelector(const std::string& argument) {
    return argument.rfind("--test-", 0) == 0 && argument != "--test-summary-window";
}

}  // namespace

bool HeadlessApp::isHeadlessLaunch(const std::vector<std::string>& argv) {
    return std::any_of(argv.begin() + (argv.empty() ? 0 : 1), argv.end(), [](const std::string& argument) {
        return argument == "--mcp-server" || argument == "--enable-diagnostics" ||
               argument == "--disable-diagnostics" ||
               (isTestModeSelector(argument) && LaunchArgumentGuard::knownFlags().contains(argument));
    });
}

int HeadlessApp::run(int& argc, char** argv, const std::vector<std::string>& arguments) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Quillmere"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("quillmere.app"));
    QtMainDispatcher::install();

    // A database that cannot be opened is reported on standard error, never in an alert.
    auto database = DatabaseManager::Environment::processDefault();
    database.isPlainLaunch = [](const std::vector<std::string>&) { return false; };
    DatabaseManager::configure(std::move(database));
    LaunchArgumentGuard::installInEncoderSelection();

    StandardErrorAlerts alerts;
    AppDelegate::Environment env;
    env.alerts = &alerts;
    env.defaults = &AppDefaults::standard();
    env.arguments = arguments;
    env.isDefaultLaunch = false;
    env.exit = [](int status) {
        QMetaObject::invokeMethod(
            qApp, [status] { QCoreApplication::exit(status); }, Qt::QueuedConnection);
    };
    // Nothing asks a headless mode to quit but its own end or a signal's default action.
    env.terminate = [] { QCoreApplication::exit(0); };

    AppDelegate::Subsystems subsystems;
    subsystems.installNetworkLogRelay = [] { NetworkLogRelay::install(); };
    subsystems.runTestModeIfNeeded = [exit = env.exit] {
        // Until the test modes exist, a selected one ends the run with a failure rather than
        // carrying on as an application nobody can see.
        Log::app().notice("Test modes: not built yet");
        std::fputs("quillmere: test modes are not built yet\n", stderr);
        std::fflush(stderr);
        exit(1);
        return true;
    };
    auto delegate = std::make_shared<AppDelegate>(std::move(env), std::move(subsystems));
    QTimer::singleShot(0, &app, [delegate] { delegate->applicationDidFinishLaunching(); });
    return QCoreApplication::exec();
}

}  // namespace quillmere
