#include "Sonwright/ASR/ASRError.hpp"

#include "Sonwright/Shared/Download/DownloadTypes.hpp"

namespace sonwright {

ASRError ASRError::processingFailed(std::string message) {
    ASRError e(Kind::processingFailed, "ASR processing failed: " + message);
    e.message_ = std::move(message);
    return e;
}

ASRError ASRError::unsupportedPlatform(std::string message) {
    ASRError e(Kind::unsupportedPlatform, message);
    e.message_ = std::move(message);
    return e;
}

ASRError ASRError::streamingConversionFailed(std::exception_ptr underlying) {
    ASRError e(Kind::streamingConversionFailed, "Streaming audio conversion failed: " + describeError(underlying));
    e.underlying_ = std::move(underlying);
    return e;
}

ASRError ASRError::fileAccessFailed(std::filesystem::path url, std::exception_ptr underlying) {
    ASRError e(Kind::fileAccessFailed,
               "Failed to access audio file at " + url.string() + ": " + describeError(underlying));
    e.url_ = std::move(url);
    e.underlying_ = std::move(underlying);
    return e;
}

ASRError ASRError::encoderInstantiationFailed(std::string message) {
    ASRError e(Kind::encoderInstantiationFailed, "Encoder ANE program failed to instantiate: " + message);
    e.message_ = std::move(message);
    return e;
}

ASRError ASRError::notInitialized() {
    return ASRError(Kind::notInitialized, "AsrManager not initialized. Call initialize() first.");
}

ASRError ASRError::invalidAudioData() {
    return ASRError(Kind::invalidAudioData, "Invalid audio data provided. Must be at least 300ms of 16kHz audio.");
}

ASRError ASRError::modelLoadFailed() {
    return ASRError(Kind::modelLoadFailed, "Failed to load Parakeet CoreML models.");
}

ASRError ASRError::modelCompilationFailed() {
    return ASRError(Kind::modelCompilationFailed, "CoreML model compilation failed after recovery attempts.");
}

}  // namespace sonwright
