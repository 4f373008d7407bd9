#include "Audio/BaseMeetingWorker.hpp"

#include "Audio/AudioDeviceManager.hpp"
#include "Audio/MeetingWorkerError.hpp"
#include "Audio/MicLevelCalibrator.hpp"
#include "Core/MainQueue.hpp"
#include "System/PrivateTempDirectory.hpp"
#include "Utilities/AppPaths.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace quillmere {

namespace {

double secondsOf(const sonwright::PcmBuffer& buffer) {
    const double rate = buffer.format().sampleRate;
    return rate > 0 ? static_cast<double>(buffer.frameLength()) / rate : 0.0;
}

BaseMeetingWorker::Dependencies withDefaults(BaseMeetingWorker::Dependencies d) {
    if (!d.signal) {
        d.signal = [](const std::string& event, const TelemetryService::Properties& properties) {
            TelemetryService::shared().signal(event, properties);
        };
    }
    if (!d.modelsManager) d.modelsManager = ModelsManagerPort::shared();
    if (!d.dualDiarization) d.dualDiarization = DualDiarizationPort::shared();
    if (!d.makeMicCaptureEngine) {
        d.makeMicCaptureEngine = [](const std::string& name, bool debug) {
            return std::make_unique<MicCaptureEngine>(name, debug);
        };
    }
    if (!d.makeSystemAudioCapture) {
        d.makeSystemAudioCapture = [](const SystemAudioCapture::Configuration& config) {
            return std::make_unique<SystemAudioCapture>(config);
        };
    }
    if (!d.restoreCalibratedInputLevel) {
        MainQueue* main = d.mainQueue;
        d.restoreCalibratedInputLevel = [main](const std::optional<std::string>& preferredUID) {
            MainQueue& mainQueue = main ? *main : MainQueue::shared();
            const auto device =
                mainQueue.sync([&] { return AudioDeviceManager::resolveActiveInputDeviceID(preferredUID); });
            if (device) MicLevelCalibrator::restoreCalibratedLevelIfNeeded(*device);
        };
    }
    if (!d.sessionParentDirectory) {
        d.sessionParentDirectory = []() -> std::optional<std::filesystem::path> {
            if (auto folder = PrivateTempDirectory::path()) return folder;
            // The per-user runtime folder is private too; nothing else is acceptable for meeting audio.
            if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
                std::error_code error;
                if (std::filesystem::is_directory(runtime, error)) return std::filesystem::path(runtime);
            }
            return std::nullopt;
        };
    }
    if (!d.dataDirectory) d.dataDirectory = [] { return AppPaths::dataDirectory(); };
    if (!d.dumpRawMic) d.dumpRawMic = BaseMeetingWorker::dumpRawMic();
    return d;
}

}  // namespace

BaseMeetingWorker::BaseMeetingWorker(std::string name, const std::string& label, bool externalSource)
    : BaseMeetingWorker(std::move(name), label, externalSource, Dependencies{}) {}

BaseMeetingWorker::BaseMeetingWorker(std::string name, const std::string& label, bool externalSource,
                                     Dependencies dependencies)
    : workerName(std::move(name)), externalAudioSource(externalSource), audioConverter(std::nullopt, false),
      queue(label), ioQueue(label + ".io"), deps_(withDefaults(std::move(dependencies))), audioLevels_(deps_.mainQueue),
      wavPCMPool(processingFormat, 16000, 8) {
    Log::audio().debug([&] { return "[" + workerName + "] Initialized"; });
}

BaseMeetingWorker::~BaseMeetingWorker() {
    // Capture first, so no callback reaches a worker on its way out; then the producers end, which
    // lets the consumers run out, and the writes already queued reach their files.
    if (micCaptureEngine) micCaptureEngine->stop();
    if (systemAudioCapture) systemAudioCapture->stop();
    if (micBufferContinuation) micBufferContinuation->close();
    if (systemBufferContinuation) systemBufferContinuation->close();
    if (micProcessingTask) micProcessingTask->cancel();
    if (systemProcessingTask) systemProcessingTask->cancel();
    if (prewarmDiarizerModels) prewarmDiarizerModels->cancel();
    const FirstResult<bool>::Outcome unconfirmed{false, nullptr};
    if (micDrainContinuation) micDrainContinuation->resume(unconfirmed);
    if (systemDrainContinuation) systemDrainContinuation->resume(unconfirmed);
    queue.shutdown();
    ioQueue.shutdown();
}

// MARK: - Switches

