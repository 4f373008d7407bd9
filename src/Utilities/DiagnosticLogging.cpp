#include "Utilities/DiagnosticLogging.hpp"

#include "Core/LogSink.hpp"
#include "Platform/Preferences/PreferenceStore.hpp"
#include "Utilities/AppDefaults.hpp"
#include "Utilities/AppPaths.hpp"
#include "Utilities/BenchSandbox.hpp"
#include "Utilities/DevLogger.hpp"
#include "Utilities/DiagnosticLogSink.hpp"
#include "Utilities/PreferenceKeys.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace quillmere::DiagnosticLogging {

bool decide(bool settingEnabled, const char* environmentValue) {
    if (settingEnabled) return true;
    return environmentValue != nullptr && std::string_view(environmentValue) == "1";
}

bool isEnabled() {
    // Reading the setting must not log: the logger asks this switch before its first line.
    static const bool value = decide(AppDefaults::standard().boolForKey(PreferencesKey::Keys::diagnosticLogging),
                                     std::getenv("QUILLMERE_DIAG"));
    return value;
}

DiagnosticLogSink* sink() {
    // Never destroyed: log calls from other static destructors may still reach it.
    static DiagnosticLogSink* const shared = isEnabled() ? new DiagnosticLogSink() : nullptr;
    attachToLogSink();
    return shared;
}

void attachToLogSink() {
    class DiagnosticFile final : public LogSink::FileDestination {
    public:
        bool isOpen() override { return sink() != nullptr; }
        void write(const std::string& category, const char* levelWord, const std::string& message) override {
            if (auto* s = sink()) s->write(category, levelWord, message);
        }
    };
    // Never destroyed, like the sink.
    static DiagnosticFile* const file = [] {
        auto* created = new DiagnosticFile();
        LogSink::attachFile(*created);
        return created;
    }();
    (void)file;
}

std::optional<std::string> logFolder() {
    try {
        return (AppPaths::dataDirectory() / "DiagnosticLogs").string();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void announceIfEnabled() {
    if (auto* s = sink()) Log::app().info("🩺 Diagnostic file logging ENABLED → " + s->fileURL().string());
}

std::optional<int> handleCommandLine(const std::vector<std::string>& arguments, std::string& output) {
    const auto has = [&](const char* flag) {
        return std::find(arguments.begin(), arguments.end(), flag) != arguments.end();
    };
    const std::string folder = logFolder().value_or("(Application Support unavailable)");
    auto& defaults = AppDefaults::standard();
    bool saved = false;
    if (has("--enable-diagnostics")) {
        saved = defaults.setBool(PreferencesKey::Keys::diagnosticLogging, true);
        output += "diagnosticLogging: enabled\n";
        output += "logDirectory: " + folder + "\n";
        output += "note: restart Quillmere if it is running — logging starts at next launch\n";
        output += "note: diagnostic logs can include transcript text (stored locally only)\n";
    } else if (has("--disable-diagnostics")) {
        saved = defaults.removeObject(PreferencesKey::Keys::diagnosticLogging);  // removed, not set to false
        output += "diagnosticLogging: disabled (at next launch)\n";
        output += "existing logs kept at: " + folder + " — delete that folder to remove them\n";
    } else {
        return std::nullopt;
    }
    if (!saved) {
        output += "STATUS: FAILED (the setting could not be saved to " + defaults.file().string() + ")\n";
        return 1;
    }
    output += "STATUS: OK\n";
    return 0;
}

std::optional<int> handleCommandLineIfNeeded() {
    std::string output;
    const auto status = handleCommandLine(BenchSandbox::processArguments(), output);
    if (status) {
        std::fputs(output.c_str(), stdout);
        std::fflush(stdout);
    }
    return status;
}

void periodicCleanup() {
    if (const auto folder = logFolder()) DiagnosticLogSink::cleanupOldFiles(*folder);
}

}  // namespace quillmere::DiagnosticLogging
