#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quillmere {

// The desktop's frontmost application and its on-screen windows, read from the X11 window
// manager's published lists (the active window and the client list with their owners' process
// identifiers). Rectangles are in root-window pixels, origin at the top left.
struct DesktopWindowList {
    struct App {
        int pid = 0;
        std::string name;  // the process's command name; empty when unknown
    };
    struct Window {
        int ownerPid = 0;
        bool hasBounds = false;
        int x = 0, y = 0, width = 0, height = 0;
        std::optional<std::string> name;
    };

    std::optional<App> frontmost;
    // None when there is no display or the window manager publishes no client list.
    std::optional<std::vector<Window>> windows;

    static DesktopWindowList read();
};

}  // namespace quillmere
