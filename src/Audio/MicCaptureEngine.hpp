#pragma once

#include "Audio/MicDeviceSwitchEvent.hpp"
#include "Audio/MicDeviceSwitchStamper.hpp"
#include "Audio/MicFormatConverter.hpp"
#include "Audio/MicRecoveryBudget.hpp"
#include "Audio/NonFiniteSampleGuard.hpp"
#include "Core/Clock.hpp"
#include "Core/SerialQueue.hpp"
#include "Platform/Audio/AudioHardware.hpp"
#include "Platform/Audio/AudioInputEngine.hpp"
#include "Sonwright/Shared/PcmBuffer.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace quillmere {

// Why the microphone engine could not start.
class MicCaptureError : public std::runtime_error {
public:
    enum class Kind { engineStartFailed, tapInstallFailed, noUsableInputFormat };

    static MicCaptureError engineStartFailed(const std::string& underlying);
    static MicCaptureError tapInstallFailed(const std::string& underlying);
    static MicCaptureError noUsableInputFormat(double sampleRate, std::uint32_t channels);

    Kind kind() const { return kind_; }
    double sampleRate() const { return sampleRate_; }
    std::uint32_t channels() const { return channels_; }

private:
    MicCaptureError(Kind kind, const std::string& text, double rate, std::uint32_t channels)
        : std::runtime_error(text), kind_(kind), sampleRate_(rate), channels_(channels) {}
    Kind kind_;
    double sampleRate_;
    std::uint32_t channels_;
};

// Records the microphone channel of one meeting: taps the input node, converts every block to
// 32-bit float mono at 16 kHz, zeroes non-finite samples, measures levels, watches for exact
// digital silence (a revoked permission or a dead input), recovers from device and format
// changes within its attempt budget and stamps each switch on the delivered timeline.
//
// Delivered buffers are new, hold at least one frame and come in capture order, one per tap
// block at most, on the tap's thread; `hostTime` is the monotonic clock (seconds) at the
// block's first frame. An engine records once: after stop() a start does nothing.
class MicCaptureEngine {
public:
    using BufferCallback = std::function<void(std::shared_ptr<sonwright::PcmBuffer> buffer, double hostTime)>;

    static constexpr std::array<float, 9> histogramBucketEdges{-80, -70, -60, -50, -40, -30, -20, -10, 0};

    MicCaptureEngine(std::string workerName, bool debugEnabled,
                     std::unique_ptr<audio::AudioInputEngine> engine = nullptr,
                     std::shared_ptr<audio::AudioHardware> hardware = nullptr, std::shared_ptr<Clock> clock = nullptr);
    ~MicCaptureEngine();
    MicCaptureEngine(const MicCaptureEngine&) = delete;
    MicCaptureEngine& operator=(const MicCaptureEngine&) = delete;

    // Set before start. Neither may call start or stop synchronously.
    std::function<void(const std::string& message)> onCaptureLost;
    std::function<void(const MicDeviceSwitchEvent& event)> onDeviceSwitch;

    // Returns once the engine runs; throws MicCaptureError with nothing left installed.
    void start(const std::optional<std::string>& deviceUID, BufferCallback onBuffer);
    // Idempotent; nothing before a successful start.
    void stop();
    std::optional<std::string> resolvedInputDeviceUID() const;

    // The bucket a level lands in: the number of edges it reaches.
    static int histogramBucket(float rmsDb);
    static std::string formatHistogram(const std::array<int, 10>& buckets);

    // Type-level lookups on the audio system.
    static std::optional<audio::ObjectId> findInputDevice(const std::string& uid, audio::AudioHardware& hardware);
    static std::optional<std::string> defaultInputDeviceUID(audio::AudioHardware& hardware);
    static std::optional<std::string> defaultInputDeviceName(audio::AudioHardware& hardware);

    // Recovery and the permission check run here; owners and tests may wait on it.
    SerialQueue& workQueue() { return workQueue_; }

private:
    enum class ZeroRunOutcome { none, started, ended };
    struct Relay;

    std::unique_ptr<MicFormatConverter> makeConverter(const audio::AudioInputEngine::InputFormat& format);
    void installInputTap(const audio::AudioInputEngine::InputFormat& format);
    void handleTapBuffer(const audio::AudioInputBlock& block);
    void reportPermissionLossIfRevoked();
    void emitSessionHistogram();
    void onConfigurationChange();
    void recoverFromConfigChange(MicRecoveryBudget::Trigger trigger);
    void scheduleRecoveryRetryOrGiveUp();
    double uptimeSeconds() const;
    template <class F>
    void log(F&& line) const;

    const std::string workerName_;
    const bool debugEnabled_;
    std::unique_ptr<audio::AudioInputEngine> engine_;
    std::shared_ptr<audio::AudioHardware> hardware_;
    std::shared_ptr<Clock> clock_;
    std::shared_ptr<Relay> relay_;

    // Lifecycle lock: start, stop and recovery. May be held while taking the state lock.
    mutable std::mutex lifecycleLock_;
    bool tapInstalled_ = false;
    bool observerRegistered_ = false;
    bool isStarted_ = false;
    bool stopBarrierDone_ = false;
    MicRecoveryBudget recoveryBudget_;
    std::optional<std::string> resolvedInputDeviceUID_;

    // State lock: what the tap path shares. Never held while calling out.
    std::mutex stateLock_;
    std::shared_ptr<MicFormatConverter> formatConverter_;
    std::optional<audio::AudioInputEngine::InputFormat> sourceFormat_;
    std::shared_ptr<BufferCallback> onBuffer_;
    std::array<int, 10> micRmsBuckets_{};
    std::int64_t micChunkCount_ = 0;
    std::int64_t rawTapCalls_ = 0;
    std::int64_t convertErrors_ = 0;
    std::int64_t zeroLenOutputs_ = 0;
    MicDeviceSwitchStamper switchStamper_;
    std::int64_t zeroRunFrames_ = 0;  // counted in frames, so five seconds are exactly five seconds
    bool zeroEpisodeLogged_ = false;
    bool permissionLossReported_ = false;

    NonFiniteSampleTally nonFiniteTally_;

    // Last, so it is shut down first.
    SerialQueue workQueue_;
};

}  // namespace quillmere
