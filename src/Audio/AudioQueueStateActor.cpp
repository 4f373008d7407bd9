#include "Audio/AudioQueueStateActor.hpp"

#include "Audio/AudioQueueError.hpp"
#include "Core/Cancellation.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <chrono>

namespace quillmere {

namespace {

double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

std::vector<std::string> wordsOf(const std::string& text) {
    std::vector<std::string> words;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = text.find(' ', start);
        const std::size_t stop = end == std::string::npos ? text.size() : end;
        if (stop > start) words.push_back(text.substr(start, stop - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return words;
}

}  // namespace

void LevelCallbackStore::set(Callback callback) {
    Callback previous;
    {
        std::lock_guard lock(mutex_);
        previous = std::exchange(callback_, std::move(callback));
    }
}

LevelCallbackStore::Callback LevelCallbackStore::current() const {
    std::lock_guard lock(mutex_);
    return callback_;
}

std::shared_ptr<AudioQueueStateActor>
AudioQueueStateActor::make(int instanceId, std::shared_ptr<ModelsManagerPort> models, DictationServices services) {
    return std::shared_ptr<AudioQueueStateActor>(new AudioQueueStateActor(
        instanceId, models ? std::move(models) : ModelsManagerPort::shared(), std::move(services)));
}

AudioQueueStateActor::AudioQueueStateActor(int instanceId, std::shared_ptr<ModelsManagerPort> models,
                                           DictationServices services)
    : instanceId_(instanceId), modelsManager_(std::move(models)), services_(std::move(services)),
      queue_("app.quillmere.audioqueue.state") {}

AudioQueueStateActor::~AudioQueueStateActor() {
    // The processing task holds the actor weakly: it ends with the stream.
    if (bufferContinuation_) bufferContinuation_->close();
    if (processingTask_) processingTask_->cancel();
    queue_.shutdown();
}

bool AudioQueueStateActor::isStarted() {
    return queue_.sync([&] { return isStarted_; });
}

int AudioQueueStateActor::droppedBufferCount() {
    return queue_.sync([&] { return droppedBufferCount_; });
}

void AudioQueueStateActor::waitForHandOffs() {
    queue_.sync([] {});
}

void AudioQueueStateActor::start(std::shared_ptr<const AsrModels> models) {
    const bool proceed = queue_.sync([&] {
        if (isStarted_) {
            Log::audio().debug(fmt::format("[AudioQueueStateActor#{}] Already started", instanceId_));
            return false;
        }
        asrModels_ = std::move(models);
        droppedBufferCount_ = 0;
        dictationDump_ =
            services_.dumpEnabled && services_.dumpEnabled() && services_.makeDump ? services_.makeDump() : nullptr;
        return true;
    });
    if (!proceed) return;
    const auto begin = std::chrono::steady_clock::now();
    // Created off the actor: hand-offs that arrive meanwhile find it idle and are dropped.
    auto worker = modelsManager_->createStreamingAsrWorker(sonwright::AudioSource::microphone, false);
    const double initMs = millisecondsSince(begin);
    queue_.sync([&] {
        streamingWorker_ = std::move(worker);
        Log::audio().debug(
            fmt::format("⏱️  [AudioQueueStateActor#{}] StreamingAsrWorker init: {:.0f}ms", instanceId_, initMs));
        auto stream = std::make_shared<Channel<std::vector<float>>>(streamCapacity, Overflow::dropOldest);
        bufferContinuation_ = stream;
        std::weak_ptr<AudioQueueStateActor> weak = weak_from_this();
        processingTask_ = Task<void>::run([weak, stream](std::stop_token stop) {
            // Each iteration holds the actor only while it works on one array.
            while (auto samples = stream->receive(stop)) {
                auto self = weak.lock();
                if (!self) return;
                std::shared_ptr<StreamingAsrWorkerPort> worker;
                try {
                    worker = self->queue_.sync([&] {
                        if (self->streamingWorker_ && self->dictationDump_) self->dictationDump_->append(*samples);
                        return self->streamingWorker_;
                    });
                } catch (const QueueShutDownError&) {
                    return;
                }
                if (!worker) continue;
                try {
                    worker->feedAudio(*samples);
                } catch (const CancellationError&) {
                } catch (const std::exception& error) {
                    Log::asr().error(
                        fmt::format("[AudioQueueStateActor#{}] feedAudio error: {}", self->instanceId_, error.what()));
                }
            }
        });
        isStarted_ = true;
        Log::audio().debug(fmt::format("[AudioQueueStateActor#{}] Started", instanceId_));
    });
}

void AudioQueueStateActor::feedAudio(std::vector<float> samples) {
    if (!isStarted_ || !bufferContinuation_) return;
    const std::size_t droppedBefore = bufferContinuation_->droppedCount();
    if (!bufferContinuation_->send(std::move(samples))) return;  // a finished stream takes nothing
    if (bufferContinuation_->droppedCount() == droppedBefore) return;
    const int n = ++droppedBufferCount_;
    if (n == 1 || n == 10 || n == 100 || (n >= 1000 && n % 1000 == 0)) {
        Log::audio().debug(fmt::format(
            "[AudioQueueStateActor#{}] Audio buffer dropped (total: {}) - processing lagging", instanceId_, n));
    }
}

void AudioQueueStateActor::feedAudioAsync(std::vector<float> samples) {
    queue_.post(
        [self = shared_from_this(), samples = std::move(samples)]() mutable { self->feedAudio(std::move(samples)); });
}

StreamingAsrResult AudioQueueStateActor::finalize() {
    Task<void> task;
    queue_.sync([&] {
        if (!streamingWorker_) throw AudioQueueError::modelsNotInitialized();
        if (bufferContinuation_) bufferContinuation_->close();
        if (processingTask_) task = *processingTask_;
    });
    // Every array still waiting is fed first.
    if (task.valid()) task.wait();
    std::shared_ptr<StreamingAsrWorkerPort> worker;
    std::shared_ptr<DictationAudioDump> dump;
    queue_.sync([&] {
        processingTask_.reset();
        bufferContinuation_.reset();
        worker = streamingWorker_;
        dump = dictationDump_;
    });
    if (dump) dump->writeAudio();
    StreamingAsrResult result = worker->finalize(true);
    if (const auto failure = worker->finalizeFailureKind()) {
        Log::asr().warning(fmt::format("⚠️ [AudioQueueStateActor#{}] dictation finalize salvaged {} committed "
                                       "token(s) after a failure ({}); the text may miss its end",
                                       instanceId_, result.tokens.size(), *failure),
                           true);
    }
    queue_.sync([&] {
        isStarted_ = false;
        Log::asr().debug(fmt::format("🔍 [ASR] Recording complete: {:.2f}s, {} tokens", result.durationSeconds,
                                     result.tokens.size()));
    });
    return result;
}

std::pair<std::string, std::string> AudioQueueStateActor::finalizeRenders(const std::string& text,
                                                                          const std::vector<StreamingToken>& tokens) {
    std::shared_ptr<StreamingAsrWorkerPort> worker;
    std::shared_ptr<const AsrModels> models;
    std::shared_ptr<DictationAudioDump> dump;
    queue_.sync([&] {
        worker = streamingWorker_;
        models = asrModels_;
        dump = dictationDump_;
    });
    const std::optional<std::vector<float>> vad = worker ? worker->getVadProbabilities() : std::nullopt;
    Log::asr().debug(
        fmt::format("⏱️  [AudioQueueWorker] finalizeRenders: vadProbs={} chunks", vad ? vad->size() : 0));
    std::string annotated = annotateText(text, tokens, vad);
    std::string offline =
        models && services_.annotateParagraphs ? services_.annotateParagraphs(text, tokens, models->vocabulary) : text;
    if (dump) dump->writeTranscript(annotated);
    return {std::move(annotated), std::move(offline)};
}

std::string AudioQueueStateActor::annotateText(const std::string& text, const std::vector<StreamingToken>& tokens,
                                               const std::optional<std::vector<float>>& vadProbabilities) {
    const auto models = queue_.sync([&] { return asrModels_; });
    if (!models) return text;
    const auto words = wordsOf(text);
    if (words.size() < 2) return text;
    const auto gaps = services_.collectWordBoundaryGaps ? services_.collectWordBoundaryGaps(tokens, models->vocabulary)
                                                        : std::vector<WordBoundaryGap>{};
    if (gaps.empty()) return text;
    std::string result = words[0];
    for (std::size_t k = 0; k + 1 < words.size(); ++k) {
        if (k < gaps.size() && gaps[k].frameGap >= 6 &&
            !(services_.shouldSuppressGap && services_.shouldSuppressGap(gaps[k], vadProbabilities))) {
            result += " [gap]";
        }
        result += " " + words[k + 1];
    }
    return result;
}

void AudioQueueStateActor::cancel() {
    Task<void> task;
    queue_.sync([&] {
        dictationDump_.reset();
        if (bufferContinuation_) bufferContinuation_->close();
        if (processingTask_) task = *processingTask_;
    });
    if (task.valid()) {
        task.cancel();
        task.wait();
    }
    std::shared_ptr<StreamingAsrWorkerPort> worker;
    queue_.sync([&] {
        processingTask_.reset();
        bufferContinuation_.reset();
        worker = streamingWorker_;
    });
    if (worker) {
        try {
            worker->reset();
        } catch (const std::exception& error) {
            Log::audio().error(fmt::format("⚠️ [AudioQueueStateActor#{}] Failed to reset worker during cancel: {}",
                                           instanceId_, error.what()));
        }
    }
    queue_.sync([&] { isStarted_ = false; });
}

}  // namespace quillmere
