#include "Audio/SystemAudioCapture.hpp"

#include "Audio/AudioLogFormat.hpp"
#include "Core/Uuid.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quillmere {

namespace {

constexpr float deliveryThreshold = 3.0e-5f;

// The raw value of the common format a stream description makes (0 when none fits).
int commonFormatRaw(const audio::StreamDescription& d) {
    if (d.formatId != audio::StreamDescription::linearPCM) return 0;
    const bool isFloat = (d.formatFlags & audio::StreamDescription::flagIsFloat) != 0;
    if (isFloat && d.bitsPerChannel == 32) return 1;
    if (isFloat && d.bitsPerChannel == 64) return 2;
    if (!isFloat && d.bitsPerChannel == 16) return 3;
    if (!isFloat && d.bitsPerChannel == 32) return 4;
    return 0;
}

}  // namespace

SystemAudioCapture::SystemAudioCapture(Configuration config, std::shared_ptr<audio::ProcessTapBackend> backend,
                                       std::shared_ptr<audio::AudioHardware> hardware, std::shared_ptr<Clock> clock)
    : config_(config), backend_(backend ? std::move(backend) : audio::ProcessTapBackend::makeDefault()),
      hardware_(hardware ? std::move(hardware) : audio::AudioHardware::system()),
      clock_(clock ? std::move(clock) : Clock::steady()), relay_(std::make_shared<Relay>()),
      watchdogQueue_("app.quillmere.systap.watchdog", clock_) {
    relay_->capture = this;
}

SystemAudioCapture::~SystemAudioCapture() {
    {
        std::lock_guard lock(relay_->mutex);
        relay_->capture = nullptr;
    }
    if (holdsResources()) {
        Log::audio().debug("[SystemAudioCapture] deinit with live capture resources - stopping");
        stop();
    }
    watchdogQueue_.shutdown();
}

bool SystemAudioCapture::holdsResources() const {
    return isCapturing_ || tapID_ != 0 || aggregateDeviceID_ != 0 || ioProcID_ != 0;
}

std::uint64_t SystemAudioCapture::uptimeNanos() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->now().time_since_epoch()).count());
}

void SystemAudioCapture::start(Callback callback) {
    if (isCapturing_) {
        Log::audio().warning("System audio capture already running");
        return;
    }
    Log::audio().debug("🔐 The system-audio tap records the default output's monitor (audio only, no screen access)");
    Log::audio().debug("🔐 The audio server decides when the tap is created whether recording is allowed");
    callback_ = std::move(callback);
    nonFiniteTally_.reset();
    try {
        audio::ProcessTapBackend::TapDescription description;
        const std::string tapUUID = createTapDescription(description);
        audio::ObjectId tap = 0;
        if (const audio::Status status = backend_->createProcessTap(description, tap); status != audio::noError) {
            throw SystemAudioError::failedToCreateTap(status);
        }
        tapID_ = tap;
        audioFormat_ = getAudioFormat(tapID_);
        createAggregateDevice(tapUUID);
        installIOCallback();
        if (const audio::Status status = backend_->startDevice(aggregateDeviceID_, ioProcID_);
            status != audio::noError) {
            throw SystemAudioError::failedToStartDevice(status);
        }
    } catch (const SystemAudioError& error) {
        Log::audio().warning(
            fmt::format("⚠️ System audio capture start failed ({}) — unwinding partial resources", error.what()));
        teardownCapture();
        throw;
    }
    isCapturing_ = true;
    Log::audio().debug(fmt::format("✅ System audio capture started (tap={}, device={})", tapID_, aggregateDeviceID_));
    startCadenceWatchdog();
}

std::string SystemAudioCapture::createTapDescription(audio::ProcessTapBackend::TapDescription& description) {
    // Every process, this one included; the tapped audio keeps playing.
    description = audio::ProcessTapBackend::TapDescription{};
    description.uuid = Uuid::random().string();
    description.stereoGlobal = true;
    description.muteBehavior = 0;
    Log::audio().debug(fmt::format("Created PulseAudio tap description: UUID={}", description.uuid));
    return description.uuid;
}

