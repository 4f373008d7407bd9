#include "Audio/MeetingWorkerError.hpp"

namespace quillmere {

MeetingWorkerError::MeetingWorkerError(Kind kind, const std::string& description, std::string message,
                                       MeetingAudioSource source)
    : std::runtime_error(description), kind_(kind), message_(std::move(message)), source_(source) {}

MeetingWorkerError MeetingWorkerError::processingFailed(const std::string& message) {
    return {Kind::processingFailed, "Processing failed: " + message, message, MeetingAudioSource::both};
}

MeetingWorkerError MeetingWorkerError::voiceProcessingFailed(const std::string& underlyingDescription) {
    return {Kind::voiceProcessingFailed, "Voice processing (AEC) failed: " + underlyingDescription,
            underlyingDescription, MeetingAudioSource::both};
}

MeetingWorkerError MeetingWorkerError::modelLoadingFailed(const std::string& message) {
    return {Kind::modelLoadingFailed, "Model loading failed: " + message, message, MeetingAudioSource::both};
}

MeetingWorkerError MeetingWorkerError::asrWorkerNotInitialized(MeetingAudioSource source) {
    return {Kind::asrWorkerNotInitialized, "ASR worker not initialized for " + std::string(rawValue(source)) + " audio",
            "", source};
}

MeetingWorkerError MeetingWorkerError::asrProcessingFailed(MeetingAudioSource source, const std::string& message) {
    return {Kind::asrProcessingFailed, "ASR processing failed for " + std::string(rawValue(source)) + ": " + message,
            message, source};
}

MeetingWorkerError MeetingWorkerError::wavFileCreationFailed() {
    return {Kind::wavFileCreationFailed, "Failed to create WAV file", "", MeetingAudioSource::both};
}

MeetingWorkerError MeetingWorkerError::workerDeallocated() {
    return {Kind::workerDeallocated, "Worker was deallocated during processing", "", MeetingAudioSource::both};
}

MeetingWorkerError MeetingWorkerError::modelsNotReady() {
    return {Kind::modelsNotReady, "ASR models not loaded", "", MeetingAudioSource::both};
}

MeetingWorkerError MeetingWorkerError::modelLoadingTimeout() {
    return {Kind::modelLoadingTimeout, "Model loading timed out", "", MeetingAudioSource::both};
}

}  // namespace quillmere
