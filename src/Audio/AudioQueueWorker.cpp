#include "Audio/AudioQueueWorker.hpp"

#include "Audio/AudioQueueError.hpp"
#include "Core/Text.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstring>

namespace quillmere {

namespace {

int nextInstanceId() {
    static std::mutex instanceIdLock;
    static int next = 0;
    std::lock_guard lock(instanceIdLock);
    return next++;
}

double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

AudioQueueWorker::AudioQueueWorker(std::string, AudioQueueAsrConfig asrConfig, Dependencies dependencies)
    : instanceId_(nextInstanceId()),
      queues_(dependencies.queues ? std::move(dependencies.queues) : audio::AudioQueueFactory::system()),
      hardware_(dependencies.hardware ? std::move(dependencies.hardware) : audio::AudioHardware::system()),
      mainQueue_(dependencies.mainQueue ? *dependencies.mainQueue : MainQueue::shared()), asrConfig_(asrConfig),
      stateActor_(AudioQueueStateActor::make(instanceId_, std::move(dependencies.models), dependencies.services)),
      services_(std::move(dependencies.services)) {
    Log::audio().debug(fmt::format("🎤 [AudioQueueWorker#{}] Created", instanceId_));
}

AudioQueueWorker::~AudioQueueWorker() {
    {
        std::lock_guard lock(recordingLock_);
        isRecording_ = false;
    }
    // Disposing stops the queue at once; no callback runs afterwards.
    audioQueue_.reset();
    Log::audio().debug(fmt::format("🎤 [AudioQueueWorker#{}] Disposed", instanceId_));
}

void AudioQueueWorker::setupAudioQueue() {
    if (audioQueue_) return;
    const auto format = audio::StreamDescription::float32(sampleRate_, channelCount_);
    bufferByteSize_ = static_cast<std::uint32_t>(bufferDurationSeconds_ * sampleRate_ * (bitsPerChannel_ / 8));
    std::unique_ptr<audio::AudioInputQueue> queue;
    const audio::Status status = queues_->newInput(
        format, [this](audio::AudioInputQueue& q, audio::AudioQueueBuffer* buffer) { handleAudioBuffer(q, buffer); },
        queue);
    if (status != audio::noError) throw AudioQueueError::creationFailed(status);
    if (!queue) throw AudioQueueError::creationFailed(0);
    {
        std::lock_guard lock(recordingLock_);
        audioQueue_ = std::move(queue);
    }
    if (preferredInputDeviceUID_) applyInputDevice(*preferredInputDeviceUID_, *audioQueue_);
    allocatedBuffers_.clear();
    for (int i = 0; i < bufferCount_; ++i) {
        audio::AudioQueueBuffer* buffer = nullptr;
        if (const audio::Status s = audioQueue_->allocateBuffer(bufferByteSize_, buffer); s != audio::noError) {
            throw AudioQueueError::bufferAllocationFailed(s);
        }
        if (!buffer) continue;
        allocatedBuffers_.push_back(buffer);
        if (const audio::Status s = audioQueue_->enqueueBuffer(buffer); s != audio::noError) {
            throw AudioQueueError::enqueueFailed(s);
        }
    }
}

void AudioQueueWorker::setupAndStartAudioQueue() {
    const auto begin = std::chrono::steady_clock::now();
    if (audioQueue_) {
        for (auto* buffer : allocatedBuffers_) {
            if (const audio::Status s = audioQueue_->enqueueBuffer(buffer); s != audio::noError) {
                throw AudioQueueError::enqueueFailed(s);
            }
        }
        Log::audio().debug(fmt::format("⏱️  [AudioQueueWorker#{}] reenqueueBuffers: {:.0f}ms", instanceId_,
                                       millisecondsSince(begin)));
    } else {
        setupAudioQueue();
        Log::audio().debug(fmt::format("⏱️  [AudioQueueWorker#{}] setupAudioQueue: {:.0f}ms", instanceId_,
                                       millisecondsSince(begin)));
    }
    if (!audioQueue_) throw AudioQueueError::notInitialized();
    const auto startBegin = std::chrono::steady_clock::now();
    if (const audio::Status s = audioQueue_->start(); s != audio::noError) throw AudioQueueError::startFailed(s);
    const double startMs = millisecondsSince(startBegin);
    {
        std::lock_guard lock(recordingLock_);
        isRecording_ = true;
    }
    Log::audio().debug(fmt::format("⏱️  [AudioQueueWorker#{}] AudioQueueStart: {:.0f}ms", instanceId_, startMs));
}

void AudioQueueWorker::start(std::shared_ptr<const AsrModels> models, UpdateCallback) {
    const auto begin = std::chrono::steady_clock::now();
    setupAndStartAudioQueue();
    Log::audio().debug(fmt::format("⏱️  [AudioQueueWorker#{}] audio queue setup total: {:.0f}ms", instanceId_,
                                   millisecondsSince(begin)));
    // The queue records before recognition exists; the actor drops what arrives until then.
    stateActor_->start(std::move(models));
    Log::audio().debug(
        fmt::format("⏱️  [AudioQueueWorker#{}] start() total: {:.0f}ms", instanceId_, millisecondsSince(begin)));
}

void AudioQueueWorker::setLevelCallback(LevelCallback callback) { levelCallbackStore_.set(std::move(callback)); }

// On the queue's thread.
void AudioQueueWorker::handleAudioBuffer(audio::AudioInputQueue& queue, audio::AudioQueueBuffer* buffer) {
    if (!buffer || buffer->audioDataByteSize < 4) return;
    std::vector<float> samples(buffer->audioDataByteSize / 4);
    std::memcpy(samples.data(), buffer->audioData.data(), samples.size() * 4);
    bool recording = false;
    {
        std::lock_guard lock(recordingLock_);
        if (isRecording_ && audioQueue_) queue.enqueueBuffer(buffer);
    }
    {
        std::lock_guard lock(recordingLock_);
        recording = isRecording_;
    }
    if (recording) {
        if (auto callback = levelCallbackStore_.current()) {
            double sum = 0;
            for (const float s : samples) sum += static_cast<double>(s) * s;
            const auto level = static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
            mainQueue_.post([callback, level] { callback(level, 0.0f); });
        }
    }
    stateActor_->feedAudioAsync(std::move(samples));
}

void AudioQueueWorker::stopRecording() {
    audio::AudioInputQueue* queue = nullptr;
    {
        std::lock_guard lock(recordingLock_);
        if (!audioQueue_ || !isRecording_) return;
        isRecording_ = false;
        queue = audioQueue_.get();
    }
    // Outside the lock: a callback in flight may be waiting for it.
    queue->stop();
}

void AudioQueueWorker::applyInputDevice(const std::string& uid, audio::AudioInputQueue& queue) {
    if (const audio::Status status = queue.setCurrentDevice(uid); status != audio::noError) {
        Log::audio().error(fmt::format("🎤 [AudioQueueWorker] Failed to set input device (status: {})", status));
    } else {
        Log::audio().debug(fmt::format("🎤 [AudioQueueWorker] Applied input device: {}", uid));
    }
}

void AudioQueueWorker::setPreferredInputDevice(std::optional<audio::ObjectId> deviceID) {
    if (!deviceID) {
        preferredInputDeviceUID_.reset();
        return;
    }
    std::string uid;
    if (hardware_->deviceUID(*deviceID, uid) == audio::noError && !uid.empty()) {
        preferredInputDeviceUID_ = uid;
        Log::audio().debug(fmt::format("🎤 [AudioQueueWorker] Preferred input device UID: {}", uid));
    } else {
        preferredInputDeviceUID_.reset();
        Log::audio().debug(fmt::format("🎤 [AudioQueueWorker] Could not get UID for device ID {}", *deviceID));
    }
    audio::AudioInputQueue* queue = nullptr;
    {
        std::lock_guard lock(recordingLock_);
        queue = audioQueue_.get();
    }
    if (queue && preferredInputDeviceUID_) applyInputDevice(*preferredInputDeviceUID_, *queue);
}

std::optional<DictationFinalizeResult> AudioQueueWorker::stopAndFinish() {
    const auto begin = std::chrono::steady_clock::now();
    stopRecording();
    const StreamingAsrResult result = stateActor_->finalize();
    if (result.text.empty()) {
        Log::audio().debug("⚠️ [AudioQueueWorker] No tokens produced");
        return std::nullopt;
    }
    auto& asr = Log::asr();
    const auto itnBegin = std::chrono::steady_clock::now();
    const std::string normalized = services_.normalize ? services_.normalize(result.text) : result.text;
    asr.debug(fmt::format("⏱️  [AudioQueueWorker] ITN: {:.3f}ms", millisecondsSince(itnBegin)));
    if (normalized != result.text) asr.debug(fmt::format("🔍 [ITN] '{}' → '{}'", result.text, normalized));
    const auto renderBegin = std::chrono::steady_clock::now();
    auto [annotated, offline] = stateActor_->finalizeRenders(normalized, result.tokens);
    asr.debug(fmt::format("⏱️  [AudioQueueWorker] finalizeRenders: {:.3f}ms", millisecondsSince(renderBegin)));
    if (annotated != normalized) asr.debug(fmt::format("🔍 [Annotate] '{}' → '{}'", normalized, annotated));
    asr.debug(fmt::format("🔍 [ASR] Result: {} tokens, {} chars in {:.0f}ms", result.tokens.size(),
                          text::characterCount(annotated), millisecondsSince(begin)));
    if (annotated.empty()) return std::nullopt;
    return DictationFinalizeResult{std::move(annotated), std::move(offline)};
}

void AudioQueueWorker::cancel() {
    stopRecording();
    stateActor_->cancel();
    Log::audio().debug(fmt::format("🎤 [AudioQueueWorker#{}] Cancelled", instanceId_));
}

}  // namespace quillmere
