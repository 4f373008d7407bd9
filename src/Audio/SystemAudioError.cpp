#include "Audio/SystemAudioError.hpp"

#include <fmt/format.h>

namespace quillmere {

SystemAudioError SystemAudioError::failedToCreateTap(std::int32_t status) {
    return {Kind::failedToCreateTap, status, fmt::format("Failed to create PulseAudio tap (status: {})", status)};
}

SystemAudioError SystemAudioError::failedToGetFormat(std::int32_t status) {
    return {Kind::failedToGetFormat, status, fmt::format("Failed to get audio format from tap (status: {})", status)};
}

SystemAudioError SystemAudioError::failedToCreateAggregateDevice(std::int32_t status) {
    return {Kind::failedToCreateAggregateDevice, status,
            fmt::format("Failed to create aggregate audio device (status: {})", status)};
}

SystemAudioError SystemAudioError::failedToInstallCallback(std::int32_t status) {
    return {Kind::failedToInstallCallback, status,
            fmt::format("Failed to install audio callback (status: {})", status)};
}

SystemAudioError SystemAudioError::failedToStartDevice(std::int32_t status) {
    return {Kind::failedToStartDevice, status, fmt::format("Failed to start audio device (status: {})", status)};
}

SystemAudioError SystemAudioError::permissionDenied() {
    return {Kind::permissionDenied, 0,
            "System audio recording permission is required to capture system audio. Please allow Quillmere to record "
            "the output monitor under Sound Settings → Recording."};
}

SystemAudioError SystemAudioError::invalidAudioFormat() {
    return {Kind::invalidAudioFormat, 0, "Invalid audio format"};
}

}  // namespace quillmere
