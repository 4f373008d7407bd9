#pragma once

#include <optional>
#include <string>

namespace quillmere {

// Where a microphone device switch lies on the delivered microphone timeline: the stream
// simply continues after a recovery, so the event says how much wall-clock time it did not
// show and which device the microphone now follows.
struct MicDeviceSwitchEvent {
    // Frames delivered before the first buffer after the switch / 16,000.
    double micTimelineSeconds = 0;
    // Uptime between the last buffer before the switch and the first after it; never negative.
    double wallGapSeconds = 0;
    std::optional<std::string> deviceName;
    std::optional<std::string> deviceUID;

    bool operator==(const MicDeviceSwitchEvent&) const = default;
};

// The meeting worker's device-switch switches, as the post-stop work reads them.
struct DeviceSwitchSettings {
    bool reliabilityEnabled = false;
    double preRollSecs = 0;
    double settleSecs = 0;
};

}  // namespace quillmere
