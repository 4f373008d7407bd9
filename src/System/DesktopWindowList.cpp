#include "System/DesktopWindowList.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <fstream>
#include <memory>

namespace quillmere {

namespace {

struct DisplayCloser {
    void operator()(Display* d) const { XCloseDisplay(d); }
};

// One property of a window as a list of 32-bit items (held in longs, as Xlib returns them).
std::vector<unsigned long> cardinals(Display* d, ::Window w, Atom property, Atom type) {
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    if (XGetWindowProperty(d, w, property, 0, 4096, False, type, &actualType, &format, &count, &remaining, &data) ==
            Success &&
        data && format == 32) {
        const auto* items = reinterpret_cast<const unsigned long*>(data);
        out.assign(items, items + count);
    }
    if (data) XFree(data);
    return out;
}

std::optional<std::string> windowName(Display* d, ::Window w) {
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    std::optional<std::string> name;
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 1024, False, utf8, &actualType, &format,
                           &count, &remaining, &data) == Success &&
        data && format == 8) {
        name = std::string(reinterpret_cast<const char*>(data), count);
    }
    if (data) XFree(data);
    if (name) return name;
    char* legacy = nullptr;
    if (XFetchName(d, w, &legacy) && legacy) {
        name = std::string(legacy);
        XFree(legacy);
    }
    return name;
}

std::string commandName(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

}  // namespace

DesktopWindowList DesktopWindowList::read() {
    DesktopWindowList list;
    std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
    if (!display) return list;
    Display* d = display.get();
    const ::Window root = DefaultRootWindow(d);
    const Atom pidAtom = XInternAtom(d, "_NET_WM_PID", False);

    const auto active = cardinals(d, root, XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW);
    if (!active.empty() && active.front() != None) {
        const auto pid = cardinals(d, static_cast<::Window>(active.front()), pidAtom, XA_CARDINAL);
        if (!pid.empty())
            list.frontmost = App{static_cast<int>(pid.front()), commandName(static_cast<int>(pid.front()))};
    }

    const Atom clientList = XInternAtom(d, "_NET_CLIENT_LIST", False);
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* probe = nullptr;
    // A window manager that publishes no client list gives no window list at all.
    if (XGetWindowProperty(d, root, clientList, 0, 0, False, XA_WINDOW, &actualType, &format, &count, &remaining,
                           &probe) != Success ||
        actualType == None) {
        if (probe) XFree(probe);
        return list;
    }
    if (probe) XFree(probe);

    std::vector<Window> windows;
    for (const auto id : cardinals(d, root, clientList, XA_WINDOW)) {
        const auto w = static_cast<::Window>(id);
        XWindowAttributes attributes{};
        Window entry;
        const auto pid = cardinals(d, w, pidAtom, XA_CARDINAL);
        entry.ownerPid = pid.empty() ? 0 : static_cast<int>(pid.front());
        entry.name = windowName(d, w);
        if (XGetWindowAttributes(d, w, &attributes)) {
            if (attributes.map_state != IsViewable) continue;  // on-screen windows only
            int x = 0, y = 0;
            ::Window child = 0;
            XTranslateCoordinates(d, w, root, 0, 0, &x, &y, &child);
            entry.hasBounds = true;
            entry.x = x;
            entry.y = y;
            entry.width = attributes.width;
            entry.height = attributes.height;
        }
        windows.push_back(std::move(entry));
    }
    list.windows = std::move(windows);
    return list;
}

}  // namespace quillmere
