#include "Utilities/DevLogger.hpp"

#include "Core/EnumText.hpp"
#include "Utilities/DiagnosticLogging.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>

// A unit-test host is a process that has the test framework linked in. The reference is weak,
// so in the application it stays null and nothing of the framework is pulled in.
extern "C" void* quillmereTestFrameworkProbe() __asm__("_ZN7testing8UnitTest11GetInstanceEv") __attribute__((weak));

namespace quillmere {

LogSwitches LogSwitches::fromEnvironment(const char* dev, const char* quiet, bool isTestHost, bool diagnosticEnabled) {
    LogSwitches s;
    s.development = dev != nullptr;
    s.quiet = quiet != nullptr ? std::string_view(quiet) != "0" : isTestHost;
    s.diagnostic = diagnosticEnabled;
    return s;
}

namespace {

const char* mirrorMarker(LogLevel level) {
    // Only the serious levels carry a marker.
    static constexpr EnumTextTable<LogLevel, 3> kMarkers{{
        {LogLevel::warning, "\u26A0\uFE0F  "},
        {LogLevel::error, "\u274C "},
        {LogLevel::fault, "\U0001F525 "},
    }};
    return enumText(kMarkers, level, "").data();
}

long gmtOffset() {
    static const long offset = [] {
        std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        return local.tm_gmtoff;
    }();
    return offset;
}

std::atomic<const LogSwitches*> activeSwitches{nullptr};

const LogSwitches& processSwitches() {
    static const LogSwitches switches =
        LogSwitches::fromEnvironment(std::getenv("QUILLMERE_DEV"), std::getenv("QUILLMERE_LOG_QUIET"),
                                     Log::isTestHost(), DiagnosticLogging::isEnabled());
    return switches;
}

LogSwitches currentSwitches() {
    if (auto* s = activeSwitches.load(std::memory_order_acquire)) return *s;
    return processSwitches();
}

LogOutput& currentOutput() {
    // The first line of the process attaches the diagnostic log file, which then also receives
    // the engine's lines.
    static const bool attached = (DiagnosticLogging::attachToLogSink(), true);
    (void)attached;
    return LogSink::output();
}

std::string nowStamp() {
    using namespace std::chrono;
    const double unix = duration<double>(system_clock::now().time_since_epoch()).count();
    return DevLogger::formatStamp(unix + static_cast<double>(gmtOffset()));
}

}  // namespace

std::string DevLogger::formatStamp(double localSeconds) {
    const double whole = std::floor(localSeconds);
    const long long wholeSeconds = static_cast<long long>(whole);
    long long secs = wholeSeconds % 86400;
    if (secs < 0) secs += 86400;
    int millis = static_cast<int>((localSeconds - whole) * 1000.0);
    if (millis > 999) millis = 999;
    return fmt::format("{:02d}:{:02d}:{:02d}.{:03d}", static_cast<int>(secs / 3600),
                       static_cast<int>((secs % 3600) / 60), static_cast<int>(secs % 60), millis);
}

std::string DevLogger::mirrorBody(LogLevel level, const std::string& category, const std::string& message) {
    std::string body;
    body.reserve(category.size() + message.size() + 16);
    body += '[';
    body += category;
    body += "] ";
    body += mirrorMarker(level);
    body += message;
    body += '\n';
    return body;
}

DevLogger::Route DevLogger::debugRoute() const {
    const LogSwitches s = currentSwitches();
    if (s.development && !s.quiet) return Route::mirrored;
    if (s.diagnostic) return Route::fileOnly;
    return Route::none;
}

std::string DevLogger::escapeControlCharacters(std::string_view message) {
    std::string out;
    out.reserve(message.size());
    for (std::size_t i = 0; i < message.size(); ++i) {
        const auto c = static_cast<unsigned char>(message[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
        } else if (c == 0xc2 && i + 1 < message.size() && static_cast<unsigned char>(message[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(message[i + 1]) <= 0x9f) {
            // C1 controls (NEL, CSI, ...) in UTF-8.
            out += fmt::format("\\u{:04x}", static_cast<unsigned char>(message[++i]));
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

void DevLogger::emitDebug(const std::string& raw, bool mirrored) const {
    // Text from outside (a link, a file name) must not be able to start a line of its own.
    const std::string message = escapeControlCharacters(raw);
    const LogSwitches s = currentSwitches();
    LogOutput& out = currentOutput();
    if (!s.quiet) out.systemLog(LogLevel::debug, category_, message, false);
    if (mirrored) out.mirror(nowStamp() + " " + mirrorBody(LogLevel::debug, category_, message));
    if (out.hasFile()) out.file(category_, logLevelWord(LogLevel::debug), message);
}

void DevLogger::emit(LogLevel level, const std::string& raw, bool redact) const {
    const std::string message = escapeControlCharacters(raw);
    const LogSwitches s = currentSwitches();
    LogOutput& out = currentOutput();
    const bool isPublic = level == LogLevel::warning && !redact;
    out.systemLog(level, category_, message, isPublic);
    if (s.development) out.mirror(nowStamp() + " " + mirrorBody(level, category_, message));
    if (out.hasFile()) out.file(category_, logLevelWord(level), message);
}

class LogAccess {
public:
    static DevLogger make(const char* category) { return DevLogger(category); }
};

namespace Log {

#define QUILLMERE_LOG_CATEGORY(accessor, name)                                                                         \
    DevLogger& accessor() {                                                                                            \
        static auto* logger = new DevLogger(LogAccess::make(name)); /* outlives late loggers at exit */                \
        return *logger;                                                                                                \
    }
QUILLMERE_LOG_CATEGORY(app, "app")
QUILLMERE_LOG_CATEGORY(audio, "audio")
QUILLMERE_LOG_CATEGORY(asr, "asr")
QUILLMERE_LOG_CATEGORY(ax, "accessibility")
QUILLMERE_LOG_CATEGORY(models, "models")
QUILLMERE_LOG_CATEGORY(refine, "refine")
QUILLMERE_LOG_CATEGORY(ui, "ui")
QUILLMERE_LOG_CATEGORY(system, "system")
QUILLMERE_LOG_CATEGORY(backup, "backup")
QUILLMERE_LOG_CATEGORY(keychain, "keychain")
#undef QUILLMERE_LOG_CATEGORY

const std::string& subsystem() { return LogSink::identifier(); }

bool isTestHost() {
    static const bool value = &quillmereTestFrameworkProbe != nullptr;
    return value;
}

bool isDevelopment() { return currentSwitches().development; }
bool isQuiet() { return currentSwitches().quiet; }

bool wantsDebugDetail() {
    const LogSwitches s = currentSwitches();
    return (s.development && !s.quiet) || s.diagnostic;
}

ScopedOverride::ScopedOverride(LogSwitches switches, LogOutput& output) : output_(output) {
    // Kept for the life of the process: a logging thread may still hold a pointer it loaded.
    static std::mutex mutex;
    static std::deque<LogSwitches> kept;
    std::lock_guard lock(mutex);
    kept.push_back(switches);
    activeSwitches.store(&kept.back(), std::memory_order_release);
}

ScopedOverride::~ScopedOverride() { activeSwitches.store(nullptr, std::memory_order_release); }

}  // namespace Log
}  // namespace quillmere
