#pragma once

#include "App/AppServicePorts.hpp"
#include "App/OverlayRouting.hpp"
#include "App/VoiceQuestionControls.hpp"
#include "Core/Instant.hpp"
#include "Core/Json.hpp"
#include "Core/Uuid.hpp"
#include "Models/ActionItem.hpp"
#include "Models/ContextSourceSnapshot.hpp"
#include "Models/EnrichmentFailureReason.hpp"
#include "Models/MeetingEnrichmentStatus.hpp"
#include "Models/MeetingFlag.hpp"
#include "Models/MeetingQA.hpp"
#include "Models/MeetingSpeaker.hpp"
#include "Models/MeetingSpeakerSegment.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {

// What the launch, the window coordinator and the summary panel need of the overlay window,
// its view model, the status panel, the hot-key coordinator and the live meeting assistant.
// Each has a stand-in that says its subsystem is not built yet (`notBuilt...`); the real ones
// implement the same classes.

enum class OverlayMode { meetingStart, meetingRecording, meetingSummary, geminiResponse, meetingAssistant, meetingHub };
const char* overlayModeName(OverlayMode mode);

// The summary view's data for one saved meeting.
struct MeetingSummaryData {
    std::string title;
    std::string summary;
    std::string overview;
    std::vector<ActionItem> actionItems;
    bool isOnDevice = false;
    std::optional<Uuid> meetingId;
    std::optional<Instant> meetingStartDate;
    Json speakerSuggestions = Json::array();
    std::vector<MeetingSpeakerSegment> segments;
    std::vector<MeetingSpeaker> meetingSpeakers;
    bool showingTranscript = false;
    std::vector<QAHistoryEntry> conversationHistory;
    std::optional<MeetingEnrichmentStatus> enrichmentStatus;
    std::vector<ContextSourceSnapshot> contextSources;
    bool micSingleSpeakerMode = false;
    std::vector<MeetingFlag> flags;
};

// The summary state `transitionToSummary` switches a view model to.
struct SummaryTransition {
    std::string title, summary;
    std::vector<ActionItem> actionItems;
    std::string overview;
    std::optional<Uuid> meetingId;
    std::optional<Instant> meetingStartDate;
    Json speakerSuggestions;
    bool includeCorrectionsInHistory = false;
    bool isOnDevice = false;
    std::vector<MeetingFlag> flags;
};

// The observable view model of the overlay and the summary panel. Plain fields are state the
// views show; the virtual operations are the view model's own behaviour. Main thread.
class UnifiedOverlayViewModel {
public:
    virtual ~UnifiedOverlayViewModel() = default;

    OverlayMode mode = OverlayMode::meetingHub;
    MeetingRecordingState meetingState;
    RecordingTab activeRecordingTab = RecordingTab::assistant;
    bool initialSummaryContentReady = false;
    std::string currentQuestion;
    std::string responseText;
    std::optional<Uuid> meetingId;
    std::vector<MeetingFlag> meetingFlags;
    std::vector<ContextSourceSnapshot> meetingContextSources;
    bool transcriptPreviewReady = false;
    bool showingTranscript = false;
    std::optional<MeetingEnrichmentStatus> enrichmentStatus;
    std::optional<EnrichmentFailureReason> enrichmentFailureReason;
    bool micSingleSpeakerMode = false;
    // The voice-question button state and its counters.
    std::shared_ptr<VoiceQuestionViewState> voice = std::make_shared<VoiceQuestionViewState>();

    std::function<void()> onOpenPreferences;
    std::function<void(const std::string&)> onSubmitTypedQuestion;
    std::function<void()> onStartVoiceInput;
    std::function<void()> onStopVoiceInput;
    std::function<void()> onCancelVoiceInput;
    std::function<void()> onDismiss;
    std::function<void()> onInitialSummaryContentReady;
    std::function<void()> onRevealInHistory;
    std::function<void()> onNavigateBack;

