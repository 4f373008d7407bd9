#include "App/VoiceQuestionControls.hpp"

namespace quillmere {

VoiceInputEngine voiceInputEngine(DictationPort* dictation) {
    VoiceInputEngine engine;
    if (!dictation) return engine;
    engine.hasCachedRecognitionModels = [dictation] { return dictation->hasCachedRecognitionModels(); };
    engine.isVoiceInputActive = [dictation] { return dictation->isVoiceInputActive(); };
    engine.stateMachineState = [dictation] { return dictation->stateMachineState(); };
    engine.startVoiceInput = [dictation](std::function<void()> done) { dictation->startVoiceInput(std::move(done)); };
    engine.stopVoiceInput = [dictation](std::function<void(VoiceInputEngine::StopResult)> done) {
        dictation->stopVoiceInput([done = std::move(done)](VoiceInputStopResult result) {
            using O = VoiceInputStopResult::Outcome;
            const auto outcome = result.outcome == O::text       ? VoiceInputEngine::StopOutcome::text
                                 : result.outcome == O::noSpeech ? VoiceInputEngine::StopOutcome::noSpeech
                                                                 : VoiceInputEngine::StopOutcome::other;
            done({outcome, std::move(result.text)});
        });
    };
    engine.cancelVoiceInput = [dictation](std::function<void()> done) { dictation->cancelVoiceInput(std::move(done)); };
    return engine;
}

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
