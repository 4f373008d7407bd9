#pragma once

#include "App/SummaryPanelSizing.hpp"
#include "App/WindowHost.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {

class UnifiedOverlayViewModel;

// The meeting summary panel as the window coordinator drives it: a floating, dark panel on all
// workspaces whose content (the summary view over a view model) reports its height.
// Rectangles are in screen points with the origin at the bottom left.
class SummaryPanelHandle : public WindowHandle {
public:
    virtual PanelRect frame() const = 0;
    // The frame minus the title bar.
    virtual double contentLayoutHeight() const = 0;
    // Sets the frame at once, without animation.
    virtual void setFrame(const PanelRect& frame) = 0;
    virtual void setFrameOrigin(double x, double y) = 0;
    virtual double alpha() const = 0;
    virtual void setAlpha(double alpha) = 0;
    virtual bool inLiveResize() const = 0;
    // The visible area of the panel's screen, else of the main screen.
    virtual std::optional<PanelRect> screenVisibleFrame() const = 0;
    // The hosting view's intrinsic content height, and forcing its pending layout.
    virtual double hostingContentHeight() const = 0;
    virtual void layoutHostingViewIfNeeded() = 0;
    // Orders the panel in front without making it key.
    virtual void orderFront() = 0;

    // Set by the coordinator: the hosting view's layout changed.
    std::function<void()> onLayoutChanged;
};

// What the full-screen check sees of the desktop at one moment.
struct DesktopSnapshot {
    struct App {
        int pid = 0;
        std::string name;  // empty when unknown
    };
    struct Window {
        int ownerPid = 0;
        enum class Bounds { ok, missing, unparsable } boundsState = Bounds::ok;
        PanelRect bounds;
        std::optional<std::string> name;
        std::optional<int> layer;
    };
    std::optional<App> frontmost;
    std::vector<FullScreenCheck::Size> screens;
    std::optional<std::vector<Window>> windows;  // none when the window list cannot be read
};

class SummaryPanelHost {
public:
    virtual ~SummaryPanelHost() = default;
    virtual std::unique_ptr<SummaryPanelHandle> createSummaryPanel(std::shared_ptr<UnifiedOverlayViewModel> viewModel,
                                                                   WindowDelegate& delegate) = 0;
    // The visible area of the screen under the mouse pointer, or none.
    virtual std::optional<PanelRect> visibleFrameOfScreenAtMouse() const = 0;
    virtual DesktopSnapshot desktopSnapshot() const = 0;
    virtual int ownPid() const = 0;
    // Asks for the user's attention once (the taskbar entry flashes) without taking the focus.
    virtual void requestInformationalAttention() = 0;
};

// The logged full-screen decision over a snapshot: true when a window of the frontmost other
// application is at least as wide and as tall as some screen.
bool isFrontmostAppFullScreen(const DesktopSnapshot& snapshot, int ownPid);

}  // namespace quillmere
