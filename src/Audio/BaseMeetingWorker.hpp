#pragma once

#include "Audio/CaptureHealthAssessor.hpp"
#include "Audio/ChannelAudioSource.hpp"
#include "Audio/DualDiarizationPort.hpp"
#include "Audio/LocalVQEProcessor.hpp"
#include "Audio/MeetingAudioLevels.hpp"
#include "Audio/MicCaptureEngine.hpp"
#include "Audio/MicDeviceSwitchEvent.hpp"
#include "Audio/MicDeviceTimeline.hpp"
#include "Audio/ModelsManagerPort.hpp"
#include "Audio/PCMBufferPool.hpp"
#include "Audio/PcmFormatConverter.hpp"
#include "Audio/SystemAudioCapture.hpp"
#include "Core/Channel.hpp"
#include "Core/Instant.hpp"
#include "Core/SerialQueue.hpp"
#include "Core/Task.hpp"
#include "Platform/Audio/AudioTypes.hpp"
#include "Platform/Media/AudioFileWriter.hpp"
#include "Services/TelemetryService.hpp"
#include "Sonwright/Shared/AudioConverter.hpp"
#include "Sonwright/Shared/PcmBuffer.hpp"
#include "Utilities/TimeLimits.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <tuple>
#include <vector>

namespace quillmere {

class MainQueue;

// A channel buffer could not be copied for its WAV write.
class BufferCopyFailure : public std::runtime_error {
public:
    BufferCopyFailure() : std::runtime_error("buffer copy failed (pool/allocation or missing channel data)") {}
};

// Everything one meeting needs below speech recognition: the capture graph (microphone engine,
// system-audio tap, echo canceller), the two bounded channel streams with their consumer tasks,
// the conversion of system audio into the processing format, the level meter, the microphone
// device timeline and the two channel WAV files, with drains, stop and cancel.
//
// The channels are "mic" (the near side, echo-cancelled) and "system" (what the machine plays).
// Threads: capture threads only measure, stamp and convert, then hop to `queue`, which feeds the
// echo canceller and yields into the streams and owns the drain and drop state; one consumer
// task per channel calls the per-buffer hooks in stream order; `ioQueue` performs every WAV
// write. Workers are made with std::make_shared (capture callbacks and tasks hold them weakly)
// and record once.
class BaseMeetingWorker : public std::enable_shared_from_this<BaseMeetingWorker> {
public:
    using PcmBufferRef = std::shared_ptr<sonwright::PcmBuffer>;
    using BufferStream = Channel<PcmBufferRef>;
    using DrainContinuation = std::shared_ptr<FirstResult<bool>>;

    // What the worker reaches outside itself; every empty member takes the process's own.
    struct Dependencies {
        std::function<void(const std::string& event, const TelemetryService::Properties&)> signal;
        std::shared_ptr<ModelsManagerPort> modelsManager;
        std::shared_ptr<DualDiarizationPort> dualDiarization;  // none when the process installed none
        MainQueue* mainQueue = nullptr;
        std::function<std::unique_ptr<MicCaptureEngine>(const std::string& workerName, bool debugEnabled)>
            makeMicCaptureEngine;
        std::function<std::unique_ptr<SystemAudioCapture>(const SystemAudioCapture::Configuration&)>
            makeSystemAudioCapture;
        // Looks up the input device that will record and restores its calibrated level.
        std::function<void(const std::optional<std::string>& preferredUID)> restoreCalibratedInputLevel;
        // The folder the session folder goes in: the private temporary folder, else the runtime folder.
        std::function<std::optional<std::filesystem::path>()> sessionParentDirectory;
        std::function<std::filesystem::path()> dataDirectory;  // AppPaths::dataDirectory
        std::optional<bool> dumpRawMic;                        // the process switch when none
    };

    static constexpr std::size_t micStreamCapacity = 2000;
    static constexpr std::size_t systemStreamCapacity = 4000;
    static constexpr double dropEscalationSeconds = 0.5;
    static constexpr int convertFailureEscalation = 20;
    static constexpr int persistentWriteFailureRun = 10;
    static constexpr int queueLagWindow = 100;

    BaseMeetingWorker(std::string workerName, const std::string& label, bool externalAudioSource);
    BaseMeetingWorker(std::string workerName, const std::string& label, bool externalAudioSource,
                      Dependencies dependencies);
    virtual ~BaseMeetingWorker();
    BaseMeetingWorker(const BaseMeetingWorker&) = delete;
    BaseMeetingWorker& operator=(const BaseMeetingWorker&) = delete;

