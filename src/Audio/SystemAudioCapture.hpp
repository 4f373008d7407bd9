#pragma once

#include "Audio/NonFiniteSampleGuard.hpp"
#include "Audio/SystemAudioError.hpp"
#include "Core/Clock.hpp"
#include "Platform/Audio/AudioHardware.hpp"
#include "Platform/Audio/ProcessTapBackend.hpp"
#include "Sonwright/Shared/PcmBuffer.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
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

    bool isCapturing() const { return isCapturing_; }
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
};

}  // namespace quillmere
