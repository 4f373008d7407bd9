#pragma once

#include "Platform/Audio/AudioTypes.hpp"

#include <optional>

namespace quillmere::audio::pulse {

// Sources and sinks have index spaces of their own; device ids keep them apart and never use
// 0, which names no object.
inline constexpr ObjectId sinkFlag = 0x80000000u;

inline ObjectId sourceId(std::uint32_t index) { return (index + 1) & ~sinkFlag; }
inline ObjectId sinkId(std::uint32_t index) { return ((index + 1) & ~sinkFlag) | sinkFlag; }

struct DeviceRef {
    bool isSource;
    std::uint32_t index;
};

inline std::optional<DeviceRef> decodeDevice(ObjectId id) {
    const ObjectId number = id & ~sinkFlag;
    if (number == 0) return std::nullopt;
    return DeviceRef{(id & sinkFlag) == 0, number - 1};
}

}  // namespace quillmere::audio::pulse