    // Process-wide switches (read once, on first use) and their parsing rules.
    static bool dumpRawMic();
    static bool dumpRawMicFromValue(const char* value);
    static bool replayMicPipelineEnabled();  // read on every call
    static bool deviceSwitchReliabilityEnabled();
    static bool deviceSwitchReliabilityFromValue(const char* value);
    static double deviceSwitchSettleSecs();
    static double deviceSwitchPreRollSecs();
    static double boundedSecondsFromValue(const char* value, double maximum, double fallback);
    // QUILLMERE_STOP_DRAIN_TIMEOUT_S: none means stop-path drains wait without a bound.
    static std::optional<double> stopDrainTimeout();
    struct StopDrainTimeoutReading {
        std::optional<double> timeout;
        bool malformed = false;
    };
    static StopDrainTimeoutReading stopDrainTimeoutFromValue(const char* value);

    // Fixed at construction.
    const std::string workerName;
    const double sampleRate = 16000;
    const bool externalAudioSource;
    const sonwright::AudioFormat processingFormat = sonwright::AudioFormat::standard(16000, 1);
    // The post-stop path's fallback reader of the WAV files.
    const sonwright::AudioConverter audioConverter;

    // Set by the owner right after construction.
    bool micSingleSpeakerMode = false;
    std::function<void(const std::string&)> onPersistentAudioWriteFailure;
    std::function<void(const std::string&)> onMicCaptureLost;
    std::function<void(double seconds)> onSystemTapDropout;

    CaptureFlowTotals captureFlowSnapshot() const;
    std::optional<std::string> preferredInputDeviceUIDForTesting() const;
    void noteMicQueueLag(std::chrono::steady_clock::time_point enqueuedAt);
    void setLevelCallback(MeetingAudioLevels::Callback callback);
    void setPreferredInputDevice(std::optional<audio::ObjectId> deviceID);

    // Streams (created by capture start).
    void setupAudioProcessingStreams();
    void startRecordingInfrastructure();
    void stopMicSourceAndFlushAecTail(std::optional<double> drainTimeout);
    void stopRecordingInfrastructure();
    void cancelRecordingInfrastructure();

    // WAV files.
    void createWavFile();
    PcmBufferRef copyBufferContents(const sonwright::PcmBuffer& buffer);
    void noteWavWriteFailure(const std::string& channel, int run, const std::exception& error);
    void writeMicBufferToFile(const PcmBufferRef& buffer);
    void writeRawMicBufferToFile(const PcmBufferRef& buffer);
    void writeSystemBufferToFile(const PcmBufferRef& buffer);

    // Routing.
    PcmBufferRef makeMicBuffer(std::span<const float> samples) const;
    PcmBufferRef createPCMBuffer(std::span<const float> samples) const { return makeMicBuffer(samples); }
    // Worker queue only.
    void yieldMicBuffer(const PcmBufferRef& buffer);
    void yieldSystemBuffer(const PcmBufferRef& buffer);
    // Replay mode: samples in the processing format, from the feeding thread; ignored otherwise.
    void feedExternalMicSamples(const std::vector<float>& samples);
    void feedExternalSystemSamples(const std::vector<float>& samples);

    // Called by the channel's consumer task for every buffer with frames, in stream order. The base
    // writes the buffer to its channel's WAV file; a subclass writes it itself, then recognises it.
    virtual void onMicrophoneAudioBuffer(const PcmBufferRef& buffer);
    virtual void onSystemAudioBuffer(const PcmBufferRef& buffer);

    // Drains: true when every open channel's consumer took everything queued before the call.
    void resumePendingDrainContinuationsLocked();
    bool waitForQueueToDrain(std::optional<double> timeout);
    bool performQueueDrain(std::optional<double> timeout);
    void stopPathDrain(const std::string& label, std::optional<double> timeout);
    // (micOrphans, systemOrphans, micPending, systemPending)
    std::tuple<int, int, bool, bool> drainLedgerForTest();
    // (micBuffers, micFrames, micEscalated, systemBuffers, systemFrames, systemEscalated)
    std::tuple<std::int64_t, std::int64_t, bool, std::int64_t, std::int64_t, bool> dropAccountingForTest();

