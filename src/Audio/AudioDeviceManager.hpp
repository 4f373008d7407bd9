#pragma once

#include "Platform/Audio/AudioHardware.hpp"

#include <optional>
#include <string>
#include <vector>

namespace quillmere {

// One selectable microphone.
struct AudioInputDevice {
    std::string id;  // the device UID
    audio::ObjectId deviceID = 0;
    std::string name;

    bool operator==(const AudioInputDevice&) const = default;
};

// The microphones a user can choose, the system's default input, and the device a stored
// preference names now (falling back to the default). Every operation reads the audio system
// afresh and never fails; the callers are the main thread's.
class AudioDeviceManager {
public:
    // Sorted by name, ignoring case; names that compare equal keep their discovery order.
    static std::vector<AudioInputDevice> fetchInputDevices();
    static std::vector<AudioInputDevice> fetchInputDevices(audio::AudioHardware& hardware);
    static std::optional<AudioInputDevice> defaultInputDevice();
    static std::optional<AudioInputDevice> defaultInputDevice(audio::AudioHardware& hardware);
    static std::optional<audio::ObjectId> resolveActiveInputDeviceID(const std::optional<std::string>& preferredUID);
    static std::optional<audio::ObjectId> resolveActiveInputDeviceID(const std::optional<std::string>& preferredUID,
                                                                     audio::AudioHardware& hardware);

private:
    static std::vector<audio::ObjectId> fetchAllDeviceIDs(audio::AudioHardware& hardware);
    static std::optional<audio::ObjectId> resolveDeviceID(const std::string& uid,
                                                          const std::vector<audio::ObjectId>& hardwareIDs,
                                                          audio::AudioHardware& hardware);
    static std::optional<std::string> fetchDeviceName(audio::ObjectId device, audio::AudioHardware& hardware);
    static std::optional<std::string> fetchDeviceUID(audio::ObjectId device, audio::AudioHardware& hardware);
};

}  // namespace quillmere
