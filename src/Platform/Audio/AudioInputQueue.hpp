#pragma once

#include "Platform/Audio/AudioTypes.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quillmere::audio {

// One buffer of an input queue. The queue fills `audioDataByteSize` bytes of `audioData` and
// hands the buffer to its callback; the buffer is filled again only after it was enqueued anew.
struct AudioQueueBuffer {
    std::vector<std::uint8_t> audioData;  // capacity in bytes
    std::uint32_t audioDataByteSize = 0;
};

// A recording queue in a fixed format: the caller allocates buffers and enqueues them, the
// queue fills them in turn and calls back on its own thread. Audio that arrives while no buffer
// is enqueued is lost.
class AudioInputQueue {
public:
    using Callback = std::function<void(AudioInputQueue& queue, AudioQueueBuffer* buffer)>;

    virtual ~AudioInputQueue() = default;  // disposes the queue at once

    virtual Status allocateBuffer(std::uint32_t byteSize, AudioQueueBuffer*& out) = 0;
    virtual Status enqueueBuffer(AudioQueueBuffer* buffer) = 0;
    virtual Status start() = 0;
    // Immediate stop: no callback runs after it returns, every buffer is dequeued.
    virtual Status stop() = 0;
    // Records from the input device with this UID from now on.
    virtual Status setCurrentDevice(const std::string& uid) = 0;
};

// Makes input queues (the platform's queue-creation call).
class AudioQueueFactory {
public:
    virtual ~AudioQueueFactory() = default;

    // The session's audio server.
    static std::shared_ptr<AudioQueueFactory> system();

    // `out` stays null on failure; a zero status with a null queue means none was returned.
    virtual Status newInput(const StreamDescription& format, AudioInputQueue::Callback callback,
                            std::unique_ptr<AudioInputQueue>& out) = 0;
};

}  // namespace quillmere::audio
