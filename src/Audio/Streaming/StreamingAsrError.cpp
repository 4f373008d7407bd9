#include "Audio/Streaming/StreamingAsrError.hpp"

namespace quillmere {

StreamingAsrError::StreamingAsrError(Kind kind, const std::string& description, std::string message)
    : std::runtime_error(description), kind_(kind), message_(std::move(message)) {}

StreamingAsrError StreamingAsrError::processingFailed(const std::string& message) {
    return {Kind::processingFailed, "Streaming ASR processing failed: " + message, message};
}

StreamingAsrError StreamingAsrError::modelsNotLoaded() {
    return {Kind::modelsNotLoaded, "ASR models not loaded. Ensure ModelsManager has loaded models first.", ""};
}

}  // namespace quillmere
