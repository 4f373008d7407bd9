#pragma once

#include <string>

namespace quillmere {

enum class LogLevel { debug, info, notice, warning, error, fault };

// The word a level writes into the diagnostic log file ("DEBUG", "INFO", ...).
const char* logLevelWord(LogLevel level);

// Where a log line goes. The process has one set of destinations, shared by the application's
// `Log` categories and the speech engine's `AppLogger`: the system log, the mirror on standard
// error and, when the application keeps one, the diagnostic log file. Each logger is a front that
// decides what reaches which destination; tests install their own output to see exactly what each
// destination received.
class LogOutput {
public:
    virtual ~LogOutput() = default;
    // `category` is what the system log shows in brackets before the message. `isPublic` is false
    // for text the system log must withhold (it writes "<private>" instead).
    virtual void systemLog(LogLevel level, const std::string& category, const std::string& message, bool isPublic) = 0;
    // One whole line for standard error, line feed included.
    virtual void mirror(const std::string& line) = 0;
    // Only called while hasFile() is true.
    virtual void file(const std::string& category, const char* levelWord, const std::string& message) = 0;
    virtual bool hasFile() const = 0;
};

namespace LogSink {

// The identifier the process's lines carry in the system log.
const std::string& identifier();

// The destinations every logger writes to: a test's output while one is installed, else the
// process's own.
LogOutput& output();

// The diagnostic log file behind the process's `file` destination. The application attaches its
// file once (Utilities' DiagnosticLogging); without one, hasFile() is false.
class FileDestination {
public:
    virtual ~FileDestination() = default;
    virtual bool isOpen() = 0;
    virtual void write(const std::string& category, const char* levelWord, const std::string& message) = 0;
};
// `destination` must live for the rest of the process.
void attachFile(FileDestination& destination);

// For tests: every logger writes to `output` while the object lives.
class ScopedOverride {
public:
    explicit ScopedOverride(LogOutput& output);
    ~ScopedOverride();
    ScopedOverride(const ScopedOverride&) = delete;
    ScopedOverride& operator=(const ScopedOverride&) = delete;
};

}  // namespace LogSink
}  // namespace quillmere
