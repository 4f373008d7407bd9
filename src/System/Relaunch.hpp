#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quillmere {

// Starting the application again after this process ends: the running executable is started
// with an argument vector (never through a shell) and told which process to wait for, so the
// new instance does not meet this one.
namespace Relaunch {

inline constexpr const char* kWaitForPidVariable = "QUILLMERE_RELAUNCH_WAIT_PID";

// Starts the new process; the caller then ends this one. False when it could not be started.
bool startReplacementProcess(const std::vector<std::string>& arguments = {});

// In the new process: waits (at most `timeoutSeconds`) until the process named by the
// environment variable has ended, then clears the variable. Returns at once when it is unset.
void waitForPredecessorIfAsked(double timeoutSeconds = 10.0);

// The variable's value as a process id, when it is a positive number.
std::optional<pid_t> parseWaitPid(const char* text);

}  // namespace Relaunch
}  // namespace quillmere
