#pragma once

#include "Audio/MicDeviceSwitchEvent.hpp"

#include <optional>
#include <string>
#include <vector>

namespace quillmere {

// Which input device recorded which stretch of a recording's microphone channel: the device the
// recording started on and the switches reported during it, in report order.
struct MicDeviceTimeline {
    std::optional<std::string> baseDeviceUID;
    std::vector<MicDeviceSwitchEvent> events;

    bool operator==(const MicDeviceTimeline&) const = default;

    // The device that recorded second `t`: the base before the first switch, the latest switch at
    // or before `t` from its time on (its UID, else its name, else none). Switches at the same
    // time count in report order.
    std::optional<std::string> deviceUID(double t) const { return deviceUID(t, baseDeviceUID, events); }
    static std::optional<std::string> deviceUID(double t, const std::optional<std::string>& baseDeviceUID,
                                                const std::vector<MicDeviceSwitchEvent>& events);
};

}  // namespace quillmere
