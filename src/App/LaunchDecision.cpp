#include "App/LaunchDecision.hpp"

#include "App/LaunchArgumentGuard.hpp"

#include <algorithm>

namespace quillmere {

LaunchDecision LaunchDecision::decide(const std::vector<std::string>& arguments) {
    LaunchDecision decision;
    const bool helpRequested = std::any_of(arguments.begin(), arguments.end(),
                                           [](const std::string& a) { return a == "--help" || a == "-h"; });
    if (helpRequested) {
        // Help wins over anything else on the line, mistyped flags included.
        decision.exitStatus = 0;
        decision.output = LaunchArgumentGuard::usageMessage();
        return decision;
    }
    auto unrecognized = LaunchArgumentGuard::unrecognizedFlags(arguments);
    if (unrecognized.empty()) {
        decision.startApplication = true;
        return decision;
    }
    decision.exitStatus = kUsageErrorStatus;
    decision.output = LaunchArgumentGuard::usageMessage(unrecognized);
    return decision;
}

}  // namespace quillmere
