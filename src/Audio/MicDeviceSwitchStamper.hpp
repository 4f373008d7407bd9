#pragma once

#include "Audio/MicDeviceSwitchEvent.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {

// Stamps the first microphone buffer after a successful recovery with where the switch lies on
// the delivered timeline and how long nothing was delivered.
struct MicDeviceSwitchStamper {
    std::vector<MicDeviceSwitchEvent> events;
    std::int64_t deliveredSamples = 0;
    std::optional<double> lastBufferUptime;
    bool recoveryPending = false;
    std::optional<std::string> recoveredDeviceName;
    std::optional<std::string> recoveredDeviceUID;
    double sampleRate = 16000;

    // Once per converted buffer with at least one frame; `uptime` in seconds.
    std::optional<MicDeviceSwitchEvent> noteBuffer(std::int64_t frames, double uptime);
};

}  // namespace quillmere
