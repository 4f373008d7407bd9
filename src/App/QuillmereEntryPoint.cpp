#include "App/QuillmereEntryPoint.hpp"

#include "App/ApplicationShell.hpp"
#include "App/LaunchDecision.hpp"
#include "Utilities/AdHocKeychainGuard.hpp"
#include "Utilities/BenchSandbox.hpp"

#include <QApplication>

#include <cstdio>
#include <string>
#include <vector>

namespace quillmere {

int QuillmereEntryPoint::main(int argc, char** argv) {
    // Settled before the arguments are looked at, so even a usage error runs under the policy.
    (void)AdHocKeychainGuard::promptPolicyEnforced();
    BenchSandbox::logIfActive();

    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);

    const auto decision = LaunchDecision::decide(arguments);
    if (!decision.startApplication) {
        std::fwrite(decision.output.data(), 1, decision.output.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
        return decision.exitStatus;
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quillmere"));
    QApplication::setOrganizationDomain(QStringLiteral("quillmere.app"));
    QApplication::setDesktopFileName(QStringLiteral("app.quillmere"));
    ApplicationShell shell;
    return QApplication::exec();
}

}  // namespace quillmere
