#include "Audio/AudioQueueError.hpp"

#include <fmt/format.h>

namespace quillmere {

AudioQueueError AudioQueueError::creationFailed(std::int32_t status) {
    return {Kind::creationFailed, status, fmt::format("AudioQueue creation failed with status {}", status)};
}

AudioQueueError AudioQueueError::bufferAllocationFailed(std::int32_t status) {
    return {Kind::bufferAllocationFailed, status, fmt::format("Buffer allocation failed with status {}", status)};
}

AudioQueueError AudioQueueError::enqueueFailed(std::int32_t status) {
    return {Kind::enqueueFailed, status, fmt::format("Buffer enqueue failed with status {}", status)};
}

AudioQueueError AudioQueueError::startFailed(std::int32_t status) {
    return {Kind::startFailed, status, fmt::format("AudioQueue start failed with status {}", status)};
}

AudioQueueError AudioQueueError::notInitialized() { return {Kind::notInitialized, 0, "AudioQueue not initialized"}; }

AudioQueueError AudioQueueError::modelsNotInitialized() {
    return {Kind::modelsNotInitialized, 0, "ASR models not initialized"};
}

AudioQueueError AudioQueueError::bufferConversionFailed() {
    return {Kind::bufferConversionFailed, 0, "Failed to convert audio buffer"};
}

}  // namespace quillmere
