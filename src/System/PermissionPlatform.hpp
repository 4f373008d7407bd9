#pragma once

#include <memory>
#include <string>

namespace quillmere {

// What the permission manager needs from the desktop: whether the microphone can be recorded,
// a test capture of the system's audio output, and whether synthetic input (text insertion,
// global keys) is possible. The Linux implementation asks the audio server and the X server.
class PermissionPlatform {
public:
    enum class MicrophoneAccess { authorized, denied, notDetermined, restricted };

    virtual ~PermissionPlatform() = default;

    virtual MicrophoneAccess microphoneAccess() = 0;
    // Asks the user for the microphone where the desktop has such a question; answers granted.
    virtual bool requestMicrophoneAccess() = 0;

    // A capture of the system's audio output, started and stopped again. `begin` throws when
    // the capture cannot start; `end` never throws.
    class TestCapture {
    public:
        virtual ~TestCapture() = default;
        virtual void begin() = 0;
        virtual void end() noexcept = 0;
    };
    virtual std::unique_ptr<TestCapture> makeSystemAudioTestCapture() = 0;

    virtual bool isAccessibilityTrusted() = 0;
    // Shows the desktop's own request for the accessibility grant, where there is one.
    virtual void promptForAccessibility() = 0;

    // Opens a settings page named by URL text; false when nothing could be opened.
    virtual bool openSettingsUrl(const std::string& url) = 0;
};

}  // namespace quillmere
