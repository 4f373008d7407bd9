#pragma once

#include "App/OverlayPorts.hpp"
#include "App/SummaryPanelHost.hpp"
#include "App/WindowHost.hpp"
#include "Core/SequenceChecker.hpp"
#include "Services/SpeakerScope.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace quillmere {

class NavigationCoordinator;
class ToolbarDuplicateItemGuard;
class PermissionManager;
class PreferenceStore;
class Uuid;

// The one owner of the settings, meetings, onboarding and summary windows and of the
// activation policy: regular while one of them exists, accessory once the last closes. Runs
// onboarding at launch. Main thread only (checked).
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
        // Whether the meetings window gets the toolbar duplicate-item guard (the environment's
        // switch when not given), and a hook told of each new meetings window.
        std::function<bool()> toolbarGuardEnabled;
        std::function<void(WindowHandle&)> attachToolbarGuard;
        // The meeting summary panel: its host, the managers its view model reaches, a factory
        // of view models, the re-reading of a meeting's segments and speakers from the
        // database, and the user's overlay height limit in percent.
        struct SummaryPanel {
            SummaryPanelHost* host = nullptr;
            DictationPort* dictation = nullptr;
            MeetingRecorderPort* meetings = nullptr;
            std::function<std::shared_ptr<UnifiedOverlayViewModel>()> makeViewModel;
            std::function<MeetingSummaryData(const MeetingSummaryData&)> hydratingIdentityFromDB;
            std::function<double()> overlayMaxHeightPercentage;
        } summary;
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

    // Shows or refreshes the floating summary panel for one meeting.
    void showMeetingSummaryWindow(const MeetingSummaryData& data,
                                  std::function<void(const std::string&)> onSubmitTypedQuestion = {});
    // Loads a meeting's summary data into a view model and wires its voice-question buttons.
    static void populateViewModel(UnifiedOverlayViewModel& viewModel, const MeetingSummaryData& data,
                                  std::function<void(const std::string&)> onSubmitTypedQuestion,
                                  DictationPort* transcriptionManager, bool includeCorrectionsInHistory,
                                  MeetingRecorderPort* meetings = nullptr,
                                  const std::function<MeetingSummaryData(const MeetingSummaryData&)>& hydrate = {});
    static constexpr const char* kPopulateSegmentsSource =
        "populateViewModel(_:with:onSubmitTypedQuestion:transcriptionManager:includeCorrectionsInHistory:)";

    bool windowShouldClose(WindowHandle& window) override;
    void windowWillClose(WindowHandle& window) override;
    void windowDidEndLiveResize(WindowHandle& window) override;

    WindowHandle* preferencesWindow() const { return preferencesWindow_.get(); }
    WindowHandle* onboardingWindow() const { return onboardingWindow_.get(); }
    WindowHandle* transcriptionsWindow() const { return transcriptionsWindow_.get(); }
    SummaryPanelHandle* meetingSummaryWindow() const { return meetingSummaryWindow_.get(); }
    std::shared_ptr<UnifiedOverlayViewModel> meetingSummaryViewModel() const { return meetingSummaryViewModel_; }
    std::int64_t meetingSummaryResizeCount() const { return meetingSummaryResizeCount_; }
    double lastResizeContentHeight() const { return lastResizeContentHeight_; }
    bool userHasResizedSummary() const { return userHasResizedSummary_; }
    ToolbarDuplicateItemGuard* toolbarGuard() const { return toolbarGuard_.get(); }

    // How the four windows look and behave.
    static WindowTraits settingsTraits();
    static WindowTraits meetingsTraits();
    static WindowTraits onboardingTraits();

private:
    SequenceChecker mainThread_{MainQueue::shared()};

    void enterRegularMode();
    std::unique_ptr<WindowHandle> create(const WindowTraits& traits);
    void placeWithSavedFrame(WindowHandle& window);
    void tearDownMeetingSummaryWindow();
    void populateSummaryViewModel(UnifiedOverlayViewModel& viewModel, const MeetingSummaryData& data,
                                  std::function<void(const std::string&)> onSubmitTypedQuestion);
    void createMeetingSummaryWindow(std::shared_ptr<UnifiedOverlayViewModel> viewModel);
    void scheduleSummaryResize();
    void resizeMeetingSummaryWindow();
    void closeMeetingSummaryWindow();
    bool isFrontmostAppFullScreen() const;
    void activateOrBounce();

    Collaborators deps_;
    std::function<void()> onOnboardingComplete_;
    std::function<void()> hideStatusPanel_;

    std::unique_ptr<WindowHandle> preferencesWindow_;
    std::unique_ptr<WindowHandle> onboardingWindow_;
    std::unique_ptr<WindowHandle> transcriptionsWindow_;
    std::shared_ptr<ToolbarDuplicateItemGuard> toolbarGuard_;
    std::unique_ptr<SummaryPanelHandle> meetingSummaryWindow_;
    std::shared_ptr<UnifiedOverlayViewModel> meetingSummaryViewModel_;
    // The single scheduled resize: a newer request or a teardown makes an older one stale.
    std::uint64_t summaryResizeGeneration_ = 0;
    bool summaryResizePending_ = false;
    std::int64_t meetingSummaryResizeCount_ = 0;
    double lastResizeContentHeight_ = 0;
    bool userHasResizedSummary_ = false;
    // Windows whose close is under way stay alive here until the host is done with them.
    std::vector<std::unique_ptr<WindowHandle>> closing_;
};

}  // namespace quillmere