    void startSystemAudioCapture();

    // System-audio conversion, on the system tap's thread.
    PcmBufferRef convertBuffer(const sonwright::PcmBuffer& buffer, const sonwright::AudioFormat& format);
    void noteConvertBufferFailure(const std::string& reason, const sonwright::AudioFormat& from,
                                  const sonwright::AudioFormat& to);
    // "2 ch, 48000 Hz, Float32, deinterleaved"
    static std::string describeFormat(const sonwright::AudioFormat& format);

    // Microphone device timeline.
    std::optional<std::string> deviceUID(double atTime) const;
    static std::optional<std::string> deviceUID(double atTime, const std::optional<std::string>& baseDeviceUID,
                                                const std::vector<MicDeviceSwitchEvent>& events);
    MicDeviceTimeline captureDeviceTimeline() const;

    // The diarization of both recordings after stop, with this worker's speaker mode, device-switch
    // events and switches; the prewarmed diarizer models go with it (the worker keeps none). Throws
    // MeetingWorkerError (processingFailed) when the process has no post-stop diarization, leaving
    // the worker as it was, else what the diarization throws.
    virtual DualDiarizationResult processWithDualDiarizationAndSimilarities(
        const std::filesystem::path& micWavURL, const std::filesystem::path& systemWavURL,
        std::optional<std::vector<TokenTiming>> precomputedMicTokens,
        std::optional<std::vector<TokenTiming>> precomputedSystemTokens, bool micNeedsRecovery,
        bool systemNeedsRecovery, std::shared_ptr<LiveEmbeddingCache> liveEmbeddingCache,
        std::shared_ptr<ChunkEmbeddingCache> liveChunkCache,
        std::optional<std::vector<float>> precomputedMicVadProbabilities,
        std::optional<std::vector<float>> precomputedSystemVadProbabilities, bool deletesSourceWAVs,
        const std::stop_token& stop = {});

    // Level of the first `count` samples of a channel, clamped to [0, 1].
    static float rmsAmplitude(const ChannelAudioSource& source, std::int64_t count);

    // Read by the owner and the post-stop work.
    std::optional<Instant> recordingStartTime;
    std::optional<std::filesystem::path> tempMicWavURL;
    std::optional<std::filesystem::path> tempRawMicWavURL;
    std::optional<std::filesystem::path> tempSystemWavURL;
    std::optional<std::filesystem::path> dumpDirURL;
    std::optional<Task<OfflineDiarizerModelPair>> prewarmDiarizerModels;

    MeetingAudioLevels& audioLevels() { return audioLevels_; }
    SerialQueue& workerQueue() { return queue; }
    SerialQueue& writeQueue() { return ioQueue; }
    bool hasMicCaptureEngine() const { return micCaptureEngine != nullptr; }
    bool hasSystemAudioCapture() const { return systemAudioCapture != nullptr; }
    bool hasProcessingTasks() const { return micProcessingTask.has_value() || systemProcessingTask.has_value(); }
    bool hasEchoCanceller();

protected:
    SerialQueue queue;
    SerialQueue ioQueue;

private:
    // One channel's stream, drain and drop fields, by reference, so both channels share the code.
    struct ChannelRefs {
        const char* name;
        std::shared_ptr<BufferStream>& continuation;
        DrainContinuation& drainContinuation;
        int& drainGen;
        int& orphanDrainMarkers;
        std::int64_t& droppedBufferCount;
        std::int64_t& droppedFrameCount;
        double& droppedSeconds;
        bool& dropEscalated;
        double CaptureFlowTotals::*yielded;
        double CaptureFlowTotals::*consumed;
        double CaptureFlowTotals::*shed;
    };
    ChannelRefs micRefs();
    ChannelRefs systemRefs();

    std::shared_ptr<BufferStream> makeStream(std::size_t capacity, bool mic);
    static void consume(std::weak_ptr<BaseMeetingWorker> weak, std::shared_ptr<BufferStream> stream, bool mic,
                        std::stop_token stop);
    void consumeDrainMarker(bool mic);
    void yieldBuffer(ChannelRefs channel, const PcmBufferRef& buffer);
    void noteDroppedAudioBuffer(const sonwright::PcmBuffer& evicted, const char* channel, std::int64_t& buffers,
                                std::int64_t& frames, double& seconds, bool& escalated);
    void noteEvictedDrainMarker(int& orphans, DrainContinuation& continuation, const char* channel);
    void startChannelDrain(ChannelRefs channel, const PcmBufferRef& marker, const DrainContinuation& answer,
                           std::optional<double> timeout, bool mic);
    void drainTimedOut(bool mic, int generation, double timeout);

