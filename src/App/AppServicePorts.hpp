#pragma once

#include "Core/Uuid.hpp"
#include "Models/MeetingTranscript.hpp"

#include <functional>
#include <set>

namespace quillmere {

// What the application delegate needs of the meeting recorder and the dictation engine. The
// launch hands in the real managers once they exist; until then the delegate holds none and
// behaves as a process that never created them.

// The dictation's recording state, in its declared order.
enum class RecordingState { idle, loadingModels, starting, recording, stopping, cancelling };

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
};

class DictationPort {
public:
    virtual ~DictationPort() = default;
    virtual RecordingState recordingState() const = 0;
    virtual void cancelTranscription() = 0;
    // Puts back the pasteboard contents a dictation saved when its restore is still pending.
    virtual void flushPendingClipboardRestore() = 0;
};

}  // namespace quillmere
