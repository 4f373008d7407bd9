#pragma once

#include "App/WindowHost.hpp"
#include "System/PermissionPlatform.hpp"

#include <set>
#include <string>
#include <vector>

namespace quillmere {

// A window host that records what the coordinator asks of it.
inline const char* kindName(AppWindowKind kind) {
    switch (kind) {
    case AppWindowKind::settings:
        return "settings";
    case AppWindowKind::meetings:
        return "meetings";
    case AppWindowKind::onboarding:
        return "onboarding";
    case AppWindowKind::meetingSummary:
        return "summary";
    }
    return "?";
}

struct FakeHost;

struct FakeWindow : WindowHandle {
    FakeHost& host;
    WindowTraits windowTraits;
    WindowDelegate& delegate;
    bool closeButtonHidden = false;
    bool open = true;
    bool inFront = false;
    std::shared_ptr<GuardedToolbar> bar;
    FakeWindow(FakeHost& h, WindowTraits s, WindowDelegate& d) : host(h), windowTraits(std::move(s)), delegate(d) {}
    const WindowTraits& traits() const override { return windowTraits; }
    void makeKeyAndOrderFront() override;
    void performClose() override {
        if (delegate.windowShouldClose(*this)) close();
    }
    void close() override;
    void setCloseButtonHidden(bool hidden) override { closeButtonHidden = hidden; }
    bool restoreSavedFrame() override;
    void center() override;
    bool isVisibleAndUnobscured() const override { return open && inFront; }
    std::shared_ptr<GuardedToolbar> toolbar() const override { return bar; }
};

struct FakeHost : WindowHost {
    std::vector<std::string> events;
    std::set<std::string> savedFrames;
    ActivationPolicy policy = ActivationPolicy::accessory;
    std::shared_ptr<GuardedToolbar> meetingsToolbar;  // given to the next meetings window
    std::unique_ptr<WindowHandle> createWindow(const WindowTraits& traits, WindowDelegate& delegate) override {
        events.push_back(std::string("create:") + kindName(traits.kind));
        auto window = std::make_unique<FakeWindow>(*this, traits, delegate);
        if (traits.kind == AppWindowKind::meetings) window->bar = meetingsToolbar;
        return window;
    }
    void setActivationPolicy(ActivationPolicy p) override {
        policy = p;
        events.push_back(p == ActivationPolicy::regular ? "regular" : "accessory");
    }
    void applyApplicationIcon() override { events.push_back("icon"); }
    void activateIgnoringOtherApps() override { events.push_back("activate"); }
    void activateFirstOtherRegularApplication() override { events.push_back("otherApp"); }
};

inline void FakeWindow::makeKeyAndOrderFront() {
    host.events.push_back(std::string("front:") + kindName(windowTraits.kind));
}
inline void FakeWindow::close() {
    if (!open) return;
    open = false;
    if (!windowTraits.autosaveName.empty()) host.savedFrames.insert(windowTraits.autosaveName);
    delegate.windowWillClose(*this);
}
inline bool FakeWindow::restoreSavedFrame() {
    const bool restored = host.savedFrames.contains(windowTraits.autosaveName);
    host.events.push_back(std::string(restored ? "restored:" : "nosaved:") + kindName(windowTraits.kind));
    return restored;
}
inline void FakeWindow::center() { host.events.push_back(std::string("center:") + kindName(windowTraits.kind)); }

// Permissions that are all granted unless a test says otherwise.
struct QuietPlatform : PermissionPlatform {
    bool microphone = true;
    MicrophoneAccess microphoneAccess() override {
        return microphone ? MicrophoneAccess::authorized : MicrophoneAccess::denied;
    }
    bool requestMicrophoneAccess() override { return microphone; }
    struct Ok : TestCapture {
        void begin() override {}
        void end() noexcept override {}
    };
    std::unique_ptr<TestCapture> makeSystemAudioTestCapture() override { return std::make_unique<Ok>(); }
    bool isAccessibilityTrusted() override { return true; }
    void promptForAccessibility() override {}
    bool openSettingsUrl(const std::string&) override { return true; }
};

}  // namespace quillmere
