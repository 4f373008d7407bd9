#pragma once

#include <functional>
#include <optional>

#include "System/NavigationMouseMonitor.hpp"

class QWidget;

namespace quillmere {

// Feeds back-button presses anywhere in the application to the navigation mouse monitor and
// swallows those it handles.
class MouseBackButtonFilter {
public:
    // Answers, for a top-level widget, whether it is the overlay panel and what its view model
    // shows; empty when the widget is not the overlay.
    using OverlayLookup = std::function<std::optional<std::optional<NavigationMouseMonitor::OverlayState>>(QWidget*)>;

    // Installs the filter on the application once (through the monitor's install-once rule).
    static void install(OverlayLookup overlayLookup = {});
};

}  // namespace quillmere
