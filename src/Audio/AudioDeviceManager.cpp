#include "Audio/AudioDeviceManager.hpp"

#include "Core/Text.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quillmere {

std::vector<audio::ObjectId> AudioDeviceManager::fetchAllDeviceIDs(audio::AudioHardware& hardware) {
    std::vector<audio::ObjectId> devices;
    if (hardware.devices(devices) != audio::noError) return {};
    return devices;
}

std::optional<std::string> AudioDeviceManager::fetchDeviceUID(audio::ObjectId device, audio::AudioHardware& hardware) {
    std::string uid;
    if (hardware.deviceUID(device, uid) != audio::noError) return std::nullopt;
    return uid;
}

std::optional<std::string> AudioDeviceManager::fetchDeviceName(audio::ObjectId device, audio::AudioHardware& hardware) {
    std::string name;
    if (hardware.deviceName(device, name) != audio::noError || name.empty()) return std::nullopt;
    return name;
}

std::optional<audio::ObjectId> AudioDeviceManager::resolveDeviceID(const std::string& uid,
                                                                   const std::vector<audio::ObjectId>& hardwareIDs,
                                                                   audio::AudioHardware& hardware) {
    for (const audio::ObjectId device : hardwareIDs) {
        if (fetchDeviceUID(device, hardware) == uid) return device;
    }
    return std::nullopt;
}

std::vector<AudioInputDevice> AudioDeviceManager::fetchInputDevices() {
    return fetchInputDevices(*audio::AudioHardware::system());
}

std::vector<AudioInputDevice> AudioDeviceManager::fetchInputDevices(audio::AudioHardware& hardware) {
    const auto captureDevices = hardware.captureDevices();
    if (captureDevices.empty()) return {};
    const auto all = fetchAllDeviceIDs(hardware);
    std::vector<AudioInputDevice> devices;
    for (const auto& capture : captureDevices) {
        const auto id = resolveDeviceID(capture.uniqueId, all, hardware);
        if (!id) continue;
        std::uint32_t deviceClass = 0;
        if (hardware.deviceClass(*id, deviceClass) == audio::noError && deviceClass == audio::aggregateDeviceClass) {
            continue;
        }
        devices.push_back(
            AudioInputDevice{capture.uniqueId, *id, fetchDeviceName(*id, hardware).value_or(capture.localizedName)});
    }
    std::stable_sort(devices.begin(), devices.end(), [](const AudioInputDevice& a, const AudioInputDevice& b) {
        return text::localizedCaseInsensitiveCompare(a.name, b.name) < 0;
    });
    return devices;
}

std::optional<AudioInputDevice> AudioDeviceManager::defaultInputDevice() {
    return defaultInputDevice(*audio::AudioHardware::system());
}

std::optional<AudioInputDevice> AudioDeviceManager::defaultInputDevice(audio::AudioHardware& hardware) {
    audio::ObjectId device = 0;
    if (hardware.defaultInputDevice(device) != audio::noError) return std::nullopt;
    const auto uid = fetchDeviceUID(device, hardware);
    if (!uid) return std::nullopt;
    return AudioInputDevice{*uid, device, fetchDeviceName(device, hardware).value_or("Microphone")};
}

std::optional<audio::ObjectId>
AudioDeviceManager::resolveActiveInputDeviceID(const std::optional<std::string>& preferredUID) {
    return resolveActiveInputDeviceID(preferredUID, *audio::AudioHardware::system());
}

std::optional<audio::ObjectId>
AudioDeviceManager::resolveActiveInputDeviceID(const std::optional<std::string>& preferredUID,
                                               audio::AudioHardware& hardware) {
    auto& log = Log::audio();
    if (preferredUID) {
        const auto all = fetchAllDeviceIDs(hardware);
        if (const auto id = resolveDeviceID(*preferredUID, all, hardware)) {
            log.debug(fmt::format("🎙️ Input device resolved: preferred UID {} → id {}", *preferredUID, *id));
            return id;
        }
        log.debug(
            fmt::format("🎙️ Preferred input UID {} not present ({} devices) — falling back to system default",
                        *preferredUID, all.size()));
    }
    audio::ObjectId device = 0;
    // No default input reads as device 0.
    const bool found = hardware.defaultInputDevice(device) == audio::noError && device != 0;
    log.debug(fmt::format("🎙️ Input device resolved: system default → id {}",
                          found ? std::to_string(device) : std::string("none")));
    if (!found) return std::nullopt;
    return device;
}

}  // namespace quillmere
