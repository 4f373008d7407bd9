#pragma once

#include "App/AppServicePorts.hpp"

#include <functional>
#include <optional>
#include <string>

namespace quillmere {

// The global shortcut registry's operations for the cancel shortcut.
struct CancelShortcutRegistry {
    std::function<void(std::function<void()> handler)> setCancelKeyDownHandler;
    std::function<void()> removeCancelHandlers;  // key-down and key-up
    std::function<void()> updateBindings;
};

// Keeps the cancel shortcut registered exactly while a dictation is starting or recording.
class CancelShortcutRegistration {
public:
    CancelShortcutRegistration(CancelShortcutRegistry registry, DictationPort* dictation);

    // Called on every change of the dictation's recording state; reads the state again.
    void updateCancelShortcutRegistration();
    bool isCancelShortcutRegistered() const { return registered_; }

private:
    CancelShortcutRegistry registry_;
    DictationPort* dictation_;
    bool registered_ = false;
};

// What dismissing the overlay means: cancel a dictation, cancel voice input, or hide the
// overlay and end the instruction session.
struct OverlayDismissal {
    struct Overlay {
        std::function<bool()> hasPanel;
        std::function<std::string()> modeName;
        std::function<void()> hide;
    };
    struct Dictation {
        std::function<RecordingState()> stateMachineState;
        std::function<bool()> isVoiceInputActive;
        std::function<void()> cancelTranscription;
        std::function<void()> cancelVoiceInput;       // asynchronous: started, not awaited
        std::function<void()> endInstructionSession;  // asynchronous: started, not awaited
    };
    static void dismissOverlay(const Overlay& overlay, const Dictation& dictation);
};

const char* recordingStateName(RecordingState state);

}  // namespace quillmere
