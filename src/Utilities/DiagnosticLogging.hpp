#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quillmere {

class DiagnosticLogSink;

// The opt-in diagnostic log file: its switch, the process-wide sink and the command-line
// switches that change the setting.
namespace DiagnosticLogging {

// On when the setting "diagnosticLogging" is true, or QUILLMERE_DIAG is exactly "1".
// Read once per process.
bool isEnabled();
// The pure rule behind `isEnabled`.
bool decide(bool settingEnabled, const char* environmentValue);

// Present exactly when `isEnabled()`; created on first use.
DiagnosticLogSink* sink();

// Makes `sink()` the file behind the process's log destinations (Core/LogSink.hpp), so the lines
// of every logger, the engine's included, reach it. Idempotent; the first application log line
// and the first `sink()` call both do it.
void attachToLogSink();

// Handles --enable-diagnostics / --disable-diagnostics (enable wins when both are given). When
// one was handled, its status lines are printed to standard output and the process's exit
// status is returned: 0, or 1 when the setting could not be saved. nullopt: neither flag given.
std::optional<int> handleCommandLineIfNeeded();
// The same over given arguments, with the lines appended to `output` instead of printed.
std::optional<int> handleCommandLine(const std::vector<std::string>& arguments, std::string& output);

// Logs where the file goes when diagnostic logging is on (and so creates the file).
void announceIfEnabled();

// Applies the retention rule to the data folder's "DiagnosticLogs" folder.
void periodicCleanup();

// The data folder's "DiagnosticLogs" folder, when there is a data folder.
std::optional<std::string> logFolder();

}  // namespace DiagnosticLogging
}  // namespace quillmere
