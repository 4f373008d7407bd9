#pragma once

#include "Core/LogSink.hpp"

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace quillmere {

// The switches the logger reads once per process.
struct LogSwitches {
    bool development = false;  // QUILLMERE_DEV present, whatever its value
    bool quiet = false;        // QUILLMERE_LOG_QUIET (or a unit-test host) silences debug lines
    bool diagnostic = false;   // diagnostic logging to a file is on

    // Pure decision from the environment: `getenv` returns nullptr for an absent name.
    static LogSwitches fromEnvironment(const char* dev, const char* quiet, bool isTestHost, bool diagnosticEnabled);
};

// One logger per category, a front over the process's log destinations (Core/LogSink.hpp): the
// system log (every line but an unredacted warning is private there), standard error in
// development, and the diagnostic log file. Created only by `Log`, copied freely, used from any
// thread.
class DevLogger {
public:
    const std::string& category() const { return category_; }

    template <class M>
    void debug(M&& message) const {
        const Route route = debugRoute();
        if (route == Route::none) return;  // the message is never built
        emitDebug(build(std::forward<M>(message)), route == Route::mirrored);
    }
    template <class M>
    void info(M&& message) const {
        emit(LogLevel::info, build(std::forward<M>(message)), true);
    }
    template <class M>
    void notice(M&& message) const {
        emit(LogLevel::notice, build(std::forward<M>(message)), true);
    }
    // `redact` only affects the system log: the mirror and the diagnostic file get the full text.
    template <class M>
    void warning(M&& message, bool redact = false) const {
        emit(LogLevel::warning, build(std::forward<M>(message)), redact);
    }
    template <class M>
    void error(M&& message) const {
        emit(LogLevel::error, build(std::forward<M>(message)), true);
    }
    template <class M>
    void fault(M&& message) const {
        emit(LogLevel::fault, build(std::forward<M>(message)), true);
    }

    // "HH:MM:SS.mmm" of a local time given as seconds since 1970 plus the zone offset.
    static std::string formatStamp(double localSeconds);
    // Every line a logger writes passes through this: line feeds, carriage returns and other
    // control characters become visible escapes ("\n", "\r", "\x1b", "\u009b"), so that text
    // from outside can never forge a line of its own. Tabs stay.
    static std::string escapeControlCharacters(std::string_view message);
    // The mirror line without its time stamp: "[category] <marker>message\n".
    static std::string mirrorBody(LogLevel level, const std::string& category, const std::string& message);

private:
    friend class LogAccess;
    explicit DevLogger(std::string category) : category_(std::move(category)) {}

    enum class Route { none, fileOnly, mirrored };
    Route debugRoute() const;
    void emitDebug(const std::string& message, bool mirrored) const;
    void emit(LogLevel level, const std::string& message, bool redact) const;

    template <class M>
    static std::string build(M&& message) {
        if constexpr (std::is_invocable_v<M>) {
            return std::string(std::forward<M>(message)());
        } else {
            return std::string(std::forward<M>(message));
        }
    }

    std::string category_;
};

namespace Log {

DevLogger& app();
DevLogger& audio();
DevLogger& asr();
DevLogger& ax();  // category "accessibility"
DevLogger& models();
DevLogger& refine();
DevLogger& ui();
DevLogger& system();
DevLogger& backup();
// Category "keychain": the secret store's add, write and migration lines (read failures go to
// `system`).
DevLogger& keychain();

// "app.quillmere": the identifier every category shares in the system log.
const std::string& subsystem();
bool isDevelopment();
bool isQuiet();
bool isTestHost();

// Costly developer traces use the same rule as debug lines.
bool wantsDebugDetail();

// For tests: replaces the switches and the destinations (of every logger, the engine's too)
// while the object lives.
class ScopedOverride {
public:
    ScopedOverride(LogSwitches switches, LogOutput& output);
    ~ScopedOverride();
    ScopedOverride(const ScopedOverride&) = delete;
    ScopedOverride& operator=(const ScopedOverride&) = delete;

private:
    LogSink::ScopedOverride output_;
};

}  // namespace Log
}  // namespace quillmere
