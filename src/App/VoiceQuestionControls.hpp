#pragma once

#include "App/AppServicePorts.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quillmere {

// The voice-question buttons of the overlay and the summary panel: state the view shows.
struct VoiceQuestionViewState {
    bool isVoiceInputActive = false;
    std::string latestVoiceInputText;
    // Each change makes the view react once.
    long voiceInputDeliveryNonce = 0;
    long voiceInputNoSpeechNonce = 0;
    long voiceInputNotReadyNonce = 0;
};

// What the dictation engine offers for spoken questions.
struct VoiceInputEngine {
    enum class StopOutcome { text, noSpeech, other };
    struct StopResult {
        StopOutcome outcome = StopOutcome::other;
        std::string text;
    };
    std::function<bool()> hasCachedRecognitionModels;
    std::function<bool()> isVoiceInputActive;
    std::function<RecordingState()> stateMachineState;
    // Asynchronous; the completion runs on the main queue.
    std::function<void(std::function<void()> done)> startVoiceInput;
    std::function<void(std::function<void(StopResult)> done)> stopVoiceInput;
    std::function<void(std::function<void()> done)> cancelVoiceInput;
};

// The engine's operations over the dictation manager; with none, voice input is never ready.
VoiceInputEngine voiceInputEngine(DictationPort* dictation);

// Start, stop and cancel of a spoken question. The button state changes at once and is
// corrected after a start; callbacks touch the view state only while it still exists.
class VoiceQuestionControls {
public:
    VoiceQuestionControls(std::weak_ptr<VoiceQuestionViewState> view, VoiceInputEngine engine);

    void onStartVoiceInput();
    void onStopVoiceInput();
    void onCancelVoiceInput();

private:
    std::weak_ptr<VoiceQuestionViewState> view_;
    VoiceInputEngine engine_;
};

}  // namespace quillmere
