#pragma once

#include <stdexcept>
#include <string>

namespace sonwright {

// The voice-activity detector's errors; what() is the description.
class VadError : public std::runtime_error {
public:
    enum class Kind { modelProcessingFailed, notInitialized, modelLoadingFailed };

    static VadError modelProcessingFailed(const std::string& message) {
        return VadError(Kind::modelProcessingFailed, "Model processing failed: " + message, message);
    }
    static VadError notInitialized() { return VadError(Kind::notInitialized, "VAD system not initialized", {}); }
    static VadError modelLoadingFailed() { return VadError(Kind::modelLoadingFailed, "Failed to load VAD model", {}); }

    Kind kind() const { return kind_; }
    // The payload of modelProcessingFailed.
    const std::string& message() const { return message_; }

private:
    VadError(Kind kind, const std::string& description, std::string message)
        : std::runtime_error(description), kind_(kind), message_(std::move(message)) {}
    Kind kind_;
    std::string message_;
};

}  // namespace sonwright
