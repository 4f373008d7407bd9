#include "App/RecordingShortcuts.hpp"

#include "Core/EnumText.hpp"
#include "Core/MainQueue.hpp"
#include "Utilities/DevLogger.hpp"

namespace quillmere {

const char* recordingStateName(RecordingState state) {
    static constexpr EnumTextTable<RecordingState, 6> kNames{{
        {RecordingState::idle, "idle"},
        {RecordingState::loadingModels, "loadingModels"},
        {RecordingState::starting, "starting"},
        {RecordingState::recording, "recording"},
        {RecordingState::stopping, "stopping"},
        {RecordingState::cancelling, "cancelling"},
    }};
    return enumText(kNames, state, "idle").data();
}

CancelShortcutRegistration::CancelShortcutRegistration(CancelShortcutRegistry registry, DictationPort* dictation)
    : registry_(std::move(registry)), dictation_(dictation) {}

void CancelShortcutRegistration::updateCancelShortcutRegistration() {
    if (!dictation_) return;
    const auto state = dictation_->recordingState();
    const bool active = state == RecordingState::starting || state == RecordingState::recording;
    if (active && !registered_) {
        auto* dictation = dictation_;
        // The key monitor may call from its event callback: only hop to the main queue there.
        registry_.setCancelKeyDownHandler([dictation] {
            MainQueue::shared().post([dictation] {
                Log::app().debug(std::string("Cancel hotkey triggered (state=") +
                                 recordingStateName(dictation->recordingState()) + ")");
                dictation->cancelTranscription();
            });
        });
        if (registry_.updateBindings) registry_.updateBindings();
        registered_ = true;
        Log::app().debug("Cancel hotkey registered");
    } else if (!active && registered_) {
        if (registry_.removeCancelHandlers) registry_.removeCancelHandlers();
        if (registry_.updateBindings) registry_.updateBindings();
        registered_ = false;
        Log::app().debug("Cancel hotkey unregistered (app idle)");
    }
}

void OverlayDismissal::dismissOverlay(const Overlay& overlay, const Dictation& dictation) {
    if (!overlay.hasPanel || !overlay.hasPanel()) return;
    const auto state = dictation.stateMachineState ? dictation.stateMachineState() : RecordingState::idle;
    if (state == RecordingState::starting || state == RecordingState::recording) {
        Log::app().debug("Escape: canceling active recording");
        if (dictation.cancelTranscription) dictation.cancelTranscription();
        return;
    }
    if (dictation.isVoiceInputActive && dictation.isVoiceInputActive()) {
        Log::app().debug("Escape: canceling active voice input");
        if (dictation.cancelVoiceInput) dictation.cancelVoiceInput();
        return;
    }
    Log::app().debug("Dismissing overlay (mode=" + (overlay.modeName ? overlay.modeName() : std::string()) + ")");
    if (overlay.hide) overlay.hide();
    if (dictation.endInstructionSession) dictation.endInstructionSession();
}

}  // namespace quillmere
