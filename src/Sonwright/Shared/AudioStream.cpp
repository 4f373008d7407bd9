#include "Sonwright/Shared/AudioStream.hpp"

#include "Core/TaskPool.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace sonwright {

namespace {
std::int64_t roundToSamples(double value) { return static_cast<std::int64_t>(std::llround(value)); }
}  // namespace

AudioStream::AudioStream(double chunkDuration, std::optional<double> chunkSkip, double streamStartTime,
                         AudioStreamChunkingStrategy chunkingStrategy, AudioStreamStartupStrategy startupStrategy,
                         double sampleRate, std::optional<double> bufferCapacitySeconds)
    : sampleRate_(sampleRate), chunkDuration_(chunkDuration), chunkSkip_(chunkSkip.value_or(chunkDuration)),
      chunkSize_(roundToSamples(chunkDuration * sampleRate)),
      skipSize_(roundToSamples(chunkSkip.value_or(chunkDuration) * sampleRate)), chunkingStrategy_(chunkingStrategy),
      converter_(AudioFormat::standard(sampleRate), false) {
    if (chunkSize_ < 1) throw AudioStreamError(AudioStreamError::Kind::invalidChunkDuration);
    if (skipSize_ < 1 || skipSize_ > chunkSize_) throw AudioStreamError(AudioStreamError::Kind::invalidChunkSkip);
    const std::int64_t capacity =
        roundToSamples(sampleRate * bufferCapacitySeconds.value_or(chunkDuration + chunkSkip_));
    if (capacity < chunkSize_) throw AudioStreamError(AudioStreamError::Kind::bufferTooSmall);
    buffer_.assign(static_cast<std::size_t>(capacity), 0.0f);
    switch (startupStrategy) {
    case AudioStreamStartupStrategy::startSilent:
        writeIndex_ = chunkSize_ - skipSize_;
        temporaryChunkSize_ = chunkSize_;
        bufferStartTime_ = streamStartTime - (chunkDuration - chunkSkip_);
        break;
    case AudioStreamStartupStrategy::rampUpChunkSize:
        temporaryChunkSize_ = skipSize_;
        bufferStartTime_ = streamStartTime;
        break;
    case AudioStreamStartupStrategy::waitForFullChunk:
        temporaryChunkSize_ = chunkSize_;
        bufferStartTime_ = streamStartTime;
        break;
    }
}

bool AudioStream::hasNewChunk() const {
    std::shared_lock lock(queue_);
    return writeIndex_ >= temporaryChunkSize_;
}

void AudioStream::write(std::span<const float> samples, std::optional<double> atTime) {
    if (samples.empty()) return;
    writeContiguousSamples(samples.data(), static_cast<std::int64_t>(samples.size()), atTime);
}

void AudioStream::write(const PcmBuffer& buffer, std::optional<double> atTime) {
    auto samples = converter_.resampleBuffer(buffer);
    write(std::span<const float>(samples), atTime);
}

void AudioStream::writeContiguousSamples(const float* samples, std::int64_t count, std::optional<double> atTime) {
    {
        std::unique_lock lock(queue_);
        if (atTime) {
            const std::int64_t expectedEnd = roundToSamples(bufferStartTime_ * sampleRate_) + writeIndex_ + count;
            const std::int64_t gap = roundToSamples(*atTime * sampleRate_) - expectedEnd;
            if (gap > 0) {
                appendZeros(gap, count);
            } else if (gap < 0) {
                writeIndex_ += gap;
                if (writeIndex_ < 0) {
                    bufferStartTime_ -= static_cast<double>(-writeIndex_) / sampleRate_;
                    writeIndex_ = 0;
                }
            }
        }
        append(samples, count);
    }
    deliverChunks();
}

void AudioStream::deliverChunks() {
    while (true) {
        Callback callback;
        bool isAsync;
        {
            std::shared_lock lock(queue_);
            if (!callback_ || writeIndex_ < temporaryChunkSize_) return;
            callback = callback_;
            isAsync = callbackIsAsync_;
        }
        std::pair<std::vector<float>, double> chunk;
        {
            std::unique_lock lock(queue_);
            if (writeIndex_ < temporaryChunkSize_) return;
            chunk = takeChunkLocked();
        }
        if (isAsync) {
            quillmere::TaskPool::shared().submit(
                [callback, chunk = std::move(chunk)] { callback(chunk.first, chunk.second); });
        } else {
            callback(chunk.first, chunk.second);
        }
    }
}

// Makes room for `count` new samples while `beforeAdding` more are still to follow, and
// returns how many of the new samples fit (their newest part).
std::int64_t AudioStream::makeRoom(std::int64_t count, std::int64_t beforeAdding) {
    const std::int64_t size = static_cast<std::int64_t>(buffer_.size());
    const std::int64_t capacity = size - beforeAdding;
    const std::int64_t shiftTarget = std::max<std::int64_t>(
        0,
        (chunkingStrategy_ == AudioStreamChunkingStrategy::useMostRecent ? temporaryChunkSize_ : size) - beforeAdding);
    const std::int64_t end = writeIndex_ + count;
    if (end <= capacity) return count;
    const std::int64_t drop = end - shiftTarget;
    if (drop <= writeIndex_) {
        forgetOldest(drop);
        return count;
    }
    // The new samples alone overflow: only their newest part stays, at its true time.
    bufferStartTime_ += static_cast<double>(drop) / sampleRate_;
    writeIndex_ = 0;
    return shiftTarget;
}