sonwright::AudioFormat SystemAudioCapture::getAudioFormat(audio::ObjectId tap) {
    audio::StreamDescription d;
    if (const audio::Status status = backend_->tapFormat(tap, d); status != audio::noError) {
        throw SystemAudioError::failedToGetFormat(status);
    }
    // What a PCM buffer format can be made of at all.
    if (d.formatId != audio::StreamDescription::linearPCM || !(d.sampleRate > 0) || !std::isfinite(d.sampleRate) ||
        d.channelsPerFrame == 0 || d.bitsPerChannel == 0) {
        throw SystemAudioError::invalidAudioFormat();
    }
    const int common = commonFormatRaw(d);
    if (!d.isFloat32() || common != 1) {
        Log::audio().error(
            fmt::format("❌ System tap returned a non-Float32 format — {}, commonFormat={} — refusing to capture",
                        describeFormat(d), common));
        throw SystemAudioError::invalidAudioFormat();
    }
    Log::audio().debug([&] {
        return fmt::format("Tap audio format: {}Hz, {} channels", AudioLogFormat::number(d.sampleRate),
                           d.channelsPerFrame);
    });
    return sonwright::AudioFormat{d.sampleRate, static_cast<int>(d.channelsPerFrame), sonwright::CommonFormat::float32,
                                  d.isInterleaved()};
}

void SystemAudioCapture::createAggregateDevice(const std::string& tapUUID) {
    audio::ProcessTapBackend::AggregateDescription description;
    description.name = "Quillmere System Audio Tap";
    description.uid = "app.quillmere.tap." + Uuid::random().string();
    description.tapUIDs = {tapUUID};
    description.isPrivate = true;
    audio::ObjectId device = 0;
    if (const audio::Status status = backend_->createAggregateDevice(description, device); status != audio::noError) {
        throw SystemAudioError::failedToCreateAggregateDevice(status);
    }
    aggregateDeviceID_ = device;
}

void SystemAudioCapture::installIOCallback() {
    if (!audioFormat_) throw SystemAudioError::invalidAudioFormat();
    audio::ProcessTapBackend::IOProcId id = 0;
    const audio::Status status = backend_->createIOProc(
        aggregateDeviceID_, [this](const audio::AudioBufferListView& input) { handleInput(input); }, id);
    if (status != audio::noError || id == 0) throw SystemAudioError::failedToInstallCallback(status);
    ioProcID_ = id;
}

void SystemAudioCapture::handleInput(const audio::AudioBufferListView& input) {
    const std::uint64_t now = uptimeNanos();
    cadenceNanos_.store(now, std::memory_order_relaxed);
    if (!audioFormat_) return;
    auto buffer = convertToAudioBuffer(input, *audioFormat_);
    if (!buffer) return;
    if (buffer->hasFloatData() && buffer->frameLength() > 0) {
        // The first frameLength samples from the first channel pointer (interleaved: the first
        // frames' samples of every channel).
        const float* samples = buffer->channelData(0);
        float peak = 0.0f;
        for (std::size_t i = 0; i < buffer->frameLength(); ++i) peak = std::max(peak, std::fabs(samples[i]));
        if (peak > deliveryThreshold) deliveryNanos_.store(now, std::memory_order_relaxed);
    }
    const double hostTime = static_cast<double>(now) / 1e9;
    if (callback_) callback_(std::move(buffer), hostTime);
}