bool BaseMeetingWorker::dumpRawMicFromValue(const char* value) { return value && std::string(value) == "1"; }

bool BaseMeetingWorker::dumpRawMic() {
    static const bool on = dumpRawMicFromValue(std::getenv("QUILLMERE_DUMP_RAW_MIC"));
    return on;
}

bool BaseMeetingWorker::replayMicPipelineEnabled() {
    const char* value = std::getenv("QUILLMERE_REPLAY_MIC_PIPELINE");
    return !(value && std::string(value) == "0");
}

bool BaseMeetingWorker::deviceSwitchReliabilityFromValue(const char* value) {
    if (!value) return true;
    const std::string text(value);
    return !(text == "0" || text.empty());
}

bool BaseMeetingWorker::deviceSwitchReliabilityEnabled() {
    static const bool on = deviceSwitchReliabilityFromValue(std::getenv("QUILLMERE_DEVICE_SWITCH_RELIABILITY"));
    return on;
}

double BaseMeetingWorker::boundedSecondsFromValue(const char* value, double maximum, double fallback) {
    if (!value || !*value) return fallback;
    const std::string text(value);
    if (std::isspace(static_cast<unsigned char>(text.front())) || std::isspace(static_cast<unsigned char>(text.back())))
        return fallback;
    char* end = nullptr;
    errno = 0;
    const double parsed = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || std::isnan(parsed)) return fallback;
    return parsed >= 0 && parsed <= maximum ? parsed : fallback;
}

double BaseMeetingWorker::deviceSwitchSettleSecs() {
    static const double value = boundedSecondsFromValue(std::getenv("QUILLMERE_DEVICE_SWITCH_SETTLE_SECS"), 30, 2.0);
    return value;
}

double BaseMeetingWorker::deviceSwitchPreRollSecs() {
    static const double value = boundedSecondsFromValue(std::getenv("QUILLMERE_DEVICE_SWITCH_PREROLL_SECS"), 10, 0.75);
    return value;
}

BaseMeetingWorker::StopDrainTimeoutReading BaseMeetingWorker::stopDrainTimeoutFromValue(const char* value) {
    if (!value || !*value) return {15.0, false};
    const std::string text(value);
    char* end = nullptr;
    const double parsed = std::strtod(text.c_str(), &end);
    const bool whole = end == text.c_str() + text.size() && !std::isspace(static_cast<unsigned char>(text.front()));
    if (!whole || std::isnan(parsed)) return {15.0, true};
    if (parsed <= 0) return {std::nullopt, false};
    return {parsed, false};
}

std::optional<double> BaseMeetingWorker::stopDrainTimeout() {
    static const std::optional<double> value = [] {
        const char* raw = std::getenv("QUILLMERE_STOP_DRAIN_TIMEOUT_S");
        const auto reading = stopDrainTimeoutFromValue(raw);
        if (reading.malformed) {
            Log::audio().warning("[stopDrainTimeout] ignoring QUILLMERE_STOP_DRAIN_TIMEOUT_S=" + std::string(raw) +
                                     " (not a number); using 15s",
                                 true);
        }
        return reading.timeout;
    }();
    return value;
}

// MARK: - Small accessors

CaptureFlowTotals BaseMeetingWorker::captureFlowSnapshot() const {
    std::lock_guard lock(captureFlowLock_);
    return captureFlow;
}

std::optional<std::string> BaseMeetingWorker::preferredInputDeviceUIDForTesting() const {
    std::lock_guard lock(preferredInputDeviceUIDLock_);
    return preferredInputDeviceUIDStorage;
}

void BaseMeetingWorker::setLevelCallback(MeetingAudioLevels::Callback callback) {
    audioLevels_.setCallback(std::move(callback));
}

void BaseMeetingWorker::setPreferredInputDevice(std::optional<audio::ObjectId> deviceID) {
    std::optional<std::string> uid;
    if (deviceID) {
        for (const auto& device : AudioDeviceManager::fetchInputDevices()) {
            if (device.deviceID == *deviceID) uid = device.id;
        }
    }
    std::lock_guard lock(preferredInputDeviceUIDLock_);
    preferredInputDeviceUIDStorage = std::move(uid);
}

bool BaseMeetingWorker::hasEchoCanceller() {
    return queue.sync([this] { return localVQEProcessor != nullptr; });
}

float BaseMeetingWorker::rmsAmplitude(const ChannelAudioSource& source, std::int64_t count) {
    const std::int64_t n = std::min(count, source.count());
    if (n <= 0) return 0;
    return MeetingAudioLevels::clampLevel(
        MeetingAudioLevels::rms(source.samples().data(), static_cast<std::size_t>(n)));
}

