#pragma once

#include "App/WindowHost.hpp"
#include "Services/SpeakerScope.hpp"

#include <functional>
#include <memory>
#include <optional>

namespace quillmere {

class NavigationCoordinator;
class PermissionManager;
class PreferenceStore;
class Uuid;

// The one owner of the settings, meetings, onboarding and summary windows and of the
// activation policy: regular while one of them exists, accessory once the last closes. Runs
// onboarding at launch. Main thread only.
class WindowCoordinator : public WindowDelegate, public std::enable_shared_from_this<WindowCoordinator> {
public:
    struct Collaborators {
        WindowHost* host = nullptr;
        PreferenceStore* defaults = nullptr;
        PermissionManager* permissions = nullptr;
        NavigationCoordinator* navigation = nullptr;
        // Onboarding's shortcut-practice page was reached in this run.
        std::function<bool()> hasReachedShortcutPractice;
        // Stops the global hot-key monitor that onboarding's practice page uses.
        std::function<void()> stopHotKeyMonitor;
        // Whether the meetings window gets the toolbar duplicate-item guard, and attaching it.
        std::function<bool()> toolbarGuardEnabled;
        std::function<void(WindowHandle&)> attachToolbarGuard;
    };

    WindowCoordinator(Collaborators collaborators, std::function<void()> onOnboardingComplete,
                      std::function<void()> hideStatusPanel);
    ~WindowCoordinator() override;

    void showPreferencesWindow();
    void showMeetingRecordings(const std::optional<Uuid>& selectingMeeting = std::nullopt, bool focusingSearch = false,
                               const std::optional<SpeakerScope>& searchingSpeaker = std::nullopt);
    void presentOnboardingIfNeeded();
    void presentOnboarding();
    void revertToAccessoryIfAllWindowsClosed();
    // What the onboarding view calls when the user finishes.
    void completeOnboarding();

    bool windowShouldClose(WindowHandle& window) override;
    void windowWillClose(WindowHandle& window) override;
    void windowDidEndLiveResize(WindowHandle& window) override;

    WindowHandle* preferencesWindow() const { return preferencesWindow_.get(); }
    WindowHandle* onboardingWindow() const { return onboardingWindow_.get(); }
    WindowHandle* transcriptionsWindow() const { return transcriptionsWindow_.get(); }
    WindowHandle* meetingSummaryWindow() const { return meetingSummaryWindow_.get(); }
    bool userHasResizedSummary() const { return userHasResizedSummary_; }

    // How the four windows look and behave.
    static WindowTraits settingsTraits();
    static WindowTraits meetingsTraits();
    static WindowTraits onboardingTraits();

private:
    void enterRegularMode();
    std::unique_ptr<WindowHandle> create(const WindowTraits& traits);
    void placeWithSavedFrame(WindowHandle& window);
    void tearDownMeetingSummaryWindow();

    Collaborators deps_;
    std::function<void()> onOnboardingComplete_;
    std::function<void()> hideStatusPanel_;

    std::unique_ptr<WindowHandle> preferencesWindow_;
    std::unique_ptr<WindowHandle> onboardingWindow_;
    std::unique_ptr<WindowHandle> transcriptionsWindow_;
    std::unique_ptr<WindowHandle> meetingSummaryWindow_;
    bool userHasResizedSummary_ = false;
    // Windows whose close is under way stay alive here until the host is done with them.
    std::vector<std::unique_ptr<WindowHandle>> closing_;
};

}  // namespace quillmere
