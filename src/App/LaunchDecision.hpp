#pragma once

#include <string>
#include <vector>

namespace quillmere {

// What the entry point does with its arguments before anything else exists: start the
// application, or print the usage and end with a status.
struct LaunchDecision {
    bool startApplication = false;
    int exitStatus = 0;  // meaningful only when the application is not started
    std::string output;  // printed to standard output, followed by one newline

    // `arguments` excludes the program path.
    static LaunchDecision decide(const std::vector<std::string>& arguments);
};

// Exit status for a command-line usage error (sysexits EX_USAGE).
inline constexpr int kUsageErrorStatus = 64;

}  // namespace quillmere