std::string BaseMeetingWorker::describeFormat(const sonwright::AudioFormat& format) {
    const char* sampleFormat = "Float32";
    switch (format.commonFormat) {
    case sonwright::CommonFormat::float32:
        break;
    case sonwright::CommonFormat::float64:
        sampleFormat = "Float64";
        break;
    case sonwright::CommonFormat::int16:
        sampleFormat = "Int16";
        break;
    case sonwright::CommonFormat::int32:
        sampleFormat = "Int32";
        break;
    }
    return fmt::format("{} ch, {} Hz, {}, {}", format.channelCount, format.sampleRate, sampleFormat,
                       format.interleaved ? "interleaved" : "deinterleaved");
}

// MARK: - Channel streams

BaseMeetingWorker::ChannelRefs BaseMeetingWorker::micRefs() {
    return {"mic",
            micBufferContinuation,
            micDrainContinuation,
            micDrainGen,
            micOrphanDrainMarkers,
            micDroppedBufferCount,
            micDroppedFrameCount,
            micDroppedSeconds,
            micDropEscalated,
            &CaptureFlowTotals::micYieldedSeconds,
            &CaptureFlowTotals::micConsumedSeconds,
            &CaptureFlowTotals::micShedSeconds};
}

BaseMeetingWorker::ChannelRefs BaseMeetingWorker::systemRefs() {
    return {"system",
            systemBufferContinuation,
            systemDrainContinuation,
            systemDrainGen,
            systemOrphanDrainMarkers,
            systemDroppedBufferCount,
            systemDroppedFrameCount,
            systemDroppedSeconds,
            systemDropEscalated,
            &CaptureFlowTotals::systemYieldedSeconds,
            &CaptureFlowTotals::systemConsumedSeconds,
            &CaptureFlowTotals::systemShedSeconds};
}

std::shared_ptr<BaseMeetingWorker::BufferStream> BaseMeetingWorker::makeStream(std::size_t capacity, bool mic) {
    auto stream = std::make_shared<BufferStream>(capacity, Overflow::dropOldest);
    auto task = Task<void>::run(
        [weak = weak_from_this(), stream, mic](std::stop_token stop) { consume(weak, stream, mic, stop); });
    (mic ? micProcessingTask : systemProcessingTask) = std::move(task);
    return stream;
}

void BaseMeetingWorker::setupAudioProcessingStreams() {
    auto mic = makeStream(micStreamCapacity, true);
    auto system = makeStream(systemStreamCapacity, false);
    queue.sync([&] {
        micBufferContinuation = std::move(mic);
        systemBufferContinuation = std::move(system);
    });
    Log::audio().debug([&] {
        return "[" + workerName + "] Audio processing streams initialized (bounded buffers: mic 2000, system 4000)";
    });
}

void BaseMeetingWorker::consume(std::weak_ptr<BaseMeetingWorker> weak, std::shared_ptr<BufferStream> stream, bool mic,
                                std::stop_token stop) {
    while (auto item = stream->receive(stop)) {
        const PcmBufferRef buffer = std::move(*item);
        if (buffer->frameLength() == 0) {
            if (auto worker = weak.lock()) {
                worker->queue.post([weak, mic] {
                    if (auto w = weak.lock()) w->consumeDrainMarker(mic);
                });
            }
            continue;
        }
        if (auto worker = weak.lock()) {
            if (mic) {
                worker->onMicrophoneAudioBuffer(buffer);
            } else {
                worker->onSystemAudioBuffer(buffer);
            }
        }
        if (auto worker = weak.lock()) {
            std::lock_guard lock(worker->captureFlowLock_);
            (mic ? worker->captureFlow.micConsumedSeconds : worker->captureFlow.systemConsumedSeconds) +=
                secondsOf(*buffer);
        }
    }
}

void BaseMeetingWorker::onMicrophoneAudioBuffer(const PcmBufferRef& buffer) { writeMicBufferToFile(buffer); }

void BaseMeetingWorker::onSystemAudioBuffer(const PcmBufferRef& buffer) { writeSystemBufferToFile(buffer); }

void BaseMeetingWorker::yieldMicBuffer(const PcmBufferRef& buffer) { yieldBuffer(micRefs(), buffer); }

void BaseMeetingWorker::yieldSystemBuffer(const PcmBufferRef& buffer) { yieldBuffer(systemRefs(), buffer); }

