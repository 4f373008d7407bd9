#include "App/QuillmereEntryPoint.hpp"

#include "App/HeadlessApp.hpp"
#include "App/InstanceLock.hpp"
#include "App/LaunchArgumentGuard.hpp"
#include "App/LaunchDecision.hpp"
#include "App/QuillmereApp.hpp"
#include "App/SingleInstanceChannel.hpp"
#include "Core/WorkErrors.hpp"
#include "System/Relaunch.hpp"
#include "Utilities/AdHocKeychainGuard.hpp"
#include "Utilities/AppDefaults.hpp"
#include "Utilities/AppPaths.hpp"
#include "Utilities/AppResources.hpp"
#include "Utilities/BenchSandbox.hpp"
#include "Utilities/DevLogger.hpp"

#include <QApplication>
#include <QIcon>
#include <QPixmap>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {

namespace {

// The themed icon the desktop entry names, or the resource bundle's image when no theme has it
// (a build run from its own folder).
QIcon applicationIcon() {
    QIcon icon = QIcon::fromTheme(QStringLiteral("quillmere"));
    if (!icon.isNull()) return icon;
    QPixmap pixmap;
    if (const auto bytes = AppIconLoader::loadFromResourceBundle()) {
        pixmap.loadFromData(reinterpret_cast<const uchar*>(bytes->data()), static_cast<uint>(bytes->size()), "PNG");
    }
    return pixmap.isNull() ? QIcon() : QIcon(pixmap);
}

}  // namespace

int QuillmereEntryPoint::main(int argc, char** argv) {
    // Settled before the arguments are looked at, so even a usage error runs under the policy.
    (void)AdHocKeychainGuard::promptPolicyEnforced();
    BenchSandbox::logIfActive();
    AppDefaults::reportUnreadableFiles();

    std::vector<std::string> argvStrings(argv, argv + argc);
    const std::vector<std::string> arguments(argvStrings.begin() + (argvStrings.empty() ? 0 : 1), argvStrings.end());

    const auto decision = LaunchDecision::decide(arguments);
    if (!decision.startApplication) {
        std::fwrite(decision.output.data(), 1, decision.output.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
        return decision.exitStatus;
    }

    // Work posted to a queue has nobody to rethrow to; what escapes it belongs in the log
    // (and the diagnostic file), not only on a standard error nobody reads.
    setUncaughtWorkHandler([](std::string_view queue, std::exception_ptr error, const std::source_location& postedAt) {
        std::string what = "unknown exception";
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {}
        Log::app().error([&] {
            return "Uncaught error in work on " + std::string(queue) + " posted at " + describeLocation(postedAt) +
                   ": " + what;
        });
    });

    if (HeadlessApp::isHeadlessLaunch(argvStrings)) return HeadlessApp::run(argc, argv, argvStrings);

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quillmere"));
    QApplication::setOrganizationDomain(QStringLiteral("quillmere.app"));
    QApplication::setDesktopFileName(QStringLiteral("app.quillmere"));
    QApplication::setWindowIcon(applicationIcon());

    // A relaunch waits until the instance it replaces has gone.
    Relaunch::waitForPredecessorIfAsked();

    // One instance per data folder: a launch for a folder whose instance runs hands its links
    // and files (a plain launch's arguments) to that instance and ends.
    std::vector<std::string> items;
    if (LaunchArgumentGuard::isPlainLaunch(argvStrings)) items = SingleInstanceChannel::itemsFromArguments(arguments);
    std::unique_ptr<InstanceLock> instanceLock;
    std::string instanceSocket;
    std::optional<std::filesystem::path> dataFolder;
    try {
        dataFolder = AppPaths::dataDirectory();
    } catch (const std::exception& error) {
        // The database reports the folder itself when it cannot open there.
        Log::app().warning(std::string("Single-instance check skipped: ") + error.what());
    }
    if (dataFolder) {
        const auto paths = InstanceLock::pathsFor(*dataFolder);
        auto claim = SingleInstanceChannel::claimOrHandOver(paths, items);
        if (claim.handedOver) return 0;
        if (claim.lockUnavailable) {
            Log::app().warning("Single-instance check skipped: cannot open " + paths.lockFile.string());
        } else if (!claim.lock) {
            const std::string line = "quillmere: Quillmere is already running for " + dataFolder->string() +
                                     " but did not answer; not starting a second instance on the same data";
            Log::app().error(line);
            std::fprintf(stderr, "%s\n", line.c_str());
            return 1;
        } else {
            instanceLock = std::move(claim.lock);
            instanceSocket = paths.socket.string();
        }
    }

    QuillmereApp quillmere(argvStrings, std::move(items), std::move(instanceSocket));
    return QApplication::exec();
}

}  // namespace quillmere