std::shared_ptr<sonwright::PcmBuffer> SystemAudioCapture::convertToAudioBuffer(const audio::AudioBufferListView& input,
                                                                               const sonwright::AudioFormat& format) {
    const std::size_t n = input.buffers.size();
    if (n < 1) return nullptr;
    if (n != 1 && !warnedMultiBufferABL_) {
        warnedMultiBufferABL_ = true;
        Log::audio().debug([&] {
            return fmt::format("🔬 System tap delivered a multi-buffer AudioBufferList (mNumberBuffers={}, "
                               "interleaved={}) — reading channel-per-buffer",
                               n, format.interleaved ? "true" : "false");
        });
    }
    const audio::AudioBufferView& first = input.buffers.front();
    if (first.byteSize == 0) {
        Log::audio().debug([&] {
            return fmt::format("⚠️ System audio buffer is empty (silence) - mNumberChannels: {}",
                               first.numberChannels);
        });
        return nullptr;
    }
    if (!first.data) {
        Log::audio().warning("⚠️ System audio buffer has no data pointer");
        return nullptr;
    }
    const auto channels = static_cast<std::size_t>(std::max(format.channelCount, 0));
    if (channels == 0) {
        Log::audio().warning("⚠️ System audio format has zero channels — dropping buffer");
        return nullptr;
    }
    const bool planarMulti = n > 1 && !format.interleaved;
    const std::size_t frames = planarMulti ? first.byteSize / 4 : (first.byteSize / 4) / channels;
    if (!format.interleaved && !planarMulti && channels > 1) {
        // One buffer for several separate channels: the layout cannot be known.
        if (!warnedPackedPlanarABL_) {
            warnedPackedPlanarABL_ = true;
            Log::audio().error(fmt::format(
                "❌ System tap delivered ONE buffer for a {}-channel non-interleaved format — the format and the "
                "buffer list disagree and the layout cannot be inferred; dropping these buffers (logged once)",
                channels));
        }
        return nullptr;
    }
    auto buffer = std::make_shared<sonwright::PcmBuffer>(format, frames);
    buffer->setFrameLength(frames);
    if (!buffer->hasFloatData()) return nullptr;
    if (format.interleaved) {
        const std::size_t samples = std::min<std::size_t>(first.byteSize / 4, frames * channels);
        std::memcpy(buffer->channelData(0), first.data, samples * 4);
    } else if (planarMulti) {
        for (std::size_t c = 0; c < channels; ++c) {
            float* destination = buffer->channelData(static_cast<int>(c));
            std::size_t copied = 0;
            if (c < n && input.buffers[c].data) {
                const std::size_t bytes = std::min<std::size_t>(input.buffers[c].byteSize, frames * 4);
                copied = bytes / 4;
                std::memcpy(destination, input.buffers[c].data, copied * 4);
            }
            std::fill(destination + copied, destination + frames, 0.0f);
        }
    } else {
        std::memcpy(buffer->channelData(0), first.data, frames * 4);
    }
    if (const std::int64_t replaced = NonFiniteSampleGuard::sanitize(*buffer); replaced > 0) {
        if (nonFiniteTally_.record(replaced)) {
            Log::audio().warning(fmt::format("⚠️ [SystemAudioCapture] non-finite (NaN/Inf) samples from the system "
                                             "tap — zeroed {} sample(s) in "
                                             "this buffer; further occurrences are counted and summarized at stop",
                                             replaced));
        }
    }
    return buffer;
}

void SystemAudioCapture::teardownCapture() {
    if (aggregateDeviceID_ != 0 && ioProcID_ != 0) {
        if (const audio::Status status = backend_->stopDevice(aggregateDeviceID_, ioProcID_);
            status != audio::noError) {
            Log::audio().warning(fmt::format("⚠️ AudioDeviceStop failed (status {})", status));
        }
    }
    if (ioProcID_ != 0) {
        if (const audio::Status status = backend_->destroyIOProc(aggregateDeviceID_, ioProcID_);
            status != audio::noError) {
            Log::audio().warning(fmt::format("⚠️ AudioDeviceDestroyIOProcID failed (status {})", status));
        }
        ioProcID_ = 0;
    }
    if (aggregateDeviceID_ != 0) {
        if (const audio::Status status = backend_->destroyAggregateDevice(aggregateDeviceID_);
            status != audio::noError) {
            Log::audio().warning(fmt::format("⚠️ AudioHardwareDestroyAggregateDevice failed (status {})", status));
        }
        aggregateDeviceID_ = 0;
    }
    if (tapID_ != 0) {
        if (const audio::Status status = backend_->destroyProcessTap(tapID_); status != audio::noError) {
            Log::audio().warning(fmt::format("⚠️ AudioHardwareDestroyProcessTap failed (status {})", status));
        }
        tapID_ = 0;
    }
    isCapturing_ = false;
    callback_ = nullptr;
    audioFormat_.reset();
}

void SystemAudioCapture::stop() {
    if (!holdsResources()) return;
    stopCadenceWatchdog();
    teardownCapture();
    const auto tally = nonFiniteTally_.snapshot();
    if (tally.buffers >= 1) {
        Log::audio().warning(
            fmt::format("⚠️ [SystemAudioCapture] non-finite sample guard fired on {} buffer(s), {} "
                        "sample(s) zeroed this session",
                        tally.buffers, tally.samples));
    }
    Log::audio().debug("✅ System audio capture stopped");
}

std::string SystemAudioCapture::describeFormat(const audio::StreamDescription& format) {
    std::string fourcc;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto byte = static_cast<unsigned char>((format.formatId >> shift) & 0xffu);
        if (byte >= 32 && byte <= 126) fourcc.push_back(static_cast<char>(byte));
    }
    return fmt::format("formatID='{}' flags=0x{:x} bits={} channels={} rate={:.0f}", fourcc, format.formatFlags,
                       format.bitsPerChannel, format.channelsPerFrame, format.sampleRate);
}

}  // namespace quillmere
