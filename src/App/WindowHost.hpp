#pragma once

#include <memory>
#include <string>

namespace quillmere {

// The application's windows as the window coordinator sees them, without any view code.
enum class AppWindowKind { settings, meetings, onboarding, meetingSummary };

// Menu-bar only (accessory), with a taskbar presence (regular), or never shown (prohibited).
enum class ActivationPolicy { regular, accessory, prohibited };

struct WindowTraits {
    AppWindowKind kind = AppWindowKind::settings;
    std::string title;
    bool titleVisible = true;
    int width = 0;
    int height = 0;
    bool closable = true;
    bool miniaturizable = false;
    bool resizable = true;
    std::string identifier;    // window identifier, empty for none
    std::string autosaveName;  // frame saved and restored under this name, empty for none
};

class WindowHandle;
class GuardedToolbar;

// Receives the window's closing and resizing.
class WindowDelegate {
public:
    virtual ~WindowDelegate() = default;
    virtual bool windowShouldClose(WindowHandle& window) = 0;
    virtual void windowWillClose(WindowHandle& window) = 0;
    virtual void windowDidEndLiveResize(WindowHandle& window) = 0;
};

class WindowHandle {
public:
    virtual ~WindowHandle() = default;
    virtual const WindowTraits& traits() const = 0;
    virtual void makeKeyAndOrderFront() = 0;
    // Closes as the close button would, asking the delegate first.
    virtual void performClose() = 0;
    // Closes without asking.
    virtual void close() = 0;
    virtual void setCloseButtonHidden(bool hidden) = 0;
    // Restores the frame saved under the traits's autosave name; false when none was saved.
    virtual bool restoreSavedFrame() = 0;
    virtual void center() = 0;
    // Shown, not minimized, on the current workspace and not fully covered.
    virtual bool isVisibleAndUnobscured() const { return false; }
    // The window's toolbar as the duplicate-item guard watches it; none for windows without.
    virtual std::shared_ptr<GuardedToolbar> toolbar() const { return nullptr; }
};

// Creates windows and speaks for the application as a whole.
class WindowHost {
public:
    virtual ~WindowHost() = default;
    // The window is not released on close: the returned handle keeps it alive.
    virtual std::unique_ptr<WindowHandle> createWindow(const WindowTraits& traits, WindowDelegate& delegate) = 0;
    virtual void setActivationPolicy(ActivationPolicy policy) = 0;
    // The bundle's icon, else the current one, at 128 x 128; unchanged when there is neither.
    virtual void applyApplicationIcon() = 0;
    virtual void activateIgnoringOtherApps() = 0;
    // Gives the focus to the first other application with ordinary windows.
    virtual void activateFirstOtherRegularApplication() = 0;
};

}  // namespace quillmere