    virtual void setRecordingTab(RecordingTab tab) = 0;
    virtual void transitionToSummary(const SummaryTransition& summary) = 0;
    virtual void setSegments(const std::vector<MeetingSpeakerSegment>& segments, const std::string& source) = 0;
    virtual void setMeetingSpeakers(const std::vector<MeetingSpeaker>& speakers) = 0;
    virtual void recomputeFlagDerivations() = 0;
    virtual void updateConversationHistory(const std::vector<QAHistoryEntry>& history) = 0;
};

// The overlay window (one per process). Main thread.
class OverlayPort {
public:
    virtual ~OverlayPort() = default;

    // Callbacks the launch installs.
    std::function<void()> onShowAllMeetings;
    std::function<void()> onSearchAllMeetings;
    std::function<void(const Uuid&)> onRevealMeetingInHistory;
    std::function<void(const std::string&)> onSubmitTypedQuestion;
    std::function<void()> onStartVoiceInput;
    std::function<void()> onStopVoiceInput;
    std::function<void()> onCancelVoiceInput;

    virtual bool hasPanel() const = 0;
    virtual bool isMinimized() const = 0;
    virtual std::shared_ptr<UnifiedOverlayViewModel> viewModel() const = 0;
    virtual void showMeetingHub(const std::string& source) = 0;
    virtual void restore() = 0;
    virtual void attachPanelToLiveMeeting() = 0;
    virtual void makePanelKeyAndFront() = 0;
    // Before a meeting starts without the floating panel.
    virtual void prepareHeadlessMeetingStart(std::optional<bool> offlineMode) = 0;
    // Saves the panel's position and orders it out; the view model is kept.
    virtual void hide() = 0;
};

// The menu-bar status panel and what its buttons call.
struct StatusPanelCallbacks {
    std::function<void()> showPreferences;
    std::function<void()> quitApp;
    std::function<void()> showMeetingRecordings;
    std::function<void()> toggleMeetingRecording;
    std::function<void()> showPrepareMeeting;
    std::function<void()> presentOnboarding;
    std::function<void(const Uuid& meetingId)> openMeeting;
    std::function<void()> showLiveMeeting;
};

class StatusPanelPort {
public:
    virtual ~StatusPanelPort() = default;
    virtual bool isPanelVisible() const = 0;
    virtual void showPanel() = 0;
    virtual void hidePanel() = 0;
    // Held weakly by the real panel: the onboarding window of the moment, or none.
    virtual void setOnboardingWindowOpen(bool open) = 0;
};

class HotkeyCoordinatorPort {
public:
    virtual ~HotkeyCoordinatorPort() = default;
    // Registers the hot keys and observers, in this order.
    virtual void setupGlobalHotkey() = 0;
    virtual void setupInstructionHotkey() = 0;
    virtual void setupMeetingAssistantHotkey() = 0;
    virtual void setupRefreshAssistantHotkey() = 0;
    virtual void setupMouseButtonMonitor() = 0;
    virtual void observeRecordingState() = 0;
    virtual void observeMeetingStateForFlagHotkey() = 0;
};

// The two callbacks a hot-key coordinator is created with.
struct HotkeyCoordinatorCallbacks {
    std::function<void()> toggleMeetingAssistant;
    std::function<void()> refreshMeetingAssistant;
};

class MeetingAssistantPort {
public:
    virtual ~MeetingAssistantPort() = default;
    // Asynchronous: started, not awaited.
    virtual void toggleOrBrief() = 0;
    virtual void userRequestedRefresh(bool forceShowAssistant, bool allowSkipIfUnchanged) = 0;
    virtual void submitBriefingQuestion(const std::string& question) = 0;
    virtual void meetingWillStart() = 0;
    virtual void meetingDidStart() = 0;
    virtual void meetingDidStop() = 0;
};

std::shared_ptr<OverlayPort> notBuiltOverlay();
std::shared_ptr<UnifiedOverlayViewModel> notBuiltOverlayViewModel();
std::unique_ptr<StatusPanelPort> notBuiltStatusPanel();
std::unique_ptr<HotkeyCoordinatorPort> notBuiltHotkeyCoordinator();
std::unique_ptr<MeetingAssistantPort> notBuiltMeetingAssistant();

}  // namespace quillmere
