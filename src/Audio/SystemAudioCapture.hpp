#pragma once

#include "Audio/AudioProcessInspector.hpp"
#include "Audio/NonFiniteSampleGuard.hpp"
#include "Audio/SystemAudioError.hpp"
#include "Core/Clock.hpp"
#include "Core/SerialQueue.hpp"
#include "Core/TimerHandle.hpp"
#include "Platform/Audio/AudioHardware.hpp"
#include "Platform/Audio/ProcessTapBackend.hpp"
#include "Sonwright/Shared/PcmBuffer.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quillmere {

// Records what the machine plays: a tap over every process on a private aggregate device,
// whose input procedure hands each block to the owner as a fresh buffer of 32-bit float
// samples in the tap's own format (callers convert).
//
// Delivery: the callback runs on the device's real-time thread, once per block, in arrival
// order, and must return quickly. `hostTime` is the monotonic clock (seconds) at the block's
// first frame.
//
// While it runs, a cadence watchdog on its own queue checks every 250 ms whether real audio
// still arrives; a gap of 600 ms opens a suspected stall, which ends as a confirmed dropout when
// another process played throughout (logged, written to "system-tap-dropouts.log" and told to
// `onConfirmedDropout`) or as a benign silence. Stop must not be called from that queue or from
// the dropout callback.
class SystemAudioCapture {
public:
    struct Configuration {
        double sampleRate = 16000;
        std::uint32_t channels = 1;
    };
    using Callback = std::function<void(std::shared_ptr<sonwright::PcmBuffer> buffer, double hostTime)>;

    explicit SystemAudioCapture(Configuration config, std::shared_ptr<audio::ProcessTapBackend> backend = nullptr,
                                std::shared_ptr<audio::AudioHardware> hardware = nullptr,
                                std::shared_ptr<Clock> clock = nullptr);
    ~SystemAudioCapture();
    SystemAudioCapture(const SystemAudioCapture&) = delete;
    SystemAudioCapture& operator=(const SystemAudioCapture&) = delete;

    // Throws SystemAudioError after undoing whatever it had made. A running capture logs a
    // warning and keeps its first callback.
    void start(Callback callback);
    // Safe in any state and more than once.
    void stop();

    // The owner's dropout hook (hole length in milliseconds, entry snapshot), set before start;
    // called on the watchdog queue and must not stop the capture.
    std::function<void(double holeMs, const std::string& entrySnapshot)> onConfirmedDropout;

    bool isCapturing() const { return isCapturing_; }

    static constexpr double watchdogPollInterval = 0.25;
    // The dropout log's location, worked out once; none without a data folder.
    static const std::optional<std::filesystem::path>& dropoutLogURL();
    // One watchdog tick; the timer runs it on the watchdog queue every 250 ms.
    void pollCadence();
    // The queue the watchdog works on; owners and tests may wait on it.
    SerialQueue& watchdogQueue() { return watchdogQueue_; }
    static std::pair<std::optional<audio::ObjectId>, std::string>
    currentDefaultOutputDevice(audio::AudioHardware& hardware);
    const Configuration& config() const { return config_; }

    // "formatID='lpcm' flags=0x9 bits=32 channels=2 rate=48000"
    static std::string describeFormat(const audio::StreamDescription& format);

private:
    std::string createTapDescription(audio::ProcessTapBackend::TapDescription& description);
    sonwright::AudioFormat getAudioFormat(audio::ObjectId tap);
    void createAggregateDevice(const std::string& tapUUID);
    void installIOCallback();
    void handleInput(const audio::AudioBufferListView& input);
    std::shared_ptr<sonwright::PcmBuffer> convertToAudioBuffer(const audio::AudioBufferListView& input,
                                                               const sonwright::AudioFormat& format);
    void teardownCapture();
    bool holdsResources() const;
    std::uint64_t uptimeNanos() const;

    void startCadenceWatchdog();
    void stopCadenceWatchdog();
    std::string captureAudioStateSnapshot();
    void installDefaultOutputListener();
    void removeDefaultOutputListener();
    void onDefaultOutputChanged();
    static void appendDropoutRecord(double holeMs, const std::string& entrySnapshot);

    // Lets listener notifications reach the capture only while it exists.
    struct Relay {
        std::mutex mutex;
        SystemAudioCapture* capture = nullptr;
    };

    Configuration config_;
    std::shared_ptr<audio::ProcessTapBackend> backend_;
    std::shared_ptr<audio::AudioHardware> hardware_;
    std::shared_ptr<Clock> clock_;

    // Set before the device starts and cleared only after it stopped, so the input procedure
    // reads them without a lock.
    Callback callback_;
    std::optional<sonwright::AudioFormat> audioFormat_;

    audio::ObjectId tapID_ = 0;
    audio::ObjectId aggregateDeviceID_ = 0;
    audio::ProcessTapBackend::IOProcId ioProcID_ = 0;
    bool isCapturing_ = false;

    // Uptime (ns) of the last input-procedure call, and of the last delivered buffer that was
    // not silent (0 = none yet).
    std::atomic<std::uint64_t> cadenceNanos_{0};
    std::atomic<std::uint64_t> deliveryNanos_{0};

    // Written only on the input thread; never reset.
    bool warnedMultiBufferABL_ = false;
    bool warnedPackedPlanarABL_ = false;
    NonFiniteSampleTally nonFiniteTally_;

    // The watchdog: its stall state is touched only on its queue, except that start resets it
    // before the timer exists and stop reads it through a hop onto the queue.
    std::optional<TimerHandle> watchdogTimer_;
    bool watchdogStalled_ = false;
    std::uint64_t watchdogStallStartNanos_ = 0;
    std::string watchdogStallEntrySnapshot_;
    int watchdogStallCount_ = 0;
    std::uint64_t watchdogStalledNanos_ = 0;
    int watchdogBenignSilences_ = 0;
    StallOutputEvidence watchdogOutputEvidence_;
    std::uint64_t watchdogLastOutputProbeNanos_ = 0;
    audio::ObjectId watchdogDeviceID_ = 0;
    std::mutex outputChangeLock_;
    std::uint64_t outputChangeAt_ = 0;
    std::string outputChangeLabel_ = "none";
    std::optional<audio::AudioHardware::ListenerId> defaultOutputListener_;
    std::shared_ptr<Relay> relay_;
    // Last, so it goes first.
    SerialQueue watchdogQueue_;
};

}  // namespace quillmere
