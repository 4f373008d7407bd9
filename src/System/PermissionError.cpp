#include "System/PermissionError.hpp"

namespace quillmere {

PermissionError::PermissionError(Kind kind)
    : std::runtime_error(descriptionFor(kind)), kind_(kind), recoverySuggestion_(recoverySuggestionFor(kind)) {}

std::string PermissionError::descriptionFor(Kind kind) {
    switch (kind) {
    case Kind::microphoneDenied:
        return "Microphone access is required to record audio.";
    case Kind::accessibilityDenied:
        return "Accessibility access is required to paste transcriptions.";
    case Kind::systemAudioDenied:
        return "System audio recording access is required to capture audio from meetings and calls.";
    }
    return {};
}

std::string PermissionError::recoverySuggestionFor(Kind kind) {
    switch (kind) {
    case Kind::microphoneDenied:
        return "Enable Quillmere under System Settings \u2192 Privacy & Security \u2192 Microphone.";
    case Kind::accessibilityDenied:
        return "Enable Quillmere under System Settings \u2192 Privacy & Security \u2192 Accessibility.";
    case Kind::systemAudioDenied:
        return "Enable Quillmere under System Settings \u2192 Privacy & Security \u2192 System Audio Recording Only.";
    }
    return {};
}

}  // namespace quillmere
