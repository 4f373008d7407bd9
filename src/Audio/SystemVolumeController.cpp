#include "Audio/SystemVolumeController.hpp"

#include "Platform/Preferences/PreferenceStore.hpp"
#include "Utilities/AppDefaults.hpp"
#include "Utilities/DevLogger.hpp"
#include "Utilities/PreferenceKeys.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace quillmere {

namespace Keys = PreferencesKey::Keys;

namespace {

// Whether a process with this identifier exists (a null signal reaches it, or is refused only
// for lack of permission).
bool processExists(std::int64_t pid) {
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    return errno == EPERM;
}

}  // namespace

SystemVolumeController::SystemVolumeController(std::shared_ptr<audio::AudioHardware> hardware,
                                               PreferenceStore* defaults)
    : hardware_(hardware ? std::move(hardware) : audio::AudioHardware::system()),
      defaults_(defaults ? *defaults : AppDefaults::standard()) {}

SystemVolumeController::~SystemVolumeController() { restoreVolumeIfNeeded(); }

std::optional<int> SystemVolumeController::readSystemOutputVolume() {
    audio::ObjectId device = 0;
    if (hardware_->defaultOutputDevice(device) != audio::noError || device == 0) return std::nullopt;
    float scalar = 0;
    if (const audio::Status status =
            hardware_->volumeScalar(device, audio::PropertyScope::output, audio::mainElement, scalar);
        status != audio::noError) {
        Log::system().error(fmt::format("Failed to read system volume via PulseAudio: {}", status));
        return std::nullopt;
    }
    return static_cast<int>(std::lround(static_cast<double>(scalar) * 100.0));
}

bool SystemVolumeController::setSystemOutputVolume(int percent) {
    audio::ObjectId device = 0;
    if (hardware_->defaultOutputDevice(device) != audio::noError || device == 0) return false;
    const float scalar = static_cast<float>(std::clamp(percent, 0, 100)) / 100.0f;
    if (const audio::Status status =
            hardware_->setVolumeScalar(device, audio::PropertyScope::output, audio::mainElement, scalar);
        status != audio::noError) {
        Log::system().error(fmt::format("Failed to set system volume via PulseAudio: {}", status));
        return false;
    }
    return true;
}

void SystemVolumeController::removeCrashRestoreKeys() {
    defaults_.apply({{Keys::systemVolumeControllerOriginalVolumePercent, nullptr},
                     {Keys::systemVolumeControllerOwnerPID, nullptr}});
}

void SystemVolumeController::applyVolumeLimitIfNeeded() {
    if (!defaults_.boolForKey(Keys::limitSystemVolumeWhileRecording)) return;
    const std::int64_t ceilingSetting = defaults_.integerForKey(Keys::maxSystemVolumePercent);
    const auto current = readSystemOutputVolume();
    if (!current) return;
    originalSystemVolume_ = current;
    const int ceiling = static_cast<int>(std::clamp<std::int64_t>(ceilingSetting, 0, 100));
    if (ceiling >= *current) {
        didAdjustSystemVolume_ = false;
        return;
    }
    if (!setSystemOutputVolume(ceiling)) return;
    didAdjustSystemVolume_ = true;
    defaults_.apply({{Keys::systemVolumeControllerOriginalVolumePercent, *current},
                     {Keys::systemVolumeControllerOwnerPID, static_cast<std::int64_t>(::getpid())}});
    Log::system().debug(fmt::format("Limited system volume from {}% to {}% for recording", *current, ceiling));
}

void SystemVolumeController::restoreVolumeIfNeeded() {
    if (!didAdjustSystemVolume_ || !originalSystemVolume_) return;
    const int saved = *originalSystemVolume_;
    if (setSystemOutputVolume(saved)) {
        Log::system().debug(fmt::format("Restored system volume to {}% after recording", saved));
    }
    originalSystemVolume_.reset();
    removeCrashRestoreKeys();
}

void SystemVolumeController::restoreAfterCrashIfNeeded() {
    const auto stored = defaults_.object(Keys::systemVolumeControllerOriginalVolumePercent);
    if (!stored) return;
    const std::int64_t saved = defaults_.integerForKey(Keys::systemVolumeControllerOriginalVolumePercent);
    if (saved < 0 || saved > 100) {
        removeCrashRestoreKeys();
        return;
    }
    if (defaults_.object(Keys::systemVolumeControllerOwnerPID)) {
        const std::int64_t owner = defaults_.integerForKey(Keys::systemVolumeControllerOwnerPID);
        if (owner > 0 && owner != ::getpid() && processExists(owner)) {
            Log::system().debug(fmt::format(
                "Skipped post-crash volume restore — marker owned by live PID {} (concurrent app instance)", owner));
            return;
        }
    }
    const auto current = readSystemOutputVolume();
    if (!current || *current >= saved) {
        Log::system().debug("Skipped post-crash volume restore — user already adjusted volume");
        removeCrashRestoreKeys();
        return;
    }
    if (!setSystemOutputVolume(static_cast<int>(saved))) {
        Log::system().error("Post-crash volume restore failed — marker kept for retry");
        return;
    }
    Log::system().debug(
        fmt::format("Restored system volume to {}% after prior-session crash (was {}%)", saved, *current));
    removeCrashRestoreKeys();
}

}  // namespace quillmere
