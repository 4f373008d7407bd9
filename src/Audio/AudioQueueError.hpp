#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace quillmere {

// Why the dictation's audio queue or its recognition could not run; what() is the description.
class AudioQueueError : public std::runtime_error {
public:
    enum class Kind {
        creationFailed,
        bufferAllocationFailed,
        enqueueFailed,
        startFailed,
        notInitialized,
        modelsNotInitialized,
        bufferConversionFailed,
    };

    static AudioQueueError creationFailed(std::int32_t status);
    static AudioQueueError bufferAllocationFailed(std::int32_t status);
    static AudioQueueError enqueueFailed(std::int32_t status);
    static AudioQueueError startFailed(std::int32_t status);
    static AudioQueueError notInitialized();
    static AudioQueueError modelsNotInitialized();
    static AudioQueueError bufferConversionFailed();

    Kind kind() const { return kind_; }
    std::int32_t status() const { return status_; }

private:
    AudioQueueError(Kind kind, std::int32_t status, const std::string& text)
        : std::runtime_error(text), kind_(kind), status_(status) {}
    Kind kind_;
    std::int32_t status_;
};

}  // namespace quillmere
