#include "System/PermissionError.hpp"

#include "Core/EnumText.hpp"

namespace quillmere {

PermissionError::PermissionError(Kind kind)
    : std::runtime_error(descriptionFor(kind)), kind_(kind), recoverySuggestion_(recoverySuggestionFor(kind)) {}

std::string PermissionError::descriptionFor(Kind kind) {
    static constexpr EnumTextTable<Kind, 3> kTexts{{
        {Kind::microphoneDenied, "Microphone access is required to record audio."},
        {Kind::accessibilityDenied, "Accessibility access is required to paste transcriptions."},
        {Kind::systemAudioDenied,
         "System audio recording access is required to capture audio from meetings and calls."},
    }};
    return std::string(enumText(kTexts, kind));
}

std::string PermissionError::recoverySuggestionFor(Kind kind) {
    switch (kind) {
    case Kind::microphoneDenied:
        return "Check in your desktop's sound settings that a microphone is on and not muted, and in its privacy "
               "settings that Quillmere may use it.";
    case Kind::accessibilityDenied:
        return "Allow Quillmere to type and to watch keyboard shortcuts in your desktop's privacy settings (keyboard "
               "access for applications); on X11 the XTest extension is needed.";
    case Kind::systemAudioDenied:
        return "Check in your desktop's sound settings that an output device is on, so that Quillmere can record "
               "what it plays.";
    }
    return {};
}

}  // namespace quillmere
