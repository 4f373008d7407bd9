#include "App/LaunchArgumentGuard.hpp"

#include "Audio/Streaming/Accelerate/AsrEncoderSelection.hpp"

#include <utility>

namespace quillmere::LaunchArgumentGuard {

const std::unordered_set<std::string_view>& knownFlags() {
    // Function-local static: initialised exactly once even under concurrent first use.
    static const std::unordered_set<std::string_view> flags(kKnownFlagList.begin(), kKnownFlagList.end());
    return flags;
}

bool isPlainLaunch(const std::vector<std::string>& argv) {
    const auto& flags = knownFlags();
    for (std::size_t i = 1; i < argv.size(); ++i) {
        if (flags.contains(argv[i])) return false;
    }
    return true;
}

std::vector<std::string> unrecognizedFlags(const std::vector<std::string>& arguments) {
    const auto& flags = knownFlags();
    std::vector<std::string> result;
    for (const auto& argument : arguments) {
        if (argument.starts_with("--") && !flags.contains(argument)) result.push_back(argument);
    }
    return result;
}

std::string usageMessage(const std::vector<std::string>& unrecognized) {
    std::string text;
    if (!unrecognized.empty()) {
        text += "Unrecognized flag(s): ";
        for (std::size_t i = 0; i < unrecognized.size(); ++i) {
            if (i > 0) text += ", ";
            text += unrecognized[i];
        }
        text += "\n\n";
    }
    text += "Quillmere \u2014 usage:\n"
            "  quillmere                     Launch the app normally\n"
            "  quillmere --mcp-server         Run as an MCP server (headless)\n"
            "  quillmere --help | -h          Show this message\n"
            "\n"
            "Recognized test-mode / diagnostic flags (see docs/test-mode.md and "
            "TestModeRunner.runIfNeeded()):";
    // The list is kept sorted in the source; printing it in that order is the byte order.
    for (const auto flag : kKnownFlagList) {
        text += "\n  ";
        text += flag;
    }
    return text;
}

void installInEncoderSelection() {
    auto environment = AsrEncoderSelection::Environment::processDefault();
    environment.isPlainLaunch = isPlainLaunch;
    AsrEncoderSelection::configure(std::move(environment));
}

}  // namespace quillmere::LaunchArgumentGuard
