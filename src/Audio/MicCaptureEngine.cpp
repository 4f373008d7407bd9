#include "Audio/MicCaptureEngine.hpp"

#include "Audio/AudioLogFormat.hpp"
#include "Utilities/DevLogger.hpp"
#include "Utilities/ProcessInfo.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace quillmere {

namespace {

constexpr std::uint32_t tapBufferFrames = 1024;
constexpr double silenceFloorRms = 1e-10;
constexpr double exactZeroEpisodeSeconds = 5.0;
constexpr double outputRate = 16000;

std::string channelMapText(std::uint32_t outputChannels) {
    std::string text = "[";
    for (std::uint32_t i = 0; i < outputChannels; ++i) text += (i ? ", " : "") + std::to_string(i);
    return text + "]";
}

}  // namespace

// Lets the platform engine's observer reach this object only while it exists.
struct MicCaptureEngine::Relay {
    std::mutex mutex;
    MicCaptureEngine* engine = nullptr;
};

MicCaptureError MicCaptureError::engineStartFailed(const std::string& underlying) {
    return {Kind::engineStartFailed, "engineStartFailed(" + underlying + ")", 0, 0};
}

MicCaptureError MicCaptureError::tapInstallFailed(const std::string& underlying) {
    return {Kind::tapInstallFailed, "tapInstallFailed(" + underlying + ")", 0, 0};
}

MicCaptureError MicCaptureError::noUsableInputFormat(double sampleRate, std::uint32_t channels) {
    return {
        Kind::noUsableInputFormat,
        fmt::format("noUsableInputFormat(sampleRate: {}, channels: {})", AudioLogFormat::number(sampleRate), channels),
        sampleRate, channels};
}

MicCaptureEngine::MicCaptureEngine(std::string workerName, bool debugEnabled,
                                   std::unique_ptr<audio::AudioInputEngine> engine,
                                   std::shared_ptr<audio::AudioHardware> hardware, std::shared_ptr<Clock> clock)
    : workerName_(std::move(workerName)), debugEnabled_(debugEnabled),
      engine_(engine ? std::move(engine) : audio::AudioInputEngine::makeDefault()),
      hardware_(hardware ? std::move(hardware) : audio::AudioHardware::system()),
      clock_(clock ? std::move(clock) : Clock::steady()), relay_(std::make_shared<Relay>()),
      workQueue_("app.quillmere.mic.recovery", clock_) {
    relay_->engine = this;
    switchStamper_.sampleRate = outputRate;
}

MicCaptureEngine::~MicCaptureEngine() {
    {
        std::lock_guard lock(relay_->mutex);
        relay_->engine = nullptr;
    }
    stop();
    workQueue_.shutdown();
}

double MicCaptureEngine::uptimeSeconds() const {
    return std::chrono::duration<double>(clock_->now().time_since_epoch()).count();
}

std::optional<audio::ObjectId> MicCaptureEngine::findInputDevice(const std::string& uid,
                                                                 audio::AudioHardware& hardware) {
    std::vector<audio::ObjectId> devices;
    if (hardware.devices(devices) != audio::noError || devices.empty()) return std::nullopt;
    for (const audio::ObjectId device : devices) {
        std::string deviceUID;
        if (hardware.deviceUID(device, deviceUID) != audio::noError) continue;
        if (deviceUID == uid) return device;
    }
    return std::nullopt;
}