void AudioStream::append(const float* from, std::int64_t count) {
    const std::int64_t keep = makeRoom(count, 0);
    std::memcpy(buffer_.data() + writeIndex_, from + (count - keep), static_cast<std::size_t>(keep) * sizeof(float));
    writeIndex_ += keep;
}

void AudioStream::appendZeros(std::int64_t count, std::int64_t beforeAdding) {
    const std::int64_t keep = makeRoom(count, beforeAdding);
    std::fill(buffer_.begin() + writeIndex_, buffer_.begin() + writeIndex_ + keep, 0.0f);
    writeIndex_ += keep;
}

void AudioStream::forgetOldest(std::int64_t count) {
    if (count <= 0) return;
    if (count < writeIndex_) {
        std::memmove(buffer_.data(), buffer_.data() + count,
                     static_cast<std::size_t>(writeIndex_ - count) * sizeof(float));
    }
    writeIndex_ = std::max<std::int64_t>(0, writeIndex_ - count);
    bufferStartTime_ += static_cast<double>(count) / sampleRate_;
}

std::pair<std::vector<float>, double> AudioStream::takeChunkLocked() {
    const std::int64_t size = temporaryChunkSize_;
    std::pair<std::vector<float>, double> chunk;
    if (chunkingStrategy_ == AudioStreamChunkingStrategy::useFixedSkip) {
        chunk.first.assign(buffer_.begin(), buffer_.begin() + size);
        chunk.second = bufferStartTime_;
        if (size == chunkSize_) {
            forgetOldest(skipSize_);
        } else {
            temporaryChunkSize_ = std::min(chunkSize_, temporaryChunkSize_ + skipSize_);
        }
    } else {
        const std::int64_t start = writeIndex_ - size;
        chunk.first.assign(buffer_.begin() + start, buffer_.begin() + writeIndex_);
        chunk.second = bufferStartTime_ + static_cast<double>(start) / sampleRate_;
        if (size == chunkSize_) {
            forgetOldest(writeIndex_ - (chunkSize_ - skipSize_));
        } else {
            temporaryChunkSize_ = std::min(chunkSize_, temporaryChunkSize_ + skipSize_);
        }
    }
    return chunk;
}

std::optional<std::pair<std::vector<float>, double>> AudioStream::readChunkIfAvailable() {
    if (!hasNewChunk()) return std::nullopt;
    std::unique_lock lock(queue_);
    if (writeIndex_ < temporaryChunkSize_) return std::nullopt;
    return takeChunkLocked();
}

void AudioStream::bind(Callback callback) {
    std::unique_lock lock(queue_);
    callback_ = std::move(callback);
    callbackIsAsync_ = false;
}

void AudioStream::bindAsync(Callback callback) {
    std::unique_lock lock(queue_);
    callback_ = std::move(callback);
    callbackIsAsync_ = true;
}

void AudioStream::unbind() {
    std::unique_lock lock(queue_);
    callback_ = nullptr;
}

AudioBuffer::AudioBuffer(std::int64_t capacity)
    : buffer_(static_cast<std::size_t>(std::max<std::int64_t>(capacity, 0)), 0.0f),
      capacity_(std::max<std::int64_t>(capacity, 0)) {}

void AudioBuffer::append(const std::vector<float>& samples) {
    std::lock_guard lock(mutex_);
    const auto n = static_cast<std::int64_t>(samples.size());
    if (n > capacity_ - count_) throw std::length_error("AudioBuffer is full");
    for (std::int64_t i = 0; i < n; ++i) {
        buffer_[static_cast<std::size_t>(writePosition_)] = samples[static_cast<std::size_t>(i)];
        writePosition_ = (writePosition_ + 1) % capacity_;
    }
    count_ += n;
}

std::vector<float> AudioBuffer::readLocked(std::int64_t size) {
    std::vector<float> out(static_cast<std::size_t>(size));
    for (std::int64_t i = 0; i < size; ++i) {
        out[static_cast<std::size_t>(i)] = buffer_[static_cast<std::size_t>(readPosition_)];
        readPosition_ = (readPosition_ + 1) % capacity_;
    }
    count_ -= size;
    return out;
}

std::optional<std::vector<float>> AudioBuffer::getChunk(std::int64_t size) { return getChunkWithPartial(size, false); }

std::optional<std::vector<float>> AudioBuffer::getChunkWithPartial(std::int64_t requestedSize, bool allowPartial) {
    std::lock_guard lock(mutex_);
    if (requestedSize <= 0 || count_ == 0) return std::nullopt;
    if (count_ < requestedSize && !allowPartial) return std::nullopt;
    return readLocked(std::min(requestedSize, count_));
}

std::vector<float> AudioBuffer::peekAvailable() const {
    std::lock_guard lock(mutex_);
    std::vector<float> out(static_cast<std::size_t>(count_));
    for (std::int64_t i = 0; i < count_; ++i) {
        out[static_cast<std::size_t>(i)] = buffer_[static_cast<std::size_t>((readPosition_ + i) % capacity_)];
    }
    return out;
}

std::int64_t AudioBuffer::availableSamples() const {
    std::lock_guard lock(mutex_);
    return count_;
}

void AudioBuffer::clear() {
    std::lock_guard lock(mutex_);
    writePosition_ = readPosition_ = count_ = 0;
}

float AudioBuffer::utilization() const {
    std::lock_guard lock(mutex_);
    return capacity_ > 0 ? static_cast<float>(count_) / static_cast<float>(capacity_) : 0.0f;
}

}  // namespace sonwright
