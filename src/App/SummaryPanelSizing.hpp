#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quillmere {

// Rectangles in screen points with the origin at the bottom left, as the panel rules are
// stated: y grows upwards, a frame's top is y + height.
struct PanelRect {
    double x = 0, y = 0, width = 0, height = 0;
    double maxY() const { return y + height; }
    bool operator==(const PanelRect&) const = default;
};

// One pass of the meeting summary panel's sizing: the panel grows downwards from its top edge
// to fit its content, never past the user's height limit nor below the visible area.
struct SummaryPanelSizing {
    static constexpr double kMinimumHeight = 200;

    struct Input {
        PanelRect frame;             // the panel's current frame
        double contentLayoutHeight;  // the frame minus its title bar
        PanelRect visibleFrame;      // the screen's visible area
        double contentHeight;        // the hosting view's intrinsic height
        double maxHeightPercentage = 80;
        double alpha = 0;
        bool initialContentReady = false;
        bool userHasResized = false;
        bool questionAwaitingAnswer = false;  // a question is shown and its answer is empty
    };

    struct Outcome {
        bool skippedNoContent = false;
        std::optional<PanelRect> newFrame;  // set when the frame changes
        bool reveal = false;                // alpha 0 -> 1, key and front
    };

    static Outcome resize(const Input& input);
};

// Whether the frontmost application covers a whole screen: one of its windows is at least as
// wide and as tall as some screen.
struct FullScreenCheck {
    struct Size {
        double width = 0, height = 0;
    };
    struct WindowEntry {
        int ownerPid = 0;
        std::optional<PanelRect> bounds;  // empty when missing or unreadable
    };
    static bool isFullScreen(int frontmostPid, int ownPid, const std::vector<Size>& screens,
                             const std::vector<WindowEntry>& windows);
};

}  // namespace quillmere