void BaseMeetingWorker::yieldBuffer(ChannelRefs channel, const PcmBufferRef& buffer) {
    if (!channel.continuation) return;
    const double seconds = secondsOf(*buffer);
    auto offered = channel.continuation->offer(buffer);
    switch (offered.result) {
    case BufferStream::Offered::Result::enqueued: {
        std::lock_guard lock(captureFlowLock_);
        captureFlow.*channel.yielded += seconds;
        break;
    }
    case BufferStream::Offered::Result::dropped: {
        const PcmBufferRef& evicted = *offered.evicted;
        {
            std::lock_guard lock(captureFlowLock_);
            captureFlow.*channel.yielded += seconds;
            captureFlow.*channel.shed += secondsOf(*evicted);
        }
        if (evicted->frameLength() > 0) {
            noteDroppedAudioBuffer(*evicted, channel.name, channel.droppedBufferCount, channel.droppedFrameCount,
                                   channel.droppedSeconds, channel.dropEscalated);
        } else {
            noteEvictedDrainMarker(channel.orphanDrainMarkers, channel.drainContinuation, channel.name);
        }
        break;
    }
    case BufferStream::Offered::Result::terminated:
        break;
    }
}

void BaseMeetingWorker::noteDroppedAudioBuffer(const sonwright::PcmBuffer& evicted, const char* channel,
                                               std::int64_t& buffers, std::int64_t& frames, double& seconds,
                                               bool& escalated) {
    buffers += 1;
    frames += static_cast<std::int64_t>(evicted.frameLength());
    if (evicted.format().sampleRate > 0) seconds += secondsOf(evicted);
    if (buffers == 1 || buffers == 10 || buffers == 100 || (buffers >= 1000 && buffers % 1000 == 0)) {
        Log::audio().debug([&] {
            return fmt::format("[{}] {} audio buffer dropped (total: {} buffers, {:.2f}s) - processing lagging",
                               workerName, channel, buffers, seconds);
        });
    }
    if (!escalated && seconds >= dropEscalationSeconds) {
        escalated = true;
        Log::audio().error(fmt::format(
            "❌ [backpressure-drop-escalation:{}] {} channel has shed {:.2f}s of audio ({} buffers) — processing is "
            "sustained-lagging; this audio is permanently lost from the transcript AND the WAV",
            workerName, channel, seconds, buffers));
    }
}

// MARK: - Routing

