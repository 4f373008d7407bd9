#pragma once

#include <optional>
#include <string>

namespace sonwright {

// The speech engine's logger: a thin front over the process's log destinations
// (Core/LogSink.hpp), which it shares with the application. Every message goes to the system log
// under "<subsystem>:<category>" (debug lines only when SONWRIGHT_DEBUG_LOG is set) and, when the
// application keeps one, to the diagnostic log file under "Sonwright.<category>"; warnings, errors
// and faults are also written to standard error as
// "[HH:mm:ss.SSS] [LEVEL] [Sonwright.<category>] <message>".
class AppLogger {
public:
    enum class Level : int { debug = 0, info = 1, notice = 2, warning = 3, error = 4, fault = 5 };

    // A raw value outside 0 to 5 makes no level.
    static std::optional<Level> levelFromRaw(int raw);
    static const char* consoleLabel(Level level);

    // Read when a logger is made without a subsystem; loggers already made keep theirs.
    static std::string defaultSubsystem();
    static void setDefaultSubsystem(std::string subsystem);

    explicit AppLogger(std::string category);
    AppLogger(std::string subsystem, std::string category);

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

    void debug(const std::string& message) const { log(Level::debug, message); }
    void info(const std::string& message) const { log(Level::info, message); }
    void notice(const std::string& message) const { log(Level::notice, message); }
    void warning(const std::string& message) const { log(Level::warning, message); }
    void error(const std::string& message) const { log(Level::error, message); }
    void fault(const std::string& message) const { log(Level::fault, message); }

    void log(Level level, const std::string& message) const;

    // The standard-error line, without its trailing line feed; exposed for tests.
    static std::string consoleLine(Level level, const std::string& category, const std::string& message);

private:
    std::string subsystem_;
    std::string category_;
};

}  // namespace sonwright
