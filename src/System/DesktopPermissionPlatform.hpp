#pragma once

#include "System/PermissionPlatform.hpp"

namespace quillmere {

// The Linux desktop's answers: recording rights are whatever the audio server lets this user
// open (the default source for the microphone, the default sink's monitor for system audio);
// "accessibility" is an X11 display offering the XTest extension, which text insertion and
// key posting need. Linux has no prompt for either, so requests answer from the probe.
class DesktopPermissionPlatform : public PermissionPlatform {
public:
    MicrophoneAccess microphoneAccess() override;
    bool requestMicrophoneAccess() override;
    std::unique_ptr<TestCapture> makeSystemAudioTestCapture() override;
    bool isAccessibilityTrusted() override;
    void promptForAccessibility() override;
    bool openSettingsUrl(const std::string& url) override;
};

std::unique_ptr<PermissionPlatform> makeDesktopPermissionPlatform();

}  // namespace quillmere
