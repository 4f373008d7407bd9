#include "Audio/MicDeviceTimeline.hpp"

#include <algorithm>

namespace quillmere {

std::optional<std::string> MicDeviceTimeline::deviceUID(double t, const std::optional<std::string>& baseDeviceUID,
                                                        const std::vector<MicDeviceSwitchEvent>& events) {
    if (events.empty()) return baseDeviceUID;
    auto ordered = events;
    std::stable_sort(ordered.begin(), ordered.end(), [](const MicDeviceSwitchEvent& a, const MicDeviceSwitchEvent& b) {
        return a.micTimelineSeconds < b.micTimelineSeconds;
    });
    auto uid = baseDeviceUID;
    for (const auto& event : ordered) {
        if (!(t >= event.micTimelineSeconds)) break;
        uid = event.deviceUID ? event.deviceUID : event.deviceName;
    }
    return uid;
}

}  // namespace quillmere
