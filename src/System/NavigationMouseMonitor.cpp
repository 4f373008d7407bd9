#include "System/NavigationMouseMonitor.hpp"

#include "Core/NotificationCenter.hpp"
#include "Services/NavigationCoordinator.hpp"
#include "Utilities/DevLogger.hpp"

namespace quillmere {

NavigationMouseMonitor& NavigationMouseMonitor::shared() {
    static NavigationMouseMonitor instance;
    return instance;
}

void NavigationMouseMonitor::install(const std::function<void()>& registerFilter) {
    if (installed_) return;
    installed_ = true;
    if (registerFilter) registerFilter();
    Log::app().debug("NavigationMouseMonitor: installed local Mouse4 monitor");
}

bool NavigationMouseMonitor::handle(const Press& press, NavigationCoordinator& navigation,
                                    NotificationCenter& notifications) {
    if (press.buttonNumber != kBackButtonNumber) return false;
    if (press.inOverlayPanel) {
        if (!press.overlay) return false;
        const auto& overlay = *press.overlay;
        const bool applies = overlay.mode == "meetingSummary" ||
                             (overlay.mode == "meetingRecording" && overlay.meetingState == "stopping");
        if (applies && overlay.onNavigateBack) {
            Log::app().debug("NavigationMouseMonitor: Mouse4 in overlay \u2192 back to hub");
            overlay.onNavigateBack();
            return true;
        }
        return false;
    }
    if (press.windowIdentifier == transcriptionsWindowID && navigation.isTranscriptionsBackNavigationAvailable.get()) {
        Log::app().debug("NavigationMouseMonitor: Mouse4 in meetings window \u2192 back to search");
        notifications.post(NavigationCoordinator::kNavigateBackInMeetingsWindow);
        return true;
    }
    return false;
}

}  // namespace quillmere
