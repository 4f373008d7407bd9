#pragma once

#include <stdexcept>
#include <string>

namespace quillmere {

// What a streaming recognition worker throws; what() is the description the user sees.
class StreamingAsrError : public std::runtime_error {
public:
    enum class Kind { processingFailed, modelsNotLoaded };

    static StreamingAsrError processingFailed(const std::string& message);
    static StreamingAsrError modelsNotLoaded();

    Kind kind() const noexcept { return kind_; }
    // The message of `processingFailed`, unchanged; empty otherwise.
    const std::string& message() const noexcept { return message_; }
    std::string errorDescription() const { return what(); }

private:
    StreamingAsrError(Kind kind, const std::string& description, std::string message);

    Kind kind_;
    std::string message_;
};

}  // namespace quillmere
