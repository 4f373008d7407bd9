#pragma once

#include <string>
#include <vector>

namespace quillmere {

// The modes of the executable that serve a program rather than a person: the MCP server, the
// diagnostics switches and the test modes. They run on a plain event loop with no display, no
// tray item and no window, and leave the application's shutdown state alone: ending one of
// them says nothing about whether the application itself last ended cleanly.
class HeadlessApp {
public:
    // True when the arguments select one of those modes (the summary-window test, which drives
    // a window, is not one of them).
    static bool isHeadlessLaunch(const std::vector<std::string>& argv);

    // Runs the launch for such a mode and returns the process's exit status.
    static int run(int& argc, char** argv, const std::vector<std::string>& arguments);
};

}  // namespace quillmere
