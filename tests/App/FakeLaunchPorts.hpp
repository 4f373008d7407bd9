#pragma once

#include "App/AppServicePorts.hpp"
#include "App/OverlayPorts.hpp"
#include "App/SummaryPanelHost.hpp"

#include <string>
#include <vector>

namespace quillmere {

// Managers, overlay and coordinators that write what they are asked into one shared log.
using CallLog = std::vector<std::string>;

struct FakeMeetings : MeetingRecorderPort {
    CallLog& log;
    MeetingRecordingState current;
    std::optional<Uuid> currentMeeting;
    std::set<std::string> recoveryImportsInFlight;
    explicit FakeMeetings(CallLog& l) : log(l) {}
    MeetingRecordingState state() const override { return current; }
    bool hasMeetingActivity() const override { return false; }
    std::set<std::string> recoveryImportInFlightMeetingIds() const override { return recoveryImportsInFlight; }
    void stopMeeting(std::function<void()> done) override {
        log.push_back("stopMeeting");
        done();
    }
    void cancelMeeting(std::function<void()> done) override {
        log.push_back("cancelMeeting");
        done();
    }
    void cancelRemoteMediaFetchesForTermination() override {}
    void startManualMeeting(std::function<void()> done) override {
        log.push_back("startMeeting");
        done();
    }
    std::optional<Uuid> currentMeetingId() const override { return currentMeeting; }
    void promptForPrimaryUserIfNeeded(const Uuid&) override { log.push_back("promptPrimaryUser"); }
};

struct FakeDictation : DictationPort {
    CallLog& log;
    RecordingState state = RecordingState::idle;
    bool voiceActive = false;
    bool modelsCached = true;
    VoiceInputStopResult stopResult;
    explicit FakeDictation(CallLog& l) : log(l) {}
    void set(RecordingState s) {
        state = s;
        recordingStateChanged.emit(s);
    }
    RecordingState recordingState() const override { return state; }
    void cancelTranscription() override { log.push_back("cancelTranscription"); }
    void flushPendingClipboardRestore() override {}
    void toggleRecording(RecordingIntent intent) override {
        log.push_back(intent == RecordingIntent::append ? "toggleRecording append" : "toggleRecording transform");
    }
    void requestModelWarmup(bool showOverlay) override {
        log.push_back(std::string("warmup ") + (showOverlay ? "overlay" : "quiet"));
    }
    bool hasCachedRecognitionModels() const override { return modelsCached; }
    std::optional<std::string> warmupError;
    std::optional<std::string> modelWarmupError() const override { return warmupError; }
    void clearModelWarmupError() override {
        log.push_back("clearModelWarmupError");
        warmupError.reset();
        modelWarmupErrorChanged.emit(warmupError);
    }
    bool isVoiceInputActive() const override { return voiceActive; }
    void startVoiceInput(std::function<void()> done) override {
        log.push_back("startVoiceInput");
        voiceActive = true;
        done();
    }
    void stopVoiceInput(std::function<void(VoiceInputStopResult)> done) override {
        log.push_back("stopVoiceInput");
        voiceActive = false;
        done(stopResult);
    }
    void cancelVoiceInput(std::function<void()> done) override {
        log.push_back("cancelVoiceInput");
        voiceActive = false;
        done();
    }
    void endInstructionSession(std::function<void()> done) override {
        log.push_back("endInstructionSession");
        done();
    }
    void submitTypedQuestion(const std::string& question) override { log.push_back("dictation question " + question); }
};

struct FakeViewModel : UnifiedOverlayViewModel {
    CallLog& log;
    explicit FakeViewModel(CallLog& l) : log(l) {}
    void setRecordingTab(RecordingTab tab) override {
        activeRecordingTab = tab;
        log.push_back("tab " + std::to_string(static_cast<int>(tab)));
    }
    void transitionToSummary(const SummaryTransition& s) override {
        meetingId = s.meetingId;
        mode = OverlayMode::meetingSummary;
        log.push_back("transitionToSummary " + s.title);
    }
    void setSegments(const std::vector<MeetingSpeakerSegment>& segments, const std::string&) override {
        log.push_back("segments " + std::to_string(segments.size()));
    }
    void setMeetingSpeakers(const std::vector<MeetingSpeaker>&) override { log.push_back("speakers"); }
    void recomputeFlagDerivations() override { log.push_back("recomputeFlags"); }
    void updateConversationHistory(const std::vector<QAHistoryEntry>&) override { log.push_back("history"); }
};

struct FakeOverlay : OverlayPort {
    CallLog& log;
    bool panel = false;
    bool minimized = false;
    std::shared_ptr<FakeViewModel> model;
    explicit FakeOverlay(CallLog& l) : log(l) {}
    bool hasPanel() const override { return panel; }
    bool isMinimized() const override { return minimized; }
    std::shared_ptr<UnifiedOverlayViewModel> viewModel() const override { return model; }
    void showMeetingHub(const std::string& source) override { log.push_back("hub " + source); }
    void restore() override { log.push_back("restore"); }
    void attachPanelToLiveMeeting() override {
        log.push_back("attach");
        panel = true;
    }
    void makePanelKeyAndFront() override { log.push_back("panelFront"); }
    void prepareHeadlessMeetingStart(std::optional<bool>) override { log.push_back("headless"); }
    void hide() override { log.push_back("hideOverlay"); }
};

struct FakeStatusPanel : StatusPanelPort {
    CallLog& log;
    bool visible = false;
    explicit FakeStatusPanel(CallLog& l) : log(l) {}
    bool isPanelVisible() const override { return visible; }
    void showPanel() override {
        visible = true;
        log.push_back("showPanel");
    }
    void hidePanel() override {
        visible = false;
        log.push_back("hidePanel");
    }
    void setOnboardingWindowOpen(bool) override {}
};

struct FakeHotkeys : HotkeyCoordinatorPort {
    CallLog& log;
    explicit FakeHotkeys(CallLog& l) : log(l) {}
    void setupGlobalHotkey() override { log.push_back("setupGlobalHotkey"); }
    void setupInstructionHotkey() override { log.push_back("setupInstructionHotkey"); }
    void setupMeetingAssistantHotkey() override { log.push_back("setupMeetingAssistantHotkey"); }
    void setupRefreshAssistantHotkey() override { log.push_back("setupRefreshAssistantHotkey"); }
    void setupMouseButtonMonitor() override { log.push_back("setupMouseButtonMonitor"); }
    void observeRecordingState() override { log.push_back("observeRecordingState"); }
    void observeMeetingStateForFlagHotkey() override { log.push_back("observeMeetingStateForFlagHotkey"); }
};

struct FakeAssistant : MeetingAssistantPort {
    CallLog& log;
    explicit FakeAssistant(CallLog& l) : log(l) {}
    void toggleOrBrief() override { log.push_back("toggleOrBrief"); }
    void userRequestedRefresh(bool force, bool skip) override {
        log.push_back(std::string("refresh ") + (force ? "force" : "plain") + (skip ? " skip" : ""));
    }
    void submitBriefingQuestion(const std::string& q) override { log.push_back("briefing " + q); }
    void meetingWillStart() override { log.push_back("meetingWillStart"); }
    void meetingDidStart() override { log.push_back("meetingDidStart"); }
    void meetingDidStop() override { log.push_back("meetingDidStop"); }
};

}  // namespace quillmere
