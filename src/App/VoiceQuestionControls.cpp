#include "App/VoiceQuestionControls.hpp"

namespace quillmere {

VoiceQuestionControls::VoiceQuestionControls(std::weak_ptr<VoiceQuestionViewState> view, VoiceInputEngine engine)
    : view_(std::move(view)), engine_(std::move(engine)) {}

void VoiceQuestionControls::onStartVoiceInput() {
    auto view = view_.lock();
    if (!view) return;
    if (!engine_.hasCachedRecognitionModels || !engine_.hasCachedRecognitionModels()) {
        ++view->voiceInputNotReadyNonce;
        return;
    }
    if (engine_.isVoiceInputActive && engine_.isVoiceInputActive()) return;
    const auto state = engine_.stateMachineState ? engine_.stateMachineState() : RecordingState::idle;
    if (state == RecordingState::starting || state == RecordingState::recording) return;
    view->isVoiceInputActive = true;
    if (!engine_.startVoiceInput) return;
    engine_.startVoiceInput([weak = view_, active = engine_.isVoiceInputActive] {
        // A start that failed clears the button again.
        if (auto v = weak.lock()) v->isVoiceInputActive = active ? active() : false;
    });
}

void VoiceQuestionControls::onStopVoiceInput() {
    auto view = view_.lock();
    if (!view || !view->isVoiceInputActive) return;
    view->isVoiceInputActive = false;
    if (!engine_.stopVoiceInput) return;
    engine_.stopVoiceInput([weak = view_](VoiceInputEngine::StopResult result) {
        auto v = weak.lock();
        if (!v) return;
        if (result.outcome == VoiceInputEngine::StopOutcome::text) {
            v->latestVoiceInputText = result.text;
            ++v->voiceInputDeliveryNonce;
        } else if (result.outcome == VoiceInputEngine::StopOutcome::noSpeech) {
            ++v->voiceInputNoSpeechNonce;
        }
    });
}

void VoiceQuestionControls::onCancelVoiceInput() {
    auto view = view_.lock();
    if (!view || !view->isVoiceInputActive) return;
    view->isVoiceInputActive = false;
    if (engine_.cancelVoiceInput) engine_.cancelVoiceInput([] {});
}

}  // namespace quillmere
