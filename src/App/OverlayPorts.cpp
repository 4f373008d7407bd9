#include "App/OverlayPorts.hpp"

#include "Core/EnumText.hpp"
#include "Utilities/DevLogger.hpp"

#include <atomic>

namespace quillmere {

namespace {

void notBuilt(const char* subsystem, const char* operation) {
    Log::app().notice(std::string(subsystem) + " (" + operation + "): not built yet");
}

class NotBuiltViewModel final : public UnifiedOverlayViewModel {
public:
    void setRecordingTab(RecordingTab tab) override { activeRecordingTab = tab; }
    void transitionToSummary(const SummaryTransition& s) override {
        notBuilt("Overlay view model", "transitionToSummary");
        meetingId = s.meetingId;
    }
    void setSegments(const std::vector<MeetingSpeakerSegment>&, const std::string&) override {
        notBuilt("Overlay view model", "setSegments");
    }
    void setMeetingSpeakers(const std::vector<MeetingSpeaker>&) override {
        notBuilt("Overlay view model", "setMeetingSpeakers");
    }
    void recomputeFlagDerivations() override { notBuilt("Overlay view model", "recomputeFlagDerivations"); }
    void updateConversationHistory(const std::vector<QAHistoryEntry>&) override {
        notBuilt("Overlay view model", "updateConversationHistory");
    }
};

// An overlay that never has a panel: the launch's routing then takes its no-panel paths.
class NotBuiltOverlay final : public OverlayPort {
public:
    bool hasPanel() const override { return false; }
    bool isMinimized() const override { return false; }
    std::shared_ptr<UnifiedOverlayViewModel> viewModel() const override { return nullptr; }
    void showMeetingHub(const std::string&) override { notBuilt("Overlay window", "showMeetingHub"); }
    void restore() override { notBuilt("Overlay window", "restore"); }
    void attachPanelToLiveMeeting() override { notBuilt("Overlay window", "attachPanelToLiveMeeting"); }
    void makePanelKeyAndFront() override {}
    void prepareHeadlessMeetingStart(std::optional<bool>) override {
        notBuilt("Overlay window", "prepareHeadlessMeetingStart");
    }
    void hide() override { notBuilt("Overlay window", "hide"); }
};

class NotBuiltStatusPanel final : public StatusPanelPort {
public:
    bool isPanelVisible() const override { return false; }
    void showPanel() override { notBuilt("Status panel", "showPanel"); }
    void hidePanel() override {}
    void setOnboardingWindowOpen(bool) override {}
};

class NotBuiltHotkeyCoordinator final : public HotkeyCoordinatorPort {
public:
    void setupGlobalHotkey() override { notBuilt("Hot keys", "setupGlobalHotkey"); }
    void setupInstructionHotkey() override {}
    void setupMeetingAssistantHotkey() override {}
    void setupRefreshAssistantHotkey() override {}
    void setupMouseButtonMonitor() override {}
    void observeRecordingState() override {}
    void observeMeetingStateForFlagHotkey() override {}
};

class NotBuiltMeetingAssistant final : public MeetingAssistantPort {
public:
    void toggleOrBrief() override { notBuilt("Meeting assistant", "toggleOrBrief"); }
    void userRequestedRefresh(bool, bool) override { notBuilt("Meeting assistant", "userRequestedRefresh"); }
    void submitBriefingQuestion(const std::string&) override {
        notBuilt("Meeting assistant", "submitBriefingQuestion");
    }
    void meetingWillStart() override { notBuilt("Meeting assistant", "meetingWillStart"); }
    void meetingDidStart() override { notBuilt("Meeting assistant", "meetingDidStart"); }
    void meetingDidStop() override { notBuilt("Meeting assistant", "meetingDidStop"); }
};

}  // namespace

const char* overlayModeName(OverlayMode mode) {
    static constexpr EnumTextTable<OverlayMode, 6> kNames{{
        {OverlayMode::meetingStart, "meetingStart"},
        {OverlayMode::meetingRecording, "meetingRecording"},
        {OverlayMode::meetingSummary, "meetingSummary"},
        {OverlayMode::geminiResponse, "geminiResponse"},
        {OverlayMode::meetingAssistant, "meetingAssistant"},
        {OverlayMode::meetingHub, "meetingHub"},
    }};
    return enumText(kNames, mode, "meetingHub").data();
}

std::shared_ptr<OverlayPort> notBuiltOverlay() { return std::make_shared<NotBuiltOverlay>(); }
std::shared_ptr<UnifiedOverlayViewModel> notBuiltOverlayViewModel() { return std::make_shared<NotBuiltViewModel>(); }
std::unique_ptr<StatusPanelPort> notBuiltStatusPanel() { return std::make_unique<NotBuiltStatusPanel>(); }
std::unique_ptr<HotkeyCoordinatorPort> notBuiltHotkeyCoordinator() {
    return std::make_unique<NotBuiltHotkeyCoordinator>();
}
std::unique_ptr<MeetingAssistantPort> notBuiltMeetingAssistant() {
    return std::make_unique<NotBuiltMeetingAssistant>();
}

// Defaults of the manager ports' later operations.

void MeetingRecorderPort::startManualMeeting(std::function<void()>) { notBuilt("Meeting recorder", "startMeeting"); }

std::optional<EnrichmentFailureReason> MeetingRecorderPort::enrichmentFailureReason(const Uuid&,
                                                                                    MeetingEnrichmentStatus) const {
    return std::nullopt;
}

void MeetingRecorderPort::promptForPrimaryUserIfNeeded(const Uuid&) {
    notBuilt("Primary user recognition", "promptForPrimaryUserIfNeeded");
}

void DictationPort::toggleRecording(RecordingIntent) { notBuilt("Dictation", "toggleRecording"); }
void DictationPort::requestModelWarmup(bool) { notBuilt("Dictation", "requestModelWarmup"); }
void DictationPort::startVoiceInput(std::function<void()>) { notBuilt("Dictation", "startVoiceInput"); }
void DictationPort::stopVoiceInput(std::function<void(VoiceInputStopResult)>) {
    notBuilt("Dictation", "stopVoiceInput");
}
void DictationPort::cancelVoiceInput(std::function<void()>) { notBuilt("Dictation", "cancelVoiceInput"); }
void DictationPort::endInstructionSession(std::function<void()>) { notBuilt("Instructions", "endInstructionSession"); }
void DictationPort::submitTypedQuestion(const std::string&) { notBuilt("Dictation", "submitTypedQuestion"); }

}  // namespace quillmere
