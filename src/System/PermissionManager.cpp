#include "System/PermissionManager.hpp"

#include "Core/Cancellation.hpp"
#include "Core/EnumText.hpp"
#include "Core/MainQueue.hpp"
#include "Core/NotificationCenter.hpp"
#include "Core/SequenceChecker.hpp"
#include "Core/Task.hpp"
#include "Platform/Preferences/PreferenceStore.hpp"
#include "System/ApplicationEvents.hpp"
#include "System/PermissionPlatform.hpp"
#include "Utilities/AppDefaults.hpp"
#include "Utilities/DevLogger.hpp"
#include "Utilities/PreferenceKeys.hpp"

#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <mutex>

namespace quillmere {

namespace {

std::optional<PermissionManager::Dependencies>& pendingSharedDependencies() {
    static std::optional<PermissionManager::Dependencies> deps;
    return deps;
}

// Scheme ":" something, the scheme a letter followed by letters, digits, "+", "-" or ".".
bool formsUrl(const std::string& text) {
    const auto colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) return false;
    if (!std::isalpha(static_cast<unsigned char>(text[0]))) return false;
    for (std::size_t i = 1; i < colon; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    for (const auto c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

}  // namespace

std::unique_ptr<PermissionPlatform> makeDesktopPermissionPlatform();

PermissionManager& PermissionManager::shared() {
    static PermissionManager instance([] {
        auto& pending = pendingSharedDependencies();
        Dependencies deps = pending ? std::move(*pending) : Dependencies{};
        pending.reset();
        if (!deps.platform) deps.platform = makeDesktopPermissionPlatform();
        if (!deps.boolDefault) {
            deps.boolDefault = [](const std::string& key) { return AppDefaults::standard().boolForKey(key); };
        }
        return deps;
    }());
    return instance;
}

void PermissionManager::configureShared(Dependencies dependencies) {
    pendingSharedDependencies() = std::move(dependencies);
}

PermissionManager::PermissionManager(Dependencies dependencies)
    : deps_(std::move(dependencies)), lifetime_(std::make_shared<std::stop_source>()) {
    std::weak_ptr<std::stop_source> alive = lifetime_;
    activationObserver_ = NotificationCenter::shared().addObserver(std::string(ApplicationEvents::didBecomeActive),
                                                                   [this, alive](const Notification&) {
                                                                       MainQueue::shared().post([this, alive] {
                                                                           if (alive.expired()) return;
                                                                           invalidateUnsettledSystemAudioCache();
                                                                       });
                                                                   });
}

PermissionManager::~PermissionManager() {
    activationObserver_.disconnect();
    lifetime_->request_stop();
}

const char* PermissionManager::statusName(PermissionStatus status) {
    static constexpr EnumTextTable<PermissionStatus, 4> kNames{{
        {PermissionStatus::authorized, "authorized"},
        {PermissionStatus::denied, "denied"},
        {PermissionStatus::notDetermined, "notDetermined"},
        {PermissionStatus::restricted, "restricted"},
    }};
    return enumText(kNames, status, "notDetermined").data();
}

bool PermissionManager::isMicrophoneAuthorized() const {
    return deps_.platform->microphoneAccess() == PermissionPlatform::MicrophoneAccess::authorized;
}

bool PermissionManager::isAccessibilityTrusted() const { return deps_.platform->isAccessibilityTrusted(); }

std::optional<PermissionManager::PermissionStatus> PermissionManager::cachedSystemAudioStatus() const {
    if (!systemAudioCache_) return std::nullopt;
    return systemAudioCache_->status;
}

bool PermissionManager::runProbe() {
    auto capture = deps_.platform->makeSystemAudioTestCapture();
    try {
        capture->begin();
    } catch (const std::exception&) {
        capture->end();
        return false;
    }
    capture->end();
    return true;
}

void PermissionManager::storeProbeResult(bool succeeded) {
    systemAudioCache_ = succeeded ? SystemAudioCache{PermissionStatus::authorized, false}
                                  : SystemAudioCache{PermissionStatus::denied, true};
}

bool PermissionManager::hasAllRequiredPermissions(bool forceCheck) {
    QUILLMERE_DCHECK_ON_SEQUENCE(mainThread_);
    if (!isMicrophoneAuthorized()) return false;
    return checkSystemAudioPermission(forceCheck) == PermissionStatus::authorized;
}

PermissionManager::PermissionStatus PermissionManager::checkSystemAudioPermission(bool forceCheck) {
    QUILLMERE_DCHECK_ON_SEQUENCE(mainThread_);
    if (forceCheck) {
        const bool ok = runProbe();
        storeProbeResult(ok);
        return ok ? PermissionStatus::authorized : PermissionStatus::denied;
    }
    if (!systemAudioCache_ || systemAudioCache_->isProvisional) return PermissionStatus::notDetermined;
    return systemAudioCache_->status;
}

void PermissionManager::requestSystemAudioPermission(std::function<void(bool)> completion) {
    QUILLMERE_DCHECK_ON_SEQUENCE(mainThread_);
    auto platform = deps_.platform;
    std::weak_ptr<std::stop_source> alive = lifetime_;
    // A child of the lifetime source: destroying the manager ends the probe at once.
    Task<void>::runChild(lifetime_->get_token(),
                         [this, alive, platform, completion = std::move(completion)](std::stop_token stop) mutable {
                             bool granted = false;
                             auto capture = platform->makeSystemAudioTestCapture();
                             try {
                                 capture->begin();
                                 // Let the capture actually deliver before judging it.
                                 sleepFor(0.1, stop);
                                 granted = true;
                             } catch (const CancellationError&) {
                                 // The manager is going away: nobody is left to store or hear the answer.
                                 capture->end();
                                 return;
                             } catch (const std::exception&) {
                                 granted = false;
                             }
                             capture->end();
                             MainQueue::shared().post([this, alive, granted, completion = std::move(completion)] {
                                 if (alive.expired()) return;
                                 storeProbeResult(granted);
                                 if (completion) completion(granted);
                             });
                         });
}

bool PermissionManager::requestMicrophonePermission() {
    const auto access = deps_.platform->microphoneAccess();
    if (access != PermissionPlatform::MicrophoneAccess::notDetermined) {
        return access == PermissionPlatform::MicrophoneAccess::authorized;
    }
    return deps_.platform->requestMicrophoneAccess();
}

bool PermissionManager::ensureMicrophonePermission() { return requestMicrophonePermission(); }

void PermissionManager::verifyAllRequiredPermissions(bool userInitiated) {
    QUILLMERE_DCHECK_ON_SEQUENCE(mainThread_);
    if (!ensureMicrophonePermission()) throw PermissionError(PermissionError::Kind::microphoneDenied);

    const bool unread = !systemAudioCache_ || systemAudioCache_->isProvisional ||
                        systemAudioCache_->status == PermissionStatus::notDetermined;
    if (unread) {
        if (!userInitiated) {
            Log::system().info(
                "System audio: unread cache on a gestureless start \u2014 skipping the probe; capture start will "
                "report any real failure");
            return;
        }
        const auto started = std::chrono::steady_clock::now();
        const bool ok = runProbe();
        storeProbeResult(ok);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        Log::system().debug([&] {
            return fmt::format(
                "\u23f1\ufe0f  [verifyAllRequiredPermissions] system-audio cache was empty, probed: {:.1f}ms \u2192 {}",
                ms, statusName(systemAudioCache_->status));
        });
        if (!ok) throw PermissionError(PermissionError::Kind::systemAudioDenied);
        return;
    }
    if (systemAudioCache_->status == PermissionStatus::authorized) return;
    throw PermissionError(PermissionError::Kind::systemAudioDenied);
}

void PermissionManager::invalidateUnsettledSystemAudioCache() {
    QUILLMERE_DCHECK_ON_SEQUENCE(mainThread_);
    if (!systemAudioCache_) return;
    if (systemAudioCache_->status == PermissionStatus::authorized && !systemAudioCache_->isProvisional) return;
    Log::system().debug("System audio: dropping an unsettled cached status on activation \u2014 will re-probe");
    systemAudioCache_.reset();
}

void PermissionManager::requestAccessibilityForVoiceFeature() {
    QUILLMERE_DCHECK_ON_SEQUENCE(mainThread_);
    if (deps_.platform->isAccessibilityTrusted()) return;
    if (hasAskedForVoiceFeatureThisSession_) {
        Log::system().debug("Accessibility: already asked this session \u2014 banners carry it now");
        return;
    }
    hasAskedForVoiceFeatureThisSession_ = true;
    Log::system().info("Accessibility: prompting \u2014 voice feature enabled without the grant");
    deps_.platform->promptForAccessibility();
}

bool PermissionManager::canPasteText() const {
    const bool wanted = deps_.boolDefault && (deps_.boolDefault(PreferencesKey::Keys::isDictationEnabled) ||
                                              deps_.boolDefault(PreferencesKey::Keys::isInstructionModeEnabled));
    return wanted && deps_.platform->isAccessibilityTrusted();
}

AlertRequest PermissionManager::permissionAlertRequest(PermissionError::Kind kind) {
    AlertRequest request;
    request.messageText = "Permission Required";
    const auto description = PermissionError::descriptionFor(kind);
    const auto suggestion = PermissionError::recoverySuggestionFor(kind);
    request.informativeText = description;
    if (!suggestion.empty()) {
        if (!request.informativeText.empty()) request.informativeText += "\n\n";
        request.informativeText += suggestion;
    }
    request.style = AlertRequest::Style::warning;
    request.buttons = {"Open Settings", "Cancel"};
    return request;
}

std::optional<AlertRequest> PermissionManager::permissionFixAlertRequest() const {
    std::vector<std::string> missing;
    if (!isMicrophoneAuthorized()) missing.emplace_back("Microphone");
    if (!systemAudioCache_ || systemAudioCache_->status != PermissionStatus::authorized) {
        missing.emplace_back("System Audio Recording");
    }
    if (missing.empty()) return std::nullopt;
    AlertRequest request;
    request.messageText = "Permissions Required";
    std::string items;
    for (std::size_t i = 0; i < missing.size(); ++i) {
        if (i > 0) items += ", ";
        items += missing[i];
    }
    request.informativeText = "Quillmere needs the following permissions to work properly: " + items +
                              ".\n\nPlease check them in your desktop's sound and privacy settings.";
    if (missing.size() == 2) {
        request.informativeText +=
            " The sound settings open first; the microphone and the output device to record are both there.";
    }
    request.style = AlertRequest::Style::warning;
    request.buttons = {"Open Settings", "Later"};
    return request;
}

int PermissionManager::presentAlert(const AlertRequest& request) {
    if (!deps_.alerts) {
        Log::system().warning(
            fmt::format("No alert presenter: {} \u2014 {}", request.messageText, request.informativeText));
        return -1;
    }
    return deps_.alerts->present(request);
}

void PermissionManager::showPermissionAlert(PermissionError::Kind kind) {
    if (presentAlert(permissionAlertRequest(kind)) != 0) return;
    switch (kind) {
    case PermissionError::Kind::microphoneDenied:
        openMicrophoneSettings();
        break;
    case PermissionError::Kind::accessibilityDenied:
        openAccessibilitySettings();
        break;
    case PermissionError::Kind::systemAudioDenied:
        openSystemAudioRecordingSettings();
        break;
    }
}

void PermissionManager::showPermissionFixAlert() {
    const auto request = permissionFixAlertRequest();
    if (!request) return;
    const bool microphoneMissing = !isMicrophoneAuthorized();
    if (presentAlert(*request) != 0) return;
    if (microphoneMissing) {
        openMicrophoneSettings();
    } else {
        openSystemAudioRecordingSettings();
    }
}

void PermissionManager::openSettings(const char* url) {
    const std::string text(url);
    if (!formsUrl(text)) return;
    deps_.platform->openSettingsUrl(text);
}

void PermissionManager::openMicrophoneSettings() { openSettings(kMicrophoneSettingsUrl); }
void PermissionManager::openAccessibilitySettings() { openSettings(kAccessibilitySettingsUrl); }
void PermissionManager::openSystemAudioRecordingSettings() { openSettings(kSystemAudioSettingsUrl); }
void PermissionManager::openCalendarSettings() { openSettings(kCalendarSettingsUrl); }

}  // namespace quillmere
