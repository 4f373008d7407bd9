#include "App/SummaryPanelSizing.hpp"

#include <algorithm>
#include <cmath>

namespace quillmere {

SummaryPanelSizing::Outcome SummaryPanelSizing::resize(const Input& in) {
    Outcome out;
    const bool dueToReveal = in.alpha == 0 && in.initialContentReady;
    if (in.contentHeight <= 0) {
        out.skippedNoContent = true;
        return out;
    }
    const double chrome = in.frame.height - in.contentLayoutHeight;
    const double limit = in.visibleFrame.height * (in.maxHeightPercentage / 100.0);
    const double wanted = std::max(std::ceil(in.contentHeight + chrome), kMinimumHeight);
    const double height = std::min(limit, wanted);  // the limit wins even below the minimum
    const double y = std::max(in.frame.maxY() - height, in.visibleFrame.y);
    const PanelRect target{in.frame.x, y, in.frame.width, height};

    const bool shrinking = height < in.frame.height;
    const bool heldBack = shrinking && ((in.alpha != 0 && in.userHasResized) || in.questionAwaitingAnswer);
    if (target != in.frame && !heldBack) out.newFrame = target;
    out.reveal = dueToReveal;
    return out;
}

bool FullScreenCheck::isFullScreen(int frontmostPid, int ownPid, const std::vector<Size>& screens,
                                   const std::vector<WindowEntry>& windows) {
    if (frontmostPid == 0 || frontmostPid == ownPid) return false;
    for (const auto& window : windows) {
        if (window.ownerPid != frontmostPid || !window.bounds) continue;
        for (const auto& screen : screens) {
            if (window.bounds->width >= screen.width && window.bounds->height >= screen.height) return true;
        }
    }
    return false;
}

}  // namespace quillmere