BaseMeetingWorker::PcmBufferRef BaseMeetingWorker::makeMicBuffer(std::span<const float> samples) const {
    const std::size_t n = samples.size();
    if (n == 0 || n > std::numeric_limits<std::uint32_t>::max()) return nullptr;
    PcmBufferRef buffer;
    try {
        buffer = std::make_shared<sonwright::PcmBuffer>(processingFormat, n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    if (!buffer->hasFloatData()) return nullptr;
    buffer->setFrameLength(n);
    std::copy(samples.begin(), samples.end(), buffer->channelData(0));
    return buffer;
}

void BaseMeetingWorker::routeMicBuffer(const PcmBufferRef& buffer) {
    const std::size_t frames = buffer->frameLength();
    const float level =
        buffer->hasFloatData() && frames > 0 ? MeetingAudioLevels::rms(buffer->channelData(0), frames) : 0.0f;
    audioLevels_.dispatch(level);
    const auto enqueuedAt = std::chrono::steady_clock::now();
    queue.post([weak = weak_from_this(), buffer, enqueuedAt] {
        if (auto worker = weak.lock()) worker->micQueueStep(buffer, enqueuedAt);
    });
}

void BaseMeetingWorker::micQueueStep(const PcmBufferRef& buffer, std::chrono::steady_clock::time_point enqueuedAt) {
    noteMicQueueLag(enqueuedAt);
    if (localVQEProcessor) {
        writeRawMicBufferToFile(buffer);
        const std::size_t n = buffer->frameLength();
        if (buffer->hasFloatData() && n > 0)
            localVQEProcessor->feedMic(std::span<const float>(buffer->channelData(0), n));
        return;
    }
    yieldMicBuffer(buffer);
}

void BaseMeetingWorker::handleSystemTapBuffer(const PcmBufferRef& tapBuffer) {
    PcmBufferRef buffer = tapBuffer;
    const auto& format = tapBuffer->format();
    if (format.sampleRate != processingFormat.sampleRate || format.channelCount != processingFormat.channelCount) {
        buffer = convertBuffer(*tapBuffer, processingFormat);
        if (!buffer) return;
    }
    if (buffer->hasFloatData()) audioLevels_.feedSystem(buffer->channelData(0), buffer->frameLength());
    queue.post([weak = weak_from_this(), buffer] {
        if (auto worker = weak.lock()) worker->systemQueueStep(buffer);
    });
}

void BaseMeetingWorker::systemQueueStep(const PcmBufferRef& buffer) {
    const std::size_t n = buffer->frameLength();
    if (localVQEProcessor && buffer->hasFloatData() && n > 0) {
        localVQEProcessor->feedSystem(std::span<const float>(buffer->channelData(0), n));
    }
    yieldSystemBuffer(buffer);
}

void BaseMeetingWorker::feedExternalMicSamples(const std::vector<float>& samples) {
    if (!externalAudioSource) return;
    auto buffer = makeMicBuffer(samples);
    if (!buffer) return;
    if (replayMicPipelineEnabled()) routeMicBuffer(buffer);
}

void BaseMeetingWorker::feedExternalSystemSamples(const std::vector<float>& samples) {
    if (!externalAudioSource) return;
    auto buffer = makeMicBuffer(samples);
    if (!buffer) return;
    audioLevels_.feedSystem(buffer->channelData(0), buffer->frameLength());
    queue.post([weak = weak_from_this(), buffer] {
        if (auto worker = weak.lock()) worker->systemQueueStep(buffer);
    });
}

void BaseMeetingWorker::noteMicQueueLag(std::chrono::steady_clock::time_point enqueuedAt) {
    if (!Log::wantsDebugDetail()) return;
    const auto elapsed = std::chrono::steady_clock::now() - enqueuedAt;
    const auto lag = static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()));
    micQueueLagSumNs += lag;
    micQueueLagCount += 1;
    micQueueLagMaxNs = std::max(micQueueLagMaxNs, lag);
    micQueueLagWorstNs = std::max(micQueueLagWorstNs, lag);
    if (micQueueLagCount < queueLagWindow) return;
    Log::audio().debug([&] {
        const double mean = static_cast<double>(micQueueLagSumNs) / micQueueLagCount / 1e6;
        return fmt::format(
            "⏱️  [{}] micQueueLag window({} buffers): max={:.1f}ms mean={:.2f}ms worst_ever={:.1f}ms", workerName,
            micQueueLagCount, static_cast<double>(micQueueLagMaxNs) / 1e6, mean,
            static_cast<double>(micQueueLagWorstNs) / 1e6);
    });
    micQueueLagMaxNs = 0;
    micQueueLagSumNs = 0;
    micQueueLagCount = 0;
}

// MARK: - System-audio conversion

BaseMeetingWorker::PcmBufferRef BaseMeetingWorker::convertBuffer(const sonwright::PcmBuffer& buffer,
                                                                 const sonwright::AudioFormat& format) {
    const auto& from = buffer.format();
    if (!systemAudioConverter || !(systemAudioConverter->inputFormat() == from) ||
        !(systemAudioConverter->outputFormat() == format)) {
        auto converter = PcmFormatConverter::make(from, format);
        if (!converter) {
            noteConvertBufferFailure("converter construction", from, format);
            return nullptr;
        }
        systemAudioConverter = std::move(converter);
    }
    const double wanted = static_cast<double>(buffer.frameLength()) / from.sampleRate * format.sampleRate + 16.0;
    const auto capacity = static_cast<std::uint32_t>(wanted);
    PcmBufferRef output;
    try {
        output = std::make_shared<sonwright::PcmBuffer>(format, capacity);
    } catch (const std::bad_alloc&) {
        noteConvertBufferFailure("output buffer allocation", from, format);
        return nullptr;
    }
    try {
        systemAudioConverter->convert(buffer, *output);
    } catch (const std::exception& error) {
        noteConvertBufferFailure(std::string("convert(): ") + error.what(), from, format);
        return nullptr;
    }
    if (output->frameLength() >= 1) {
        if (convertBufferFailureRun > 0) {
            convertBufferFailureRun = 0;
            convertBufferFailureEscalated = false;
        }
        return output;
    }
    noteConvertBufferFailure("convert(): empty output", from, format);
    return nullptr;
}

