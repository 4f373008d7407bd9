// Capture start, stop and cancel: the graph comes up in a fixed order and is torn down again when
// any piece fails; stop keeps the WAV files, cancel deletes them with their session folder.
#include "Audio/BaseMeetingWorker.hpp"

#include "Audio/LocalVQEModelLoader.hpp"
#include "Audio/MeetingWorkerError.hpp"
#include "Audio/RefBypassConfig.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace quillmere {

namespace {

double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

void BaseMeetingWorker::startRecordingInfrastructure() {
    const auto start = std::chrono::steady_clock::now();
    Log::audio().debug([&] { return "⏱️  [" + workerName + "] startRecordingInfrastructure() BEGIN"; });
    recordingStartTime = Instant::now();
    setupAudioProcessingStreams();
    createWavFile();
    prewarmDiarizerModels = Task<OfflineDiarizerModelPair>::run([manager = deps_.modelsManager](std::stop_token stop) {
        return manager->makeFreshOfflineDiarizerModelPair(stop);
    });
    std::optional<std::string> preferredUID;
    {
        std::lock_guard lock(preferredInputDeviceUIDLock_);
        preferredUID = preferredInputDeviceUIDStorage;
    }
    // A replay records no device, so nothing of the user's input is looked up or changed.
    if (!externalAudioSource) deps_.restoreCalibratedInputLevel(preferredUID);

    try {
        const auto modelPath = LocalVQEModelLoader::resolveModelPath();
        if (!modelPath) {
            deps_.signal("model.load.failed",
                         {{"model", "localvqe"}, {"op", "preflight"}, {"error_type", "FileMissingPostPreflight"}});
            throw MeetingWorkerError::modelLoadingFailed(
                "LocalVQE model file not found after preflight — try again or reopen the app to redownload");
        }
        const auto environment = EnvironmentSnapshot::ofProcess();
        auto processor = LocalVQEProcessor::create(
            *modelPath, workerName, LocalVQEProcessor::threadsFromEnv(environment),
            RefBypassConfig::fromEnv(environment),
            [weak = weak_from_this()](std::span<const float> cleaned) {
                auto worker = weak.lock();
                if (!worker) return;
                if (auto buffer = worker->makeMicBuffer(cleaned)) worker->yieldMicBuffer(buffer);
            },
            environment);
        if (!processor) {
            deps_.signal("model.load.failed",
                         {{"model", "localvqe"}, {"op", "init"}, {"error_type", "BridgeInitFailed"}});
            try {
                const auto cached = deps_.dataDirectory() / LocalVQEModelLoader::fileName;
                if (std::filesystem::exists(cached)) {
                    std::error_code ignored;
                    std::filesystem::remove(cached, ignored);
                    Log::audio().error(
                        "LocalVQE bridge init failed — removed cached model so the next launch redownloads it");
                }
            } catch (const std::exception&) {
                // No data folder: nothing cached to remove.
            }
            throw MeetingWorkerError::modelLoadingFailed(
                "LocalVQE bridge initialization failed — model file may be corrupted; reopen the app to redownload");
        }
        queue.sync([&] { localVQEProcessor = std::move(processor); });

        if (externalAudioSource) {
            Log::audio().debug([&] {
                return "⏱️  [" + workerName + "] external audio source — hardware capture NOT armed (replay mode)";
            });
            Log::audio().debug([&] {
                return fmt::format("⏱️  [{}] startRecordingInfrastructure() DONE (external): {:.3f}ms", workerName,
                                   millisecondsSince(start));
            });
            return;
        }

        auto engine = deps_.makeMicCaptureEngine(workerName, std::getenv("QUILLMERE_MIC_DEBUG") != nullptr);
        engine->onCaptureLost = [weak = weak_from_this()](const std::string& reason) {
            auto worker = weak.lock();
            if (worker && worker->onMicCaptureLost) worker->onMicCaptureLost(reason);
        };
        {
            std::lock_guard lock(micDeviceSwitchEventsLock_);
            micDeviceSwitchEvents.clear();
        }
        engine->onDeviceSwitch = [weak = weak_from_this()](const MicDeviceSwitchEvent& event) {
            if (auto worker = weak.lock()) worker->handleMicDeviceSwitch(event);
        };
        engine->start(preferredUID, [weak = weak_from_this()](std::shared_ptr<sonwright::PcmBuffer> buffer, double) {
            if (auto worker = weak.lock()) worker->routeMicBuffer(buffer);
        });
        auto resolved = engine->resolvedInputDeviceUID();
        micCaptureEngine = std::move(engine);
        {
            std::lock_guard lock(resolvedInputDeviceUIDLock_);
            resolvedInputDeviceUIDStorage = resolved ? resolved : preferredUID;
        }
        Log::audio().debug([&] { return "⏱️  [" + workerName + "] mic source started (localVQE=true)"; });
        startSystemAudioCapture();
        Log::audio().debug([&] {
            return fmt::format("⏱️  [{}] startRecordingInfrastructure() DONE: {:.3f}ms", workerName,
                               millisecondsSince(start));
        });
    } catch (...) {
        failStart();
        throw;
    }
}

void BaseMeetingWorker::failStart() {
    if (prewarmDiarizerModels) prewarmDiarizerModels->cancel();
    prewarmDiarizerModels.reset();
    if (micCaptureEngine) {
        micCaptureEngine->stop();
        micCaptureEngine.reset();
    }
    abandonStreams();
}

void BaseMeetingWorker::abandonStreams() {
    // Pending drains are answered before the consumers go: what they still hold is not confirmed.
    queue.sync([this] {
        if (micBufferContinuation) micBufferContinuation->close();
        if (systemBufferContinuation) systemBufferContinuation->close();
        micBufferContinuation.reset();
        systemBufferContinuation.reset();
        resumePendingDrainContinuationsLocked();
    });
    if (micProcessingTask) micProcessingTask->cancel();
    if (systemProcessingTask) systemProcessingTask->cancel();
    if (micProcessingTask) micProcessingTask->wait();
    if (systemProcessingTask) systemProcessingTask->wait();
    micProcessingTask.reset();
    systemProcessingTask.reset();
}

void BaseMeetingWorker::stopCaptureSources() {
    if (micCaptureEngine) {
        micCaptureEngine->stop();
        micCaptureEngine.reset();
        Log::audio().debug([&] { return "⏱️  [" + workerName + "] MicCaptureEngine stopped"; });
    }
    // The canceller's tail is flushed on the worker queue, where its output is yielded.
    queue.sync([this] {
        if (localVQEProcessor) localVQEProcessor->flush();
        localVQEProcessor.reset();
    });
    if (systemAudioCapture) {
        systemAudioCapture->stop();
        systemAudioCapture.reset();
    }
}

void BaseMeetingWorker::startSystemAudioCapture() {
    Log::audio().debug([&] { return "[" + workerName + "] Starting system audio capture..."; });
    auto capture = deps_.makeSystemAudioCapture(SystemAudioCapture::Configuration{16000, 1});
    capture->onConfirmedDropout = [weak = weak_from_this()](double holeMs, const std::string&) {
        auto worker = weak.lock();
        if (!worker) return;
        {
            std::lock_guard lock(worker->systemTapDropoutAlertedLock_);
            if (worker->systemTapDropoutAlerted) return;
            worker->systemTapDropoutAlerted = true;
        }
        if (worker->onSystemTapDropout) worker->onSystemTapDropout(holeMs / 1000.0);
    };
    capture->start([weak = weak_from_this()](std::shared_ptr<sonwright::PcmBuffer> buffer, double) {
        if (auto worker = weak.lock()) worker->handleSystemTapBuffer(buffer);
    });
    systemAudioCapture = std::move(capture);
    Log::audio().debug([&] { return "[" + workerName + "] System audio capture started"; });
}

void BaseMeetingWorker::stopMicSourceAndFlushAecTail(std::optional<double> drainTimeout) {
    if (micCaptureEngine) {
        micCaptureEngine->stop();
        micCaptureEngine.reset();
        Log::audio().debug([&] { return "⏱️  [" + workerName + "] MicCaptureEngine stopped (pre-finalize)"; });
    }
    queue.sync([this] {
        if (localVQEProcessor) localVQEProcessor->flush();
    });
    stopPathDrain("stopMicSourceAndFlushAecTail", drainTimeout);
}

void BaseMeetingWorker::resetDropAccounting() {
    queue.sync([this] {
        micDroppedBufferCount = systemDroppedBufferCount = 0;
        micDroppedFrameCount = systemDroppedFrameCount = 0;
        micDroppedSeconds = systemDroppedSeconds = 0;
        micDropEscalated = systemDropEscalated = false;
    });
    {
        std::lock_guard lock(captureFlowLock_);
        captureFlow = CaptureFlowTotals{};
    }
    convertBufferFailureRun = 0;
    convertBufferFailureEscalated = false;
}

void BaseMeetingWorker::closeFiles() {
    // Every write enqueued before holds its own file; after this barrier none is left.
    ioQueue.sync([] {});
    micAudioFile.reset();
    systemAudioFile.reset();
    rawMicAudioFile.reset();
    dumpSystemAudioFile.reset();
    dumpCleanedMicAudioFile.reset();
    dumpDirURL.reset();
    wavPCMPool.drain();
}

void BaseMeetingWorker::stopRecordingInfrastructure() {
    const auto start = std::chrono::steady_clock::now();
    Log::audio().debug([&] { return "⏱️  [" + workerName + "] stopRecordingInfrastructure() BEGIN"; });
    stopCaptureSources();
    systemAudioConverter.reset();
    queue.sync([this] {
        if (micBufferContinuation) micBufferContinuation->close();
        if (systemBufferContinuation) systemBufferContinuation->close();
    });
    if (micProcessingTask) micProcessingTask->wait();
    if (systemProcessingTask) systemProcessingTask->wait();
    const auto [micBuffers, micFrames, micEscalated, systemBuffers, systemFrames, systemEscalated] =
        dropAccountingForTest();
    if (micBuffers > 0 || systemBuffers > 0) {
        Log::audio().debug([&] {
            return fmt::format(
                "[{}] Buffer drops during recording: mic={} buffers/{} frames, system={} buffers/{} frames", workerName,
                micBuffers, micFrames, systemBuffers, systemFrames);
        });
    }
    resetDropAccounting();
    queue.sync([this] {
        micOrphanDrainMarkers = 0;
        systemOrphanDrainMarkers = 0;
    });
    queue.sync([this] {
        micBufferContinuation.reset();
        systemBufferContinuation.reset();
        resumePendingDrainContinuationsLocked();
    });
    micProcessingTask.reset();
    systemProcessingTask.reset();
    closeFiles();
    if (tempMicWavURL && tempSystemWavURL) {
        Log::audio().debug([&] { return "[" + workerName + "] WAV files finalized:"; });
        Log::audio().debug([&] { return "  - Mic: " + tempMicWavURL->string(); });
        Log::audio().debug([&] { return "  - System: " + tempSystemWavURL->string(); });
        if (tempRawMicWavURL) Log::audio().debug([&] { return "  - Raw mic (DEBUG): " + tempRawMicWavURL->string(); });
    }
    Log::audio().debug([&] {
        return fmt::format("⏱️  [{}] stopRecordingInfrastructure() DONE: {:.0f}ms", workerName,
                           millisecondsSince(start));
    });
}

void BaseMeetingWorker::cancelRecordingInfrastructure() {
    Log::audio().debug([&] { return "[" + workerName + "] cancelRecordingInfrastructure()"; });
    stopCaptureSources();
    abandonStreams();
    if (prewarmDiarizerModels) prewarmDiarizerModels->cancel();
    prewarmDiarizerModels.reset();
    audioLevels_.reset();
    resetDropAccounting();
    queue.sync([this] {
        micOrphanDrainMarkers = 0;
        systemOrphanDrainMarkers = 0;
    });
    closeFiles();
    std::error_code ignored;
    if (tempMicWavURL) std::filesystem::remove(*tempMicWavURL, ignored);
    if (tempSystemWavURL) std::filesystem::remove(*tempSystemWavURL, ignored);
    if (tempMicWavURL) std::filesystem::remove(tempMicWavURL->parent_path(), ignored);
    tempMicWavURL.reset();
    tempSystemWavURL.reset();
    recordingStartTime.reset();
}

}  // namespace quillmere
