#pragma once

#include "Platform/Audio/AudioHardware.hpp"

#include <memory>
#include <optional>

namespace quillmere {

class PreferenceStore;

// Caps the default output's volume while the user dictates, so loud playback does not leak
// into the microphone, and puts it back afterwards. The volume to restore is also kept in the
// user defaults with the identifier of the process that lowered it, so the next launch puts it
// back after a crash. Used from one thread at a time.
class SystemVolumeController {
public:
    explicit SystemVolumeController(std::shared_ptr<audio::AudioHardware> hardware = nullptr,
                                    PreferenceStore* defaults = nullptr);
    // A lowered volume still outstanding is put back: the controller never leaves it capped.
    ~SystemVolumeController();
    SystemVolumeController(const SystemVolumeController&) = delete;
    SystemVolumeController& operator=(const SystemVolumeController&) = delete;

    void applyVolumeLimitIfNeeded();
    void restoreVolumeIfNeeded();
    // At launch: puts back a volume a crashed run left lowered.
    void restoreAfterCrashIfNeeded();

    std::optional<int> originalSystemVolume() const { return originalSystemVolume_; }
    bool didAdjustSystemVolume() const { return didAdjustSystemVolume_; }

private:
    std::optional<int> readSystemOutputVolume();
    bool setSystemOutputVolume(int percent);
    void removeCrashRestoreKeys();

    std::shared_ptr<audio::AudioHardware> hardware_;
    PreferenceStore& defaults_;
    std::optional<int> originalSystemVolume_;
    bool didAdjustSystemVolume_ = false;
};

}  // namespace quillmere