void BaseMeetingWorker::noteConvertBufferFailure(const std::string& reason, const sonwright::AudioFormat& from,
                                                 const sonwright::AudioFormat& to) {
    convertBufferFailureRun += 1;
    const int n = convertBufferFailureRun;
    if (n < convertFailureEscalation) {
        queue.post([name = workerName, reason, from, to, n] {
            Log::audio().warning(fmt::format("[{}] convertBuffer failed ({}): {} -> {} (consecutive: {})", name, reason,
                                             describeFormat(from), describeFormat(to), n));
        });
    } else if (n == convertFailureEscalation && !convertBufferFailureEscalated) {
        convertBufferFailureEscalated = true;
        queue.post([name = workerName, reason] {
            Log::audio().error(
                fmt::format("❌ [{}] convertBuffer has failed 20 consecutive times ({}) — system channel is silenced",
                            name, reason));
        });
    }
}

// MARK: - Microphone device timeline

void BaseMeetingWorker::handleMicDeviceSwitch(const MicDeviceSwitchEvent& event) {
    {
        std::lock_guard lock(micDeviceSwitchEventsLock_);
        micDeviceSwitchEvents.push_back(event);
    }
    queue.post([weak = weak_from_this(), event] {
        auto worker = weak.lock();
        if (worker && worker->localVQEProcessor) worker->localVQEProcessor->noteMicDeviceSwitch(event);
    });
}

MicDeviceTimeline BaseMeetingWorker::captureDeviceTimeline() const {
    MicDeviceTimeline timeline;
    {
        std::lock_guard lock(resolvedInputDeviceUIDLock_);
        timeline.baseDeviceUID = resolvedInputDeviceUIDStorage;
    }
    if (!timeline.baseDeviceUID) {
        std::lock_guard lock(preferredInputDeviceUIDLock_);
        timeline.baseDeviceUID = preferredInputDeviceUIDStorage;
    }
    std::lock_guard lock(micDeviceSwitchEventsLock_);
    timeline.events = micDeviceSwitchEvents;
    return timeline;
}

DualDiarizationResult BaseMeetingWorker::processWithDualDiarizationAndSimilarities(
    const std::filesystem::path& micWavURL, const std::filesystem::path& systemWavURL,
    std::optional<std::vector<TokenTiming>> precomputedMicTokens,
    std::optional<std::vector<TokenTiming>> precomputedSystemTokens, bool micNeedsRecovery, bool systemNeedsRecovery,
    std::shared_ptr<LiveEmbeddingCache> liveEmbeddingCache, std::shared_ptr<ChunkEmbeddingCache> liveChunkCache,
    std::optional<std::vector<float>> precomputedMicVadProbabilities,
    std::optional<std::vector<float>> precomputedSystemVadProbabilities, bool deletesSourceWAVs,
    const std::stop_token& stop) {
    if (!deps_.dualDiarization) {
        throw MeetingWorkerError::processingFailed("no post-stop diarization is installed in this process");
    }
    DualDiarizationInput input;
    input.workerName = workerName;
    input.micWavURL = micWavURL;
    input.systemWavURL = systemWavURL;
    input.precomputedMicTokens = std::move(precomputedMicTokens);
    input.precomputedSystemTokens = std::move(precomputedSystemTokens);
    input.micNeedsRecovery = micNeedsRecovery;
    input.systemNeedsRecovery = systemNeedsRecovery;
    input.liveEmbeddingCache = std::move(liveEmbeddingCache);
    input.liveChunkCache = std::move(liveChunkCache);
    input.precomputedMicVadProbabilities = std::move(precomputedMicVadProbabilities);
    input.precomputedSystemVadProbabilities = std::move(precomputedSystemVadProbabilities);
    input.deletesSourceWAVs = deletesSourceWAVs;
    input.micSingleSpeakerMode = micSingleSpeakerMode;
    {
        std::lock_guard lock(micDeviceSwitchEventsLock_);
        input.micDeviceSwitchEvents = micDeviceSwitchEvents;
    }
    input.deviceSwitch = {deviceSwitchReliabilityEnabled(), deviceSwitchPreRollSecs(), deviceSwitchSettleSecs()};
    input.prewarmDiarizerModels = std::move(prewarmDiarizerModels);
    prewarmDiarizerModels.reset();
    return deps_.dualDiarization->processWithDualDiarizationAndSimilarities(std::move(input), stop);
}

std::optional<std::string> BaseMeetingWorker::deviceUID(double atTime) const {
    return captureDeviceTimeline().deviceUID(atTime);
}

std::optional<std::string> BaseMeetingWorker::deviceUID(double atTime, const std::optional<std::string>& baseDeviceUID,
                                                        const std::vector<MicDeviceSwitchEvent>& events) {
    return MicDeviceTimeline::deviceUID(atTime, baseDeviceUID, events);
}

}  // namespace quillmere
