#pragma once

#include "Platform/Audio/AudioInputQueue.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>

namespace quillmere::testing {

// Input queues the test fills by hand; all queues of one factory share its record.
class FakeAudioQueueFactory final : public audio::AudioQueueFactory {
public:
    struct Record {
        std::mutex mutex;
        audio::Status newInputStatus = 0;
        bool returnsNoQueue = false;
        audio::Status allocateStatus = 0;
        audio::Status enqueueStatus = 0;
        audio::Status startStatus = 0;
        audio::Status setDeviceStatus = 0;
        int newInputs = 0, starts = 0, stops = 0;
        std::optional<audio::StreamDescription> format;
        std::vector<std::uint32_t> allocations;
        std::deque<audio::AudioQueueBuffer*> enqueued;
        std::optional<std::string> deviceUID;
        audio::AudioInputQueue* queue = nullptr;
        audio::AudioInputQueue::Callback callback;
        // Runs after a successful start, as the queue's thread would begin delivering.
        std::function<void()> onStart;
    };

    class Queue final : public audio::AudioInputQueue {
    public:
        explicit Queue(std::shared_ptr<Record> record) : record_(std::move(record)) {}
        ~Queue() override {
            std::lock_guard lock(record_->mutex);
            record_->queue = nullptr;
            record_->enqueued.clear();
        }
        audio::Status allocateBuffer(std::uint32_t byteSize, audio::AudioQueueBuffer*& out) override {
            std::lock_guard lock(record_->mutex);
            if (record_->allocateStatus != 0) return record_->allocateStatus;
            buffers_.push_back(std::make_unique<audio::AudioQueueBuffer>());
            buffers_.back()->audioData.resize(byteSize);
            record_->allocations.push_back(byteSize);
            out = buffers_.back().get();
            return 0;
        }
        audio::Status enqueueBuffer(audio::AudioQueueBuffer* buffer) override {
            std::lock_guard lock(record_->mutex);
            if (record_->enqueueStatus != 0) return record_->enqueueStatus;
            record_->enqueued.push_back(buffer);
            return 0;
        }
        audio::Status start() override {
            std::function<void()> begin;
            {
                std::lock_guard lock(record_->mutex);
                ++record_->starts;
                if (record_->startStatus != 0) return record_->startStatus;
                begin = record_->onStart;
            }
            if (begin) begin();
            return 0;
        }
        audio::Status stop() override {
            std::lock_guard lock(record_->mutex);
            ++record_->stops;
            record_->enqueued.clear();
            return 0;
        }
        audio::Status setCurrentDevice(const std::string& uid) override {
            std::lock_guard lock(record_->mutex);
            if (record_->setDeviceStatus == 0) record_->deviceUID = uid;
            return record_->setDeviceStatus;
        }

    private:
        std::shared_ptr<Record> record_;
        std::vector<std::unique_ptr<audio::AudioQueueBuffer>> buffers_;
    };

    std::shared_ptr<Record> record = std::make_shared<Record>();

    audio::Status newInput(const audio::StreamDescription& format, audio::AudioInputQueue::Callback callback,
                           std::unique_ptr<audio::AudioInputQueue>& out) override {
        std::lock_guard lock(record->mutex);
        ++record->newInputs;
        record->format = format;
        if (record->newInputStatus != 0) return record->newInputStatus;
        if (record->returnsNoQueue) return 0;
        auto queue = std::make_unique<Queue>(record);
        record->queue = queue.get();
        record->callback = std::move(callback);
        out = std::move(queue);
        return 0;
    }

    // Fills the next enqueued buffer with `bytes` (cut to its size) and calls back, as the
    // queue's thread would. False when no buffer is enqueued.
    bool deliver(const void* bytes, std::size_t length) {
        audio::AudioQueueBuffer* buffer = nullptr;
        audio::AudioInputQueue* queue = nullptr;
        audio::AudioInputQueue::Callback callback;
        {
            std::lock_guard lock(record->mutex);
            if (record->enqueued.empty() || !record->queue) return false;
            buffer = record->enqueued.front();
            record->enqueued.pop_front();
            queue = record->queue;
            callback = record->callback;
        }
        const std::size_t take = std::min(length, buffer->audioData.size());
        std::memcpy(buffer->audioData.data(), bytes, take);
        buffer->audioDataByteSize = static_cast<std::uint32_t>(take);
        callback(*queue, buffer);
        return true;
    }
    bool deliver(const std::vector<float>& samples) { return deliver(samples.data(), samples.size() * 4); }
    std::size_t enqueuedCount() {
        std::lock_guard lock(record->mutex);
        return record->enqueued.size();
    }
};

}  // namespace quillmere::testing
