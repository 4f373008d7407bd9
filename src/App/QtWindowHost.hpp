#pragma once

#include "App/WindowHost.hpp"

#include <functional>

class QWidget;

namespace quillmere {

// The window coordinator's windows as Qt top-level widgets. Frames are saved under their
// autosave names in the application's window settings.
class QtWindowHost : public WindowHost {
public:
    // Builds a window's content; the default shows a note that the view is not available yet.
    using ContentFactory = std::function<QWidget*(AppWindowKind kind, QWidget* window)>;

    explicit QtWindowHost(ContentFactory contentFactory = {});

    std::unique_ptr<WindowHandle> createWindow(const WindowTraits& traits, WindowDelegate& delegate) override;
    void setActivationPolicy(ActivationPolicy policy) override;
    void applyApplicationIcon() override;
    void activateIgnoringOtherApps() override;
    void activateFirstOtherRegularApplication() override;

    ActivationPolicy activationPolicy() const { return policy_; }
    // The widget behind a handle this host created.
    static QWidget* widget(WindowHandle& handle);

private:
    ContentFactory contentFactory_;
    ActivationPolicy policy_ = ActivationPolicy::accessory;
};

}  // namespace quillmere
