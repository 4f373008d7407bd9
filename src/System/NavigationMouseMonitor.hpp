#pragma once

#include <functional>
#include <optional>
#include <string>

namespace quillmere {

class NavigationCoordinator;
class NotificationCenter;

// The mouse's back button: in the overlay it returns to the meeting hub, in the meetings
// window it goes back to the previous search. The decision is here; the application's event
// filter describes each button press and swallows it when asked to.
class NavigationMouseMonitor {
public:
    static constexpr const char* transcriptionsWindowID = "com.quillmere.transcriptionsWindow";
    static constexpr int kBackButtonNumber = 3;  // the fourth button, counted from 0

    // What the overlay shows when the press lands on its panel.
    struct OverlayState {
        std::string mode;          // overlay mode by case name ("meetingSummary", ...)
        std::string meetingState;  // recording state by case name ("stopping", ...)
        std::function<void()> onNavigateBack;
    };

    struct Press {
        int buttonNumber = 0;
        bool inOverlayPanel = false;
        std::optional<OverlayState> overlay;  // the overlay's view model, when it has one
        std::string windowIdentifier;
    };

    static NavigationMouseMonitor& shared();

    // Installs the application-wide filter once; later calls do nothing.
    void install(const std::function<void()>& registerFilter);
    bool isInstalled() const { return installed_; }

    // True when the press was handled and must not be passed on.
    static bool handle(const Press& press, NavigationCoordinator& navigation, NotificationCenter& notifications);

private:
    bool installed_ = false;
};

}  // namespace quillmere
