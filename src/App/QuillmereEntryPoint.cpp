#include "App/QuillmereEntryPoint.hpp"

#include "App/LaunchArgumentGuard.hpp"
#include "App/LaunchDecision.hpp"
#include "App/QuillmereApp.hpp"
#include "App/SingleInstanceChannel.hpp"
#include "Core/WorkErrors.hpp"
#include "System/Relaunch.hpp"
#include "Utilities/AdHocKeychainGuard.hpp"
#include "Utilities/AppDefaults.hpp"
#include "Utilities/BenchSandbox.hpp"
#include "Utilities/DevLogger.hpp"

#include <QApplication>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

namespace quillmere {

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
    setUncaughtWorkHandler([](std::string_view queue, std::exception_ptr error) {
        std::string what = "unknown exception";
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {}
        Log::app().error([&] { return "Uncaught error in work on " + std::string(queue) + ": " + what; });
    });

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quillmere"));
    QApplication::setOrganizationDomain(QStringLiteral("quillmere.app"));
    QApplication::setDesktopFileName(QStringLiteral("app.quillmere"));

    // A relaunch waits until the instance it replaces has gone.
    Relaunch::waitForPredecessorIfAsked();

    // A plain launch joins the running application; flagged launches (the MCP server, test
    // modes, a sandbox) always run as their own process.
    std::string instanceSocket;
    std::vector<std::string> items;
    if (LaunchArgumentGuard::isPlainLaunch(argvStrings)) {
        items = SingleInstanceChannel::itemsFromArguments(arguments);
        if (const auto socket = SingleInstanceChannel::defaultSocketPath()) {
            if (SingleInstanceChannel::forwardToRunningInstance(*socket, items)) return 0;
            instanceSocket = *socket;
        }
    }

    QuillmereApp quillmere(argvStrings, std::move(items), std::move(instanceSocket));
    return QApplication::exec();
}

}  // namespace quillmere
