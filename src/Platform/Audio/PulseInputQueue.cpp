#include "Platform/Audio/AudioInputQueue.hpp"

#include "Platform/Audio/PulseRecordStream.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>

namespace quillmere::audio {

namespace {

// A queue is a recording stream that fills the enqueued buffers in turn, on the connection's
// thread, and hands each full one to the callback there.
class PulseInputQueue final : public AudioInputQueue {
public:
    PulseInputQueue(std::shared_ptr<pulse::Connection> connection, StreamDescription format, Callback callback)
        : connection_(std::move(connection)), format_(format), callback_(std::move(callback)) {}

    ~PulseInputQueue() override { stop(); }

    Status allocateBuffer(std::uint32_t byteSize, AudioQueueBuffer*& out) override {
        std::lock_guard lock(ownerMutex_);
        auto buffer = std::make_unique<AudioQueueBuffer>();
        buffer->audioData.resize(byteSize);
        out = buffer.get();
        buffers_.push_back(std::move(buffer));
        return noError;
    }

    Status enqueueBuffer(AudioQueueBuffer* buffer) override {
        if (!buffer) return PA_ERR_INVALID;
        pulse::Connection::Lock loopLock(*connection_);
        if (buffer->audioData.empty()) return PA_ERR_INVALID;
        buffer->audioDataByteSize = 0;
        enqueued_.push_back(buffer);
        return noError;
    }

    Status start() override {
        std::lock_guard lock(ownerMutex_);
        if (stream_) return noError;
        pulse::Connection::Lock loopLock(*connection_);
        if (pa_context_get_state(connection_->context()) != PA_CONTEXT_READY) return connection_->lastError();
        pulse::RecordStream::Options options;
        options.name = "Quillmere Dictation";
        options.device = deviceUID_;
        options.sampleRate = format_.sampleRate;
        options.channels = std::max<std::uint32_t>(1, format_.channelsPerFrame);
        const std::uint32_t bytesPerFrame = std::max<std::uint32_t>(1, format_.bytesPerFrame);
        const std::uint32_t firstBuffer =
            enqueued_.empty() ? bytesPerFrame * 1600 : static_cast<std::uint32_t>(enqueued_.front()->audioData.size());
        options.fragmentFrames = std::max<std::uint32_t>(1, firstBuffer / bytesPerFrame);
        options.properties = {{PA_PROP_MEDIA_ROLE, "phone"}};
        Status status = noError;
        stream_ = pulse::RecordStream::open(
            *connection_, options,
            [this, bytesPerFrame](const float* samples, std::uint32_t frames, double) {
                fill(reinterpret_cast<const std::uint8_t*>(samples), static_cast<std::size_t>(frames) * bytesPerFrame);
            },
            nullptr, status);
        return status;
    }

    Status stop() override {
        std::lock_guard lock(ownerMutex_);
        stream_.reset();  // no callback runs after this
        pulse::Connection::Lock loopLock(*connection_);
        enqueued_.clear();
        return noError;
    }

    Status setCurrentDevice(const std::string& uid) override {
        std::lock_guard lock(ownerMutex_);
        deviceUID_ = uid;
        if (!stream_) return noError;
        pulse::Connection::Lock loopLock(*connection_);
        return connection_->finish(pa_context_move_source_output_by_name(connection_->context(), stream_->index(),
                                                                         uid.c_str(), nullptr, nullptr));
    }

private:
    // On the loop thread: fills the enqueued buffers in order; audio with no buffer waiting is
    // dropped.
    void fill(const std::uint8_t* bytes, std::size_t length) {
        while (length > 0 && !enqueued_.empty()) {
            AudioQueueBuffer* buffer = enqueued_.front();
            const std::size_t room = buffer->audioData.size() - buffer->audioDataByteSize;
            const std::size_t take = std::min(room, length);
            std::memcpy(buffer->audioData.data() + buffer->audioDataByteSize, bytes, take);
            buffer->audioDataByteSize += static_cast<std::uint32_t>(take);
            bytes += take;
            length -= take;
            if (buffer->audioDataByteSize == buffer->audioData.size()) {
                enqueued_.pop_front();
                if (callback_) callback_(*this, buffer);
            }
        }
    }

    std::shared_ptr<pulse::Connection> connection_;
    StreamDescription format_;
    Callback callback_;
    // Taken before the loop lock.
    std::mutex ownerMutex_;
    std::vector<std::unique_ptr<AudioQueueBuffer>> buffers_;
    std::unique_ptr<pulse::RecordStream> stream_;
    std::string deviceUID_;
    // Guarded by the loop lock.
    std::deque<AudioQueueBuffer*> enqueued_;
};

class PulseQueueFactory final : public AudioQueueFactory {
public:
    Status newInput(const StreamDescription& format, AudioInputQueue::Callback callback,
                    std::unique_ptr<AudioInputQueue>& out) override {
        out.reset();
        if (!format.isFloat32() || !(format.sampleRate > 0) || format.channelsPerFrame == 0) return PA_ERR_INVALID;
        Status status = noError;
        auto connection = pulse::Connection::open("Quillmere Dictation", status);
        if (!connection) return status;
        out = std::make_unique<PulseInputQueue>(std::move(connection), format, std::move(callback));
        return noError;
    }
};

}  // namespace

std::shared_ptr<AudioQueueFactory> AudioQueueFactory::system() {
    static const auto factory = std::make_shared<PulseQueueFactory>();
    return factory;
}

}  // namespace quillmere::audio
