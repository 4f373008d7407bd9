#pragma once

#include "Audio/AudioQueueStateActor.hpp"
#include "Core/MainQueue.hpp"
#include "Platform/Audio/AudioHardware.hpp"
#include "Platform/Audio/AudioInputQueue.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {

// The caller's recognition windowing; kept with the worker and read by nothing in it.
struct AudioQueueAsrConfig {
    double chunkSeconds = 8.0;
    double leftContextSeconds = 5.0;
    double rightContextSeconds = 2.0;
    int sampleRate = 16000;
};

// What a dictation capture works with; empty members take the process's own.
struct AudioQueueWorkerDependencies {
    std::shared_ptr<audio::AudioQueueFactory> queues;  // the session's audio server
    std::shared_ptr<audio::AudioHardware> hardware;
    std::shared_ptr<ModelsManagerPort> models;  // ModelsManagerPort::shared()
    DictationServices services = DictationServices::standIns();
    MainQueue* mainQueue = nullptr;  // MainQueue::shared()
};

// Captures the microphone for push-to-talk dictation through an input queue in the
// recognizer's own format (16 kHz mono float, three buffers of 100 ms), hands every buffer to
// the state actor, reports its level, and at the end finalizes recognition into the two
// renderings. The queue is made at the first start and reused by every later one.
class AudioQueueWorker {
public:
    using LevelCallback = LevelCallbackStore::Callback;
    using UpdateCallback = std::function<void(const std::string& text, bool isFinal)>;

    using Dependencies = AudioQueueWorkerDependencies;

    // Every caller passes the label "app.quillmere.audioqueue"; it is not used, since the queue
    // calls back on its own thread.
    AudioQueueWorker(std::string label, AudioQueueAsrConfig asrConfig, Dependencies dependencies = {});
    ~AudioQueueWorker();  // disposes the queue at once
    AudioQueueWorker(const AudioQueueWorker&) = delete;
    AudioQueueWorker& operator=(const AudioQueueWorker&) = delete;

    // Records the device's UID as the preferred input and applies it to an existing queue.
    void setPreferredInputDevice(std::optional<audio::ObjectId> deviceID);
    // Starts the queue, then recognition; throws AudioQueueError or the actor's start error.
    void start(std::shared_ptr<const AsrModels> models, UpdateCallback onUpdate);
    // Called on the main thread with the RMS level of each buffer captured while recording.
    void setLevelCallback(LevelCallback callback);
    // None when nothing was recognized; throws the actor's finalize error.
    std::optional<DictationFinalizeResult> stopAndFinish();
    void cancel();

    int instanceId() const { return instanceId_; }
    const AudioQueueAsrConfig& asrConfig() const { return asrConfig_; }
    const std::shared_ptr<AudioQueueStateActor>& stateActor() const { return stateActor_; }

private:
    void setupAudioQueue();
    void setupAndStartAudioQueue();
    void stopRecording();
    void handleAudioBuffer(audio::AudioInputQueue& queue, audio::AudioQueueBuffer* buffer);
    void applyInputDevice(const std::string& uid, audio::AudioInputQueue& queue);

    static constexpr double sampleRate_ = 16000;
    static constexpr std::uint32_t channelCount_ = 1;
    static constexpr std::uint32_t bitsPerChannel_ = 32;
    static constexpr int bufferCount_ = 3;
    static constexpr double bufferDurationSeconds_ = 0.1;

    const int instanceId_;
    std::shared_ptr<audio::AudioQueueFactory> queues_;
    std::shared_ptr<audio::AudioHardware> hardware_;
    MainQueue& mainQueue_;
    std::unique_ptr<audio::AudioInputQueue> audioQueue_;
    std::mutex recordingLock_;  // guards isRecording_ and the queue pointer's reads from callbacks
    bool isRecording_ = false;
    LevelCallbackStore levelCallbackStore_;
    std::uint32_t bufferByteSize_ = 0;
    std::vector<audio::AudioQueueBuffer*> allocatedBuffers_;
    AudioQueueAsrConfig asrConfig_;
    std::shared_ptr<AudioQueueStateActor> stateActor_;
    DictationServices services_;
    std::optional<std::string> preferredInputDeviceUID_;
};

}  // namespace quillmere
