#pragma once

#include "Core/Signal.hpp"
#include "Core/Uuid.hpp"
#include "Models/MeetingEnrichmentStatus.hpp"
#include "Models/MeetingTranscript.hpp"

#include <functional>
#include <optional>
#include <set>
#include <string>

namespace quillmere {

class EnrichmentFailureReason;

// What the application delegate needs of the meeting recorder and the dictation engine. The
// launch hands in the real managers once they exist; until then the delegate holds none and
// behaves as a process that never created them. Operations added after the first ones have a
// default that says the subsystem is not built yet, so a partial manager still links.

// The dictation's recording state, in its declared order.
enum class RecordingState { idle, loadingModels, starting, recording, stopping, cancelling };

enum class RecordingIntent { append, transform };

// Callbacks the launch installs on the meeting recorder; each is called on the main thread.
struct MeetingRecorderCallbacks {
    std::function<void()> onRecordingWillStart;
    std::function<void()> onRecordingStarted;
    std::function<void()> onRecordingStopped;
    std::function<void(bool offline)> onLiveOfflineModeChanged;
    std::function<void(const std::string& question)> onMeetingSummarySubmitTypedQuestion;
    std::function<void()> onMeetingSummaryDismiss;
    std::function<void()> onHideStatusPanel;
    std::function<void(const Uuid& meetingId)> onMeetingStoppedRevealHistory;
};

class MeetingRecorderPort {
public:
    virtual ~MeetingRecorderPort() = default;
    virtual MeetingRecordingState state() const = 0;
    // Meetings whose recording or post-stop processing still runs.
    virtual bool hasMeetingActivity() const = 0;
    virtual std::set<std::string> recoveryImportInFlightMeetingIds() const = 0;
    // Asynchronous: `done` runs on the main queue when the call has finished.
    virtual void stopMeeting(std::function<void()> done) = 0;
    virtual void cancelMeeting(std::function<void()> done) = 0;
    virtual void cancelRemoteMediaFetchesForTermination() = 0;

    // A manual start without title or triggering application; asynchronous like stopMeeting.
    virtual void startManualMeeting(std::function<void()> done);
    virtual std::optional<Uuid> currentMeetingId() const { return std::nullopt; }
    virtual MeetingRecorderCallbacks& callbacks() { return callbacks_; }
    // The reason to show for a saved meeting's failed enrichment, if the manager knows one.
    virtual std::optional<EnrichmentFailureReason> enrichmentFailureReason(const Uuid& meetingId,
                                                                           MeetingEnrichmentStatus status) const;
    virtual void promptForPrimaryUserIfNeeded(const Uuid& meetingId);

    // Emitted on the main thread after every change of `state()`.
    Signal<const MeetingRecordingState&> stateChanged;

protected:
    MeetingRecorderCallbacks callbacks_;
};

// The outcome of a spoken question that ended.
struct VoiceInputStopResult {
    enum class Outcome { text, noSpeech, other };
    Outcome outcome = Outcome::other;
    std::string text;
};

class DictationPort {
public:
    virtual ~DictationPort() = default;
    virtual RecordingState recordingState() const = 0;
    virtual void cancelTranscription() = 0;
    // Puts back the pasteboard contents a dictation saved when its restore is still pending.
    virtual void flushPendingClipboardRestore() = 0;

    // Emitted after every change of `recordingState()`.
    Signal<RecordingState> recordingStateChanged;
    // The state of the dictation's recording state machine.
    virtual RecordingState stateMachineState() const { return recordingState(); }
    virtual void toggleRecording(RecordingIntent intent);
    virtual void requestModelWarmup(bool showOverlay);
    // The description of the last failed model warm-up, none otherwise; cleared before a retry.
    virtual std::optional<std::string> modelWarmupError() const { return std::nullopt; }
    virtual void clearModelWarmupError() {}
    // Emitted on the main thread after every change of `modelWarmupError()`.
    Signal<const std::optional<std::string>&> modelWarmupErrorChanged;
    virtual bool hasCachedRecognitionModels() const { return false; }
    virtual bool isVoiceInputActive() const { return false; }
    // Asynchronous; completions run on the main queue.
    virtual void startVoiceInput(std::function<void()> done);
    virtual void stopVoiceInput(std::function<void(VoiceInputStopResult)> done);
    virtual void cancelVoiceInput(std::function<void()> done);
    virtual void endInstructionSession(std::function<void()> done);
    // Answers a typed question about meetings, with no target view model.
    virtual void submitTypedQuestion(const std::string& question);
    // Called when the user dismisses the dictation overlay.
    std::function<void()> onOverlayDismiss;
};

}  // namespace quillmere