namespace {

std::optional<std::string> defaultInputProperty(audio::AudioHardware& hardware, bool name) {
    audio::ObjectId device = 0;
    if (hardware.defaultInputDevice(device) != audio::noError || device == 0) return std::nullopt;
    std::string value;
    const audio::Status status = name ? hardware.deviceName(device, value) : hardware.deviceUID(device, value);
    if (status != audio::noError) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::string> MicCaptureEngine::defaultInputDeviceUID(audio::AudioHardware& hardware) {
    return defaultInputProperty(hardware, false);
}

std::optional<std::string> MicCaptureEngine::defaultInputDeviceName(audio::AudioHardware& hardware) {
    return defaultInputProperty(hardware, true);
}

std::optional<std::string> MicCaptureEngine::resolvedInputDeviceUID() const {
    std::lock_guard lock(lifecycleLock_);
    return resolvedInputDeviceUID_;
}

void MicCaptureEngine::start(const std::optional<std::string>& deviceUID, BufferCallback onBuffer) {
    std::lock_guard lifecycle(lifecycleLock_);
    if (isStarted_) return;
    {
        std::lock_guard state(stateLock_);
        onBuffer_ = onBuffer ? std::make_shared<BufferCallback>(std::move(onBuffer)) : nullptr;
    }
    nonFiniteTally_.reset();

    auto& log = Log::audio();
    bool pinned = false;
    if (deviceUID) {
        const auto device = findInputDevice(*deviceUID, *hardware_);
        if (device && engine_->hasAudioUnit()) {
            const audio::Status status = engine_->setCurrentDevice(*device);
            if (status == audio::noError) {
                log.debug(fmt::format("[{}] [MicCaptureEngine] pinned input device uid={}", workerName_, *deviceUID));
                resolvedInputDeviceUID_ = *deviceUID;
                log.debug(
                    fmt::format("[{}] [MicCaptureEngine] capture device resolved uid={}", workerName_, *deviceUID));
                pinned = true;
            } else {
                log.warning(fmt::format(
                    "[{}] [MicCaptureEngine] failed to pin input device uid={}: status={} — falling back to system "
                    "default",
                    workerName_, *deviceUID, status));
            }
        } else {
            log.warning(fmt::format("[{}] [MicCaptureEngine] device uid={} not found — using system default",
                                    workerName_, *deviceUID));
        }
    }
    if (!pinned) {
        resolvedInputDeviceUID_ = defaultInputDeviceUID(*hardware_);
        if (resolvedInputDeviceUID_) {
            log.debug(fmt::format("[{}] [MicCaptureEngine] capture device resolved uid={}", workerName_,
                                  *resolvedInputDeviceUID_));
        }
    }

    const auto format = engine_->inputFormat();
    if (!(format.sampleRate > 0) || format.channels == 0) {
        throw MicCaptureError::noUsableInputFormat(format.sampleRate, format.channels);
    }
    // A format no converter can take would start a capture that delivers nothing while
    // reporting success: refuse it instead.
    auto converter = makeConverter(format);
    if (!converter) throw MicCaptureError::noUsableInputFormat(format.sampleRate, format.channels);
    {
        std::lock_guard state(stateLock_);
        sourceFormat_ = format;
        formatConverter_ = std::move(converter);
    }
    try {
        installInputTap(format);
    } catch (const audio::AudioEngineError& error) {
        throw MicCaptureError::tapInstallFailed(error.what());
    }
    tapInstalled_ = true;

    std::weak_ptr<Relay> relay = relay_;
    engine_->setConfigurationChangeObserver([relay] {
        auto held = relay.lock();
        if (!held) return;
        std::lock_guard lock(held->mutex);
        if (held->engine) held->engine->onConfigurationChange();
    });
    observerRegistered_ = true;

    try {
        engine_->start();
    } catch (const audio::AudioEngineError& error) {
        engine_->removeTap();
        tapInstalled_ = false;
        engine_->setConfigurationChangeObserver(nullptr);
        observerRegistered_ = false;
        throw MicCaptureError::engineStartFailed(error.what());
    }
    isStarted_ = true;
    log.debug([&] {
        return fmt::format("[{}] [MicCaptureEngine] startup: os={} inputFormat={}Hz/{}ch device={}", workerName_,
                           ProcessInfo::operatingSystemVersionString(), AudioLogFormat::number(format.sampleRate),
                           format.channels, defaultInputDeviceName(*hardware_).value_or("unknown"));
    });
}

std::unique_ptr<MicFormatConverter>
MicCaptureEngine::makeConverter(const audio::AudioInputEngine::InputFormat& format) {
    auto converter = MicFormatConverter::make(format.sampleRate, format.channels);
    if (!converter) return nullptr;
    if (format.channels > 1) {
        log([&] {
            return fmt::format("[{}] [MicCaptureEngine] channelMap={} (input {}ch → output {}ch)", workerName_,
                               channelMapText(1), format.channels, 1);
        });
    }
    return converter;
}

void MicCaptureEngine::installInputTap(const audio::AudioInputEngine::InputFormat& format) {
    engine_->installTap(tapBufferFrames, format,
                        [this](const audio::AudioInputBlock& block) { handleTapBuffer(block); });
}

template <class F>
void MicCaptureEngine::log(F&& line) const {
    Log::audio().debug(std::forward<F>(line));
}

void MicCaptureEngine::handleTapBuffer(const audio::AudioInputBlock& block) {
    auto& logger = Log::audio();
    std::int64_t rawCall = 0;
    std::shared_ptr<MicFormatConverter> converter;
    std::optional<audio::AudioInputEngine::InputFormat> source;
    std::shared_ptr<BufferCallback> onBuffer;
    {
        std::lock_guard state(stateLock_);
        rawCall = ++rawTapCalls_;
        converter = formatConverter_;
        source = sourceFormat_;
        onBuffer = onBuffer_;
    }
    if (rawCall < 6 || rawCall % 25 == 0) {
        log([&] {
            return fmt::format("[{}] [MicTap] rawCall={} inFrames={} inCh={} inRate={}", workerName_, rawCall,
                               block.frames, block.channels, AudioLogFormat::number(block.sampleRate));
        });
    }
    if (!converter || block.frames == 0) return;

    const double sourceRate = source ? source->sampleRate : outputRate;
    const double capacity = outputRate / sourceRate * static_cast<double>(block.frames) + 16.0;
    // A capacity beyond a 32-bit frame count cannot be a real tap block.
    if (!(capacity >= 1) || capacity > static_cast<double>(std::numeric_limits<std::uint32_t>::max())) return;
    auto output = std::make_shared<sonwright::PcmBuffer>(sonwright::AudioFormat::standard(outputRate, 1),
                                                         static_cast<std::uint32_t>(capacity));
    std::size_t produced = 0;
    try {
        produced = converter->convert(block, output->channelData(0), output->frameCapacity());
    } catch (const std::exception& error) {
        std::int64_t errors = 0;
        {
            std::lock_guard state(stateLock_);
            errors = ++convertErrors_;
        }
        if (errors <= 5) {
            logger.warning(
                fmt::format("[{}] [MicTap] convert error (#{}): status=3 err={}", workerName_, errors, error.what()));
        }
        return;
    }
    if (produced == 0) {
        std::int64_t zeros = 0;
        {
            std::lock_guard state(stateLock_);
            zeros = ++zeroLenOutputs_;
        }
        if (zeros < 6 || zeros % 25 == 0) {
            logger.warning(fmt::format("[{}] [MicTap] zero-length output (#{}) from converter", workerName_, zeros));
        }
        return;
    }
    output->setFrameLength(produced);

    if (const std::int64_t replaced = NonFiniteSampleGuard::sanitize(*output); replaced > 0) {
        if (nonFiniteTally_.record(replaced)) {
            logger.warning(
                fmt::format("⚠️ [{}] [MicTap] non-finite (NaN/Inf) samples after conversion — zeroed {} "
                            "sample(s) in this buffer; "
                            "further occurrences are counted and summarized at stop",
                            workerName_, replaced));
        }
    }

    const float* samples = output->channelData(0);
    double sum = 0;
    for (std::size_t i = 0; i < produced; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    const double rms = std::sqrt(sum / static_cast<double>(produced));
    const float level =
        rms > silenceFloorRms ? static_cast<float>(20.0 * std::log10(rms)) : -std::numeric_limits<float>::infinity();
    const double uptime = uptimeSeconds();

    std::int64_t chunk = 0;
    ZeroRunOutcome outcome = ZeroRunOutcome::none;
    double runSeconds = 0;
    std::optional<MicDeviceSwitchEvent> event;
    {
        std::lock_guard state(stateLock_);
        chunk = ++micChunkCount_;
        const int bucket = histogramBucket(level);
        if (bucket >= 0 && bucket < static_cast<int>(micRmsBuckets_.size())) micRmsBuckets_[bucket] += 1;
        event = switchStamper_.noteBuffer(static_cast<std::int64_t>(produced), uptime);
        if (std::isfinite(level)) {
            outcome = zeroEpisodeLogged_ ? ZeroRunOutcome::ended : ZeroRunOutcome::none;
            zeroEpisodeLogged_ = false;
            zeroRunFrames_ = 0;
        } else {
            zeroRunFrames_ += static_cast<std::int64_t>(produced);
            if (static_cast<double>(zeroRunFrames_) >= exactZeroEpisodeSeconds * outputRate && !zeroEpisodeLogged_) {
                zeroEpisodeLogged_ = true;
                outcome = ZeroRunOutcome::started;
            }
        }
        runSeconds = static_cast<double>(zeroRunFrames_) / outputRate;
    }

    if (event) {
        logger.warning(fmt::format(
            "[{}] [MicCaptureEngine] device-switch epoch: mic timeline {:.2f}s, wall gap {:.2f}s, "
            "device={}",
            workerName_, event->micTimelineSeconds, event->wallGapSeconds, event->deviceName.value_or("unknown")));
        if (onDeviceSwitch) onDeviceSwitch(*event);
    }
    if (outcome == ZeroRunOutcome::ended) {
        logger.warning(
            fmt::format("[{}] [MicCaptureEngine] mic all-zeros episode ended — real audio resumed", workerName_));
    } else if (outcome == ZeroRunOutcome::started) {
        logger.error(fmt::format("❌ [{}] [MicCaptureEngine] mic delivering EXACT-ZERO buffers for {:.1f}s — possible "
                                 "mic-permission revocation, dead input, or muted interface",
                                 workerName_, runSeconds));
        reportPermissionLossIfRevoked();
    }
    if (debugEnabled_ || chunk % 50 == 0) {
        log([&] {
            const std::string levelText = std::isfinite(level) ? fmt::format("{:.1f}dB", level) : std::string("-inf");
            return fmt::format("[{}] [MicChunk] chunk={} t={:.2f}s mic_rms={}", workerName_, chunk,
                               static_cast<double>(chunk) * static_cast<double>(produced) / outputRate, levelText);
        });
    }
    if (onBuffer && *onBuffer) (*onBuffer)(std::move(output), block.hostTime);
}

void MicCaptureEngine::reportPermissionLossIfRevoked() {
    workQueue_.post([this] {
        if (hardware_->microphoneAuthorization() == audio::MicrophoneAuthorization::authorized) return;
        {
            std::lock_guard state(stateLock_);
            if (permissionLossReported_) return;
            permissionLossReported_ = true;
        }
        Log::audio().error(fmt::format(
            "❌ [{}] [MicCaptureEngine] microphone permission revoked mid-recording — mic capture lost", workerName_));
        if (onCaptureLost) {
            onCaptureLost("Microphone access was revoked while recording. The microphone channel will be silent for "
                          "the rest of the meeting.");
        }
    });
}

int MicCaptureEngine::histogramBucket(float rmsDb) {
    int index = 0;
    for (const float edge : histogramBucketEdges) {
        if (rmsDb >= edge) ++index;  // NaN and minus infinity reach no edge
    }
    return index;
}

std::string MicCaptureEngine::formatHistogram(const std::array<int, 10>& buckets) {
    std::string text = fmt::format("[<-80]={}", buckets[0]);
    for (std::size_t i = 0; i + 1 < histogramBucketEdges.size(); ++i) {
        text += fmt::format(" [{},{})={}", static_cast<int>(histogramBucketEdges[i]),
                            static_cast<int>(histogramBucketEdges[i + 1]), buckets[i + 1]);
    }
    return text + fmt::format(" [>=0]={}", buckets[9]);
}

void MicCaptureEngine::stop() {
    std::lock_guard lifecycle(lifecycleLock_);
    if (!isStarted_ || stopBarrierDone_) return;
    if (tapInstalled_) {
        engine_->removeTap();
        tapInstalled_ = false;
    }
    // Also releases what an engine that stopped on its own still holds.
    engine_->stop();
    if (observerRegistered_) {
        engine_->setConfigurationChangeObserver(nullptr);
        observerRegistered_ = false;
    }
    {
        std::lock_guard state(stateLock_);
        onBuffer_.reset();
        formatConverter_.reset();
    }
    stopBarrierDone_ = true;
    emitSessionHistogram();
}

void MicCaptureEngine::emitSessionHistogram() {
    std::array<int, 10> buckets{};
    std::int64_t chunks = 0, raw = 0, zeros = 0, errors = 0;
    {
        std::lock_guard state(stateLock_);
        buckets = micRmsBuckets_;
        chunks = micChunkCount_;
        raw = rawTapCalls_;
        zeros = zeroLenOutputs_;
        errors = convertErrors_;
    }
    log([&] {
        return fmt::format("[{}] [MicSession] mic_rms histogram: {} (n={})", workerName_, formatHistogram(buckets),
                           chunks);
    });
    log([&] {
        return fmt::format("[{}] [MicSession] raw_tap_calls={} zero_length_outputs={} convert_errors={}", workerName_,
                           raw, zeros, errors);
    });
    const auto tally = nonFiniteTally_.snapshot();
    if (tally.buffers >= 1) {
        Log::audio().warning(fmt::format(
            "⚠️ [{}] [MicSession] non-finite sample guard fired on {} buffer(s), {} sample(s) zeroed this "
            "session",
            workerName_, tally.buffers, tally.samples));
    }
}

}  // namespace quillmere
