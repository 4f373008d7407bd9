#pragma once

#include "Audio/AsrModels.hpp"
#include "Audio/DictationAudioDump.hpp"
#include "Audio/DictationServices.hpp"
#include "Audio/ModelsManagerPort.hpp"
#include "Audio/StreamingAsrWorkerPort.hpp"
#include "Core/Channel.hpp"
#include "Core/SerialQueue.hpp"
#include "Core/Task.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillmere {

// The two renderings of a finished dictation.
struct DictationFinalizeResult {
    std::string text;         // annotated: " [gap]" where speech was heard but no words decoded
    std::string offlineText;  // with paragraph breaks at long pauses

    bool operator==(const DictationFinalizeResult&) const = default;
};

// Holds the dictation overlay's level callback (level, second value) for the capture thread.
class LevelCallbackStore {
public:
    using Callback = std::function<void(float level, float second)>;
    void set(Callback callback);
    Callback current() const;

private:
    mutable std::mutex mutex_;
    Callback callback_;
};

// The recognition state of the dictation capture, an actor: its state is touched only on its own
// queue. Captured sample arrays go into one ordered stream that keeps the newest 100 waiting
// arrays; one processing task feeds them to a streaming recognition worker. Waiting for the
// worker (its creation, the processing task, finalize, reset) happens off the queue, so calls
// that arrive meanwhile run in between, as they would on an actor.
class AudioQueueStateActor : public std::enable_shared_from_this<AudioQueueStateActor> {
public:
    static constexpr std::size_t streamCapacity = 100;

    static std::shared_ptr<AudioQueueStateActor> make(int instanceId,
                                                      std::shared_ptr<ModelsManagerPort> models = nullptr,
                                                      DictationServices services = DictationServices::standIns());
    ~AudioQueueStateActor();

    // Throws the worker factory's error.
    void start(std::shared_ptr<const AsrModels> models);
    // On the actor; hands the array on to the stream.
    void feedAudio(std::vector<float> samples);
    // The capture thread's hand-off: queued onto the actor in order, never waited for.
    void feedAudioAsync(std::vector<float> samples);
    // Throws AudioQueueError::modelsNotInitialized without a worker, or the worker's error.
    StreamingAsrResult finalize();
    std::pair<std::string, std::string> finalizeRenders(const std::string& text,
                                                        const std::vector<StreamingToken>& tokens);
    std::string annotateText(const std::string& text, const std::vector<StreamingToken>& tokens,
                             const std::optional<std::vector<float>>& vadProbabilities);
    void cancel();

    int instanceId() const { return instanceId_; }
    bool isStarted();
    int droppedBufferCount();
    // Waits until every hand-off queued so far has reached the stream.
    void waitForHandOffs();

private:
    AudioQueueStateActor(int instanceId, std::shared_ptr<ModelsManagerPort> models, DictationServices services);

    const int instanceId_;
    std::shared_ptr<ModelsManagerPort> modelsManager_;
    DictationServices services_;

    // Touched only on queue_.
    std::shared_ptr<StreamingAsrWorkerPort> streamingWorker_;
    std::shared_ptr<const AsrModels> asrModels_;
    std::optional<Task<void>> processingTask_;
    std::shared_ptr<Channel<std::vector<float>>> bufferContinuation_;
    bool isStarted_ = false;
    int droppedBufferCount_ = 0;
    std::shared_ptr<DictationAudioDump> dictationDump_;

    SerialQueue queue_;
};

}  // namespace quillmere
