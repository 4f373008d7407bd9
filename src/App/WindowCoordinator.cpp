#include "App/WindowCoordinator.hpp"

#include "App/ToolbarDuplicateItemGuard.hpp"
#include "Core/MainQueue.hpp"
#include "Core/SequenceChecker.hpp"
#include "Core/Uuid.hpp"
#include "Platform/Preferences/PreferenceStore.hpp"
#include "Services/NavigationCoordinator.hpp"
#include "System/NavigationMouseMonitor.hpp"
#include "System/PermissionManager.hpp"
#include "Utilities/DevLogger.hpp"
#include "Utilities/PreferenceKeys.hpp"

namespace quillmere {

namespace {
constexpr const char* kHasCompletedOnboarding = PreferencesKey::Keys::hasCompletedOnboarding;
constexpr const char* kHasAcceptedTermsAndDownload = PreferencesKey::Keys::hasAcceptedTermsAndDownload;
}  // namespace

WindowCoordinator::WindowCoordinator(Collaborators collaborators, std::function<void()> onOnboardingComplete,
                                     std::function<void()> hideStatusPanel)
    : deps_(std::move(collaborators)), onOnboardingComplete_(std::move(onOnboardingComplete)),
      hideStatusPanel_(std::move(hideStatusPanel)) {}

WindowCoordinator::~WindowCoordinator() = default;

WindowTraits WindowCoordinator::settingsTraits() {
    WindowTraits traits;
    traits.kind = AppWindowKind::settings;
    traits.title = "Quillmere";
    traits.width = 720;
    traits.height = 720;
    traits.miniaturizable = false;
    traits.autosaveName = "QuillmerePreferencesWindow";
    return traits;
}

WindowTraits WindowCoordinator::meetingsTraits() {
    WindowTraits traits;
    traits.kind = AppWindowKind::meetings;
    traits.titleVisible = false;
    traits.width = 1200;
    traits.height = 700;
    traits.miniaturizable = true;
    traits.identifier = NavigationMouseMonitor::transcriptionsWindowID;
    traits.autosaveName = "QuillmereMeetingsWindow";
    return traits;
}

WindowTraits WindowCoordinator::onboardingTraits() {
    WindowTraits traits;
    traits.kind = AppWindowKind::onboarding;
    traits.title = "Set Up Quillmere";
    traits.titleVisible = false;
    traits.width = 500;
    traits.height = 800;
    traits.closable = true;  // the close button's visibility is decided per presentation
    traits.miniaturizable = false;
    traits.resizable = false;
    return traits;
}

void WindowCoordinator::enterRegularMode() {
    deps_.host->setActivationPolicy(ActivationPolicy::regular);
    deps_.host->applyApplicationIcon();
}

std::unique_ptr<WindowHandle> WindowCoordinator::create(const WindowTraits& traits) {
    enterRegularMode();
    return deps_.host->createWindow(traits, *this);
}

void WindowCoordinator::placeWithSavedFrame(WindowHandle& window) {
    if (!window.restoreSavedFrame()) window.center();
}

void WindowCoordinator::showPreferencesWindow() {
    QUILLMERE_DCHECK_ON_SEQUENCE(mainThread_);
    if (preferencesWindow_) {
        preferencesWindow_->makeKeyAndOrderFront();
        deps_.host->activateIgnoringOtherApps();
        return;
    }
    auto window = create(settingsTraits());
    placeWithSavedFrame(*window);
    window->makeKeyAndOrderFront();
    preferencesWindow_ = std::move(window);
    deps_.host->activateIgnoringOtherApps();
}

void WindowCoordinator::showMeetingRecordings(const std::optional<Uuid>& selectingMeeting, bool focusingSearch,
                                              const std::optional<SpeakerScope>& searchingSpeaker) {
    QUILLMERE_DCHECK_ON_SEQUENCE(mainThread_);
    if (hideStatusPanel_) hideStatusPanel_();
    if (deps_.navigation) {
        if (selectingMeeting) deps_.navigation->pendingMeetingNavigation = *selectingMeeting;
        if (focusingSearch) deps_.navigation->pendingSearchFocus = true;
        if (searchingSpeaker) deps_.navigation->pendingSpeakerSearch = *searchingSpeaker;
    }
    if (transcriptionsWindow_) {
        transcriptionsWindow_->makeKeyAndOrderFront();
    } else {
        auto window = create(meetingsTraits());
        placeWithSavedFrame(*window);
        window->makeKeyAndOrderFront();
        transcriptionsWindow_ = std::move(window);
        const bool guardEnabled =
            deps_.toolbarGuardEnabled ? deps_.toolbarGuardEnabled() : ToolbarDuplicateItemGuard::isEnabled();
        if (guardEnabled) {
            if (auto toolbar = transcriptionsWindow_->toolbar()) {
                toolbarGuard_ = ToolbarDuplicateItemGuard::create(toolbar);
            } else {
                Log::ui().debug("Meetings window toolbar: not built yet");
            }
            if (deps_.attachToolbarGuard) deps_.attachToolbarGuard(*transcriptionsWindow_);
        }
    }
    deps_.host->activateIgnoringOtherApps();
}

void WindowCoordinator::presentOnboardingIfNeeded() {
    QUILLMERE_DCHECK_ON_SEQUENCE(mainThread_);
    if (!deps_.defaults->boolForKey(kHasCompletedOnboarding)) {
        presentOnboarding();
        return;
    }
    MainQueue::shared().post([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        if (!self->deps_.permissions->hasAllRequiredPermissions(true)) {
            Log::app().warning("Permissions revoked after onboarding \u2014 showing fix alert", true);
            self->deps_.permissions->showPermissionFixAlert();
        }
        if (self->onOnboardingComplete_) self->onOnboardingComplete_();
    });
}

void WindowCoordinator::presentOnboarding() {
    QUILLMERE_DCHECK_ON_SEQUENCE(mainThread_);
    if (onboardingWindow_) {
        onboardingWindow_->makeKeyAndOrderFront();
        deps_.host->activateIgnoringOtherApps();
        return;
    }
    auto window = create(onboardingTraits());
    window->center();
    window->setCloseButtonHidden(!deps_.defaults->boolForKey(kHasAcceptedTermsAndDownload));
    onboardingWindow_ = std::move(window);
    onboardingWindow_->makeKeyAndOrderFront();
    deps_.host->activateIgnoringOtherApps();
}

void WindowCoordinator::completeOnboarding() {
    QUILLMERE_DCHECK_ON_SEQUENCE(mainThread_);
    if (deps_.stopHotKeyMonitor) deps_.stopHotKeyMonitor();
    if (onboardingWindow_) onboardingWindow_->close();
    if (onOnboardingComplete_) onOnboardingComplete_();
}

void WindowCoordinator::revertToAccessoryIfAllWindowsClosed() {
    QUILLMERE_DCHECK_ON_SEQUENCE(mainThread_);
    // The onboarding window does not keep the application in regular mode.
    if (preferencesWindow_ || transcriptionsWindow_ || meetingSummaryWindow_) return;
    deps_.host->setActivationPolicy(ActivationPolicy::accessory);
    deps_.host->activateFirstOtherRegularApplication();
}

bool WindowCoordinator::windowShouldClose(WindowHandle& window) {
    if (&window == onboardingWindow_.get() && !deps_.defaults->boolForKey(kHasCompletedOnboarding)) {
        return deps_.defaults->boolForKey(kHasAcceptedTermsAndDownload);
    }
    return true;
}

void WindowCoordinator::windowWillClose(WindowHandle& window) {
    // The handle is still in use by its caller: park it and release it on a later turn.
    auto park = [this](std::unique_ptr<WindowHandle>& slot) {
        closing_.push_back(std::move(slot));
        MainQueue::shared().post([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->closing_.clear();
        });
    };
    if (&window == preferencesWindow_.get()) {
        park(preferencesWindow_);
    } else if (&window == onboardingWindow_.get()) {
        park(onboardingWindow_);
        if (!deps_.defaults->boolForKey(kHasCompletedOnboarding) && deps_.hasReachedShortcutPractice &&
            deps_.hasReachedShortcutPractice()) {
            deps_.defaults->setBool(kHasCompletedOnboarding, true);
            if (onOnboardingComplete_) onOnboardingComplete_();
        }
    } else if (&window == transcriptionsWindow_.get()) {
        park(transcriptionsWindow_);
    } else if (&window == meetingSummaryWindow_.get()) {
        closing_.push_back(std::move(meetingSummaryWindow_));
        MainQueue::shared().post([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->closing_.clear();
        });
        tearDownMeetingSummaryWindow();
    }
    revertToAccessoryIfAllWindowsClosed();
}

void WindowCoordinator::windowDidEndLiveResize(WindowHandle& window) {
    if (&window == meetingSummaryWindow_.get()) userHasResizedSummary_ = true;
}

}  // namespace quillmere
