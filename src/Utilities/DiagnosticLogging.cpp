#include "Utilities/DiagnosticLogging.hpp"

#include "Utilities/AppPaths.hpp"
#include "Utilities/BenchSandbox.hpp"
#include "Utilities/DevLogger.hpp"
#include "Utilities/DiagnosticLogSink.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace quillmere::DiagnosticLogging {

bool decide(bool settingEnabled, const char* environmentValue) {
    if (settingEnabled) return true;
    return environmentValue != nullptr && std::string_view(environmentValue) == "1";
}

bool isEnabled() {
    static const bool value = decide(false, std::getenv("QUILLMERE_DIAG"));
    return value;
}

DiagnosticLogSink* sink() {
    // Never destroyed: log calls from other static destructors may still reach it.
    static DiagnosticLogSink* const shared = isEnabled() ? new DiagnosticLogSink() : nullptr;
    return shared;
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

void periodicCleanup() {
    if (const auto folder = logFolder()) DiagnosticLogSink::cleanupOldFiles(*folder);
}

}  // namespace quillmere::DiagnosticLogging
