#pragma once

#include <string>
#include <vector>

namespace quillmere {

// A modal alert described without any view code; the application installs a presenter that
// shows it and reports the chosen button.
struct AlertRequest {
    enum class Style { informational, warning, critical };

    std::string messageText;
    std::string informativeText;
    Style style = Style::warning;
    std::vector<std::string> buttons;  // first is the default button

    bool operator==(const AlertRequest&) const = default;
};

class AlertPresenter {
public:
    virtual ~AlertPresenter() = default;
    // Shows the alert modally on the main thread; the index of the chosen button, or -1 when
    // it was dismissed without one.
    virtual int present(const AlertRequest& request) = 0;
};

}  // namespace quillmere
