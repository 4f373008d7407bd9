#include "Audio/MicDeviceSwitchStamper.hpp"

#include <algorithm>

namespace quillmere {

std::optional<MicDeviceSwitchEvent> MicDeviceSwitchStamper::noteBuffer(std::int64_t frames, double uptime) {
    std::optional<MicDeviceSwitchEvent> event;
    if (recoveryPending) {
        MicDeviceSwitchEvent stamped;
        stamped.micTimelineSeconds = static_cast<double>(deliveredSamples) / sampleRate;
        stamped.wallGapSeconds = lastBufferUptime ? std::max(0.0, uptime - *lastBufferUptime) : 0.0;
        stamped.deviceName = recoveredDeviceName;
        stamped.deviceUID = recoveredDeviceUID;
        events.push_back(stamped);
        event = stamped;
        recoveryPending = false;
        recoveredDeviceName.reset();
        recoveredDeviceUID.reset();
    }
    deliveredSamples += frames;
    lastBufferUptime = uptime;
    return event;
}

}  // namespace quillmere