    void routeMicBuffer(const PcmBufferRef& buffer);
    void micQueueStep(const PcmBufferRef& buffer, std::chrono::steady_clock::time_point enqueuedAt);
    void systemQueueStep(const PcmBufferRef& buffer);
    void handleSystemTapBuffer(const PcmBufferRef& buffer);
    void handleMicDeviceSwitch(const MicDeviceSwitchEvent& event);
    void writeChannelBuffer(const PcmBufferRef& buffer, bool mic);

    void failStart();
    // Closes both streams, answers pending drains unconfirmed, then cancels and joins the consumers.
    void abandonStreams();
    // Microphone engine, echo canceller (tail flushed) and system tap, in that order.
    void stopCaptureSources();
    void resetDropAccounting();
    void closeFiles();

    Dependencies deps_;
    MeetingAudioLevels audioLevels_;
    PCMBufferPool wavPCMPool;

    // Capture graph: written by the caller of start, stop and cancel (the echo canceller on `queue`).
    std::unique_ptr<SystemAudioCapture> systemAudioCapture;
    std::unique_ptr<MicCaptureEngine> micCaptureEngine;
    std::unique_ptr<LocalVQEProcessor> localVQEProcessor;

    // Streams: the producer ends are read and written on `queue` only.
    std::shared_ptr<BufferStream> micBufferContinuation;
    std::shared_ptr<BufferStream> systemBufferContinuation;
    std::optional<Task<void>> micProcessingTask;
    std::optional<Task<void>> systemProcessingTask;

    // Drain and drop state: `queue` only while capture runs.
    DrainContinuation micDrainContinuation;
    DrainContinuation systemDrainContinuation;
    int micDrainGen = 0;
    int systemDrainGen = 0;
    int micOrphanDrainMarkers = 0;
    int systemOrphanDrainMarkers = 0;
    std::int64_t micDroppedBufferCount = 0;
    std::int64_t systemDroppedBufferCount = 0;
    std::int64_t micDroppedFrameCount = 0;
    std::int64_t systemDroppedFrameCount = 0;
    double micDroppedSeconds = 0;
    double systemDroppedSeconds = 0;
    bool micDropEscalated = false;
    bool systemDropEscalated = false;

    mutable std::mutex captureFlowLock_;
    CaptureFlowTotals captureFlow;

    // System tap thread only while capture runs.
    std::unique_ptr<PcmFormatConverter> systemAudioConverter;
    int convertBufferFailureRun = 0;
    bool convertBufferFailureEscalated = false;

    mutable std::mutex preferredInputDeviceUIDLock_;
    std::optional<std::string> preferredInputDeviceUIDStorage;
    mutable std::mutex resolvedInputDeviceUIDLock_;
    std::optional<std::string> resolvedInputDeviceUIDStorage;
    mutable std::mutex micDeviceSwitchEventsLock_;
    std::vector<MicDeviceSwitchEvent> micDeviceSwitchEvents;
    std::mutex systemTapDropoutAlertedLock_;
    bool systemTapDropoutAlerted = false;

    // WAV files: each enqueued write holds its own reference to its file.
    std::shared_ptr<media::AudioFileWriter> micAudioFile;
    std::shared_ptr<media::AudioFileWriter> systemAudioFile;
    std::shared_ptr<media::AudioFileWriter> rawMicAudioFile;
    std::shared_ptr<media::AudioFileWriter> dumpSystemAudioFile;
    std::shared_ptr<media::AudioFileWriter> dumpCleanedMicAudioFile;
    // `ioQueue` only.
    int micWavWriteFailureRun = 0;
    int systemWavWriteFailureRun = 0;
    bool audioWriteFailureAlerted = false;

    // Queue-lag window (`queue` only).
    std::uint64_t micQueueLagMaxNs = 0;
    std::uint64_t micQueueLagSumNs = 0;
    int micQueueLagCount = 0;
    std::uint64_t micQueueLagWorstNs = 0;
};

}  // namespace quillmere
