#pragma once

#include "Core/SequenceChecker.hpp"
#include "Core/Signal.hpp"
#include "System/AlertPresenter.hpp"
#include "System/PermissionError.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace quillmere {

class PermissionPlatform;

// The one place that knows the microphone, system-audio and accessibility permissions: reads,
// tests, requests and explains them. Main thread only (checked).
class PermissionManager {
public:
    enum class PermissionStatus { authorized, denied, notDetermined, restricted };

    struct SystemAudioCache {
        PermissionStatus status = PermissionStatus::notDetermined;
        // Not final: non-forced checks report it as notDetermined and activation drops it.
        bool isProvisional = false;
        bool operator==(const SystemAudioCache&) const = default;
    };

    struct Dependencies {
        std::shared_ptr<PermissionPlatform> platform;
        // A Boolean user default (absent keys read false).
        std::function<bool(const std::string& key)> boolDefault;
        std::shared_ptr<AlertPresenter> alerts;  // may be null: alerts are then logged only
    };

    // Settings pages, opened through their URL text.
    static constexpr const char* kMicrophoneSettingsUrl =
        "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone";
    static constexpr const char* kAccessibilitySettingsUrl =
        "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
    static constexpr const char* kSystemAudioSettingsUrl =
        "x-apple.systempreferences:com.apple.preference.security?Privacy_AudioCapture";
    static constexpr const char* kCalendarSettingsUrl =
        "x-apple.systempreferences:com.apple.preference.security?Privacy_Calendars";

    // The process's instance. `configureShared` must come before the first use to take effect;
    // otherwise the desktop's own platform and the standard defaults are used.
    static PermissionManager& shared();
    static void configureShared(Dependencies dependencies);

    explicit PermissionManager(Dependencies dependencies);
    ~PermissionManager();
    PermissionManager(const PermissionManager&) = delete;
    PermissionManager& operator=(const PermissionManager&) = delete;

    bool isMicrophoneAuthorized() const;
    bool isAccessibilityTrusted() const;
    std::optional<PermissionStatus> cachedSystemAudioStatus() const;
    const std::optional<SystemAudioCache>& systemAudioCache() const { return systemAudioCache_; }
    bool hasAskedForVoiceFeatureThisSession() const { return hasAskedForVoiceFeatureThisSession_; }

    bool hasAllRequiredPermissions(bool forceCheck);
    PermissionStatus checkSystemAudioPermission(bool forceCheck);
    // Probes off the main thread; stores the answer and calls `completion` on the main queue.
    void requestSystemAudioPermission(std::function<void(bool granted)> completion);
    bool requestMicrophonePermission();
    bool ensureMicrophonePermission();
    // The gate in front of every meeting; throws PermissionError (never accessibilityDenied).
    void verifyAllRequiredPermissions(bool userInitiated);
    void invalidateUnsettledSystemAudioCache();
    void requestAccessibilityForVoiceFeature();
    bool canPasteText() const;

    static AlertRequest permissionAlertRequest(PermissionError::Kind kind);
    // Empty when nothing is missing.
    std::optional<AlertRequest> permissionFixAlertRequest() const;
    void showPermissionAlert(PermissionError::Kind kind);
    void showPermissionFixAlert();

    void openMicrophoneSettings();
    void openAccessibilitySettings();
    void openSystemAudioRecordingSettings();
    void openCalendarSettings();

    static const char* statusName(PermissionStatus status);

private:
    bool runProbe();
    void storeProbeResult(bool succeeded);
    void openSettings(const char* url);
    int presentAlert(const AlertRequest& request);

    Dependencies deps_;
    // Work posted or started by this object holds it weakly through this: the destructor stops
    // the source (waking a probe in flight) and releases it, so later deliveries find it gone.
    std::shared_ptr<std::stop_source> lifetime_;
    std::optional<SystemAudioCache> systemAudioCache_;
    SignalConnection activationObserver_;
    bool hasAskedForVoiceFeatureThisSession_ = false;
    SequenceChecker mainThread_{MainQueue::shared()};
};

}  // namespace quillmere
