#include "Audio/RefSpliceDurableLog.hpp"

#include "Audio/SystemAudioCapture.hpp"
#include "Core/EnumText.hpp"
#include "Core/Instant.hpp"
#include "Utilities/AppPaths.hpp"
#include "Utilities/DevLogger.hpp"
#include "Utilities/ProcessInfo.hpp"

#include <fmt/format.h>

namespace quillmere {

namespace {

constexpr std::uint64_t stallNanos = 600'000'000;
constexpr std::uint64_t probeIntervalNanos = 1'000'000'000;

const char* thermalText(ProcessInfo::ThermalState state) {
    static constexpr EnumTextTable<ProcessInfo::ThermalState, 4> kTexts{{
        {ProcessInfo::ThermalState::nominal, "nominal"},
        {ProcessInfo::ThermalState::fair, "fair"},
        {ProcessInfo::ThermalState::serious, "serious"},
        {ProcessInfo::ThermalState::critical, "critical"},
    }};
    return enumText(kTexts, state, "?").data();
}

}  // namespace

const std::optional<std::filesystem::path>& SystemAudioCapture::dropoutLogURL() {
    static const std::optional<std::filesystem::path> url = []() -> std::optional<std::filesystem::path> {
        try {
            return AppPaths::dataDirectory() / "system-tap-dropouts.log";
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }();
    return url;
}

std::pair<std::optional<audio::ObjectId>, std::string>
SystemAudioCapture::currentDefaultOutputDevice(audio::AudioHardware& hardware) {
    audio::ObjectId device = 0;
    if (hardware.defaultOutputDevice(device) != audio::noError || device == 0) return {std::nullopt, "?"};
    std::string name;
    if (hardware.deviceName(device, name) != audio::noError) name = "?";
    return {device, name};
}

void SystemAudioCapture::startCadenceWatchdog() {
    cadenceNanos_.store(uptimeNanos());
    deliveryNanos_.store(0);
    watchdogStalled_ = false;
    watchdogStallCount_ = 0;
    watchdogStalledNanos_ = 0;
    watchdogBenignSilences_ = 0;
    watchdogOutputEvidence_.otherOutputThroughout = true;
    watchdogLastOutputProbeNanos_ = 0;
    watchdogDeviceID_ = aggregateDeviceID_;
    installDefaultOutputListener();
    // The first process probe is slow; warm it up before a stall needs it.
    watchdogQueue_.post([hardware = hardware_] { AudioProcessInspector::anyOtherProcessPlayingOutput(*hardware); });
    watchdogTimer_ = watchdogQueue_.scheduleRepeating(watchdogPollInterval, [this] { pollCadence(); });
}

void SystemAudioCapture::stopCadenceWatchdog() {
    if (!watchdogTimer_) return;
    watchdogTimer_->cancel();
    watchdogTimer_.reset();
    removeDefaultOutputListener();
    int confirmed = 0, unresolved = 0, benign = 0;
    std::uint64_t lost = 0;
    // After any tick in progress.
    watchdogQueue_.sync([&] {
        confirmed = watchdogStallCount_;
        lost = watchdogStalledNanos_;
        unresolved = watchdogStalled_ ? 1 : 0;
        benign = watchdogBenignSilences_;
    });
    const std::string tail =
        benign >= 1 ? fmt::format("; {} silence(s) explained by nothing playing (not dropouts)", benign) : "";
    auto& log = Log::audio();
    if (confirmed >= 1) {
        std::string line =
            fmt::format("🔬 [SystemAudioCapture] cadence summary: {} CONFIRMED tap dropout(s), ~{:.0f}ms total system "
                        "audio lost",
                        confirmed, static_cast<double>(lost) / 1e6);
        if (unresolved >= 1) {
            line +=
                fmt::format("; {} suspected stall(s) never resumed (likely benign content-end silence)", unresolved);
        }
        log.warning(line + tail);
    } else if (unresolved == 0 && benign == 0) {
        log.info("🔬 [SystemAudioCapture] cadence summary: no tap stalls detected");
    } else {
        log.info(
            fmt::format("🔬 [SystemAudioCapture] cadence summary: no confirmed dropouts; {} suspected stall(s) never "
                        "resumed (likely benign content-end silence — system stopped playing before recording "
                        "ended)",
                        unresolved) +
            tail);
    }
}

void SystemAudioCapture::pollCadence() {
    const std::uint64_t now = uptimeNanos();
    const std::uint64_t delivered = deliveryNanos_.load();
    if (delivered == 0) return;
    auto& log = Log::audio();
    if (now >= delivered && now - delivered >= stallNanos) {
        if (!watchdogStalled_) {
            watchdogStalled_ = true;
            watchdogStallStartNanos_ = delivered;
            watchdogOutputEvidence_.otherOutputThroughout = true;
            watchdogLastOutputProbeNanos_ = 0;
            const std::uint64_t cadence = cadenceNanos_.load();
            const std::string mode =
                now >= cadence && now - cadence >= stallNanos
                    ? fmt::format("IO-BLOCK STOPPED (no callbacks for {:.0f}ms)",
                                  static_cast<double>(now - cadence) / 1e6)
                    : std::string("SILENT BUFFERS (callbacks firing on schedule, all-zeros audio)");
            watchdogStallEntrySnapshot_ = "mode=" + mode + " " + captureAudioStateSnapshot();
            log.info(fmt::format("🔬 [SystemAudioCapture] suspected stall — system delivery went silent ({}). Awaiting "
                                 "resume to confirm dropout vs benign content-end silence.",
                                 mode));
        }
        if (watchdogOutputEvidence_.otherOutputThroughout &&
            (watchdogLastOutputProbeNanos_ == 0 || now - watchdogLastOutputProbeNanos_ >= probeIntervalNanos)) {
            watchdogLastOutputProbeNanos_ = now;
            watchdogOutputEvidence_.otherOutputThroughout =
                AudioProcessInspector::anyOtherProcessPlayingOutput(*hardware_);
        }
        return;
    }
    if (!watchdogStalled_) return;
    watchdogStalled_ = false;
    const std::uint64_t hole = delivered > watchdogStallStartNanos_ ? delivered - watchdogStallStartNanos_ : 0;
    const double holeMs = static_cast<double>(hole) / 1e6;
    if (watchdogOutputEvidence_.otherOutputThroughout) {
        watchdogStallCount_ += 1;
        watchdogStalledNanos_ += hole;
        log.warning(fmt::format("🔬 [SystemAudioCapture] TAP DROPOUT CONFIRMED — ~{:.0f}ms of system audio LOST then "
                                "resumed (bracketed by real audio AND another process was streaming output throughout, "
                                "so not paused playback). Entry state: {}",
                                holeMs, watchdogStallEntrySnapshot_));
        appendDropoutRecord(holeMs, watchdogStallEntrySnapshot_);
        if (onConfirmedDropout) onConfirmedDropout(holeMs, watchdogStallEntrySnapshot_);
    } else {
        watchdogBenignSilences_ += 1;
        log.info(
            fmt::format("🔬 [SystemAudioCapture] silence explained, NOT a dropout — ~{:.0f}ms with no other process "
                        "running an output stream (paused/ended playback). Entry state: {}",
                        holeMs, watchdogStallEntrySnapshot_));
    }
}

std::string SystemAudioCapture::captureAudioStateSnapshot() {
    std::string running = "?", rate = "?";
    if (watchdogDeviceID_ != 0) {
        std::uint32_t isRunning = 0;
        if (backend_->deviceIsRunning(watchdogDeviceID_, isRunning) == audio::noError) {
            running = std::to_string(isRunning);
        }
        double nominal = 0;
        if (backend_->nominalSampleRate(watchdogDeviceID_, nominal) == audio::noError) {
            rate = fmt::format("{:.0f}", nominal);
        }
    }
    const auto [outputId, outputName] = currentDefaultOutputDevice(*hardware_);
    std::string change;
    {
        std::lock_guard lock(outputChangeLock_);
        if (outputChangeAt_ != 0) {
            const std::uint64_t now = uptimeNanos();
            const double ms = now >= outputChangeAt_ ? static_cast<double>(now - outputChangeAt_) / 1e6 : 0.0;
            change = fmt::format("{:.0f}ms since last output switch → {}", ms, outputChangeLabel_);
        } else {
            change = "no output switch this session";
        }
    }
    return fmt::format("aggDevice={} running={} nominalRate={} defaultOutputDevice={}({}) thermalState={} [{}]",
                       watchdogDeviceID_, running, rate, outputId ? std::to_string(*outputId) : std::string("?"),
                       outputName, thermalText(ProcessInfo::thermalState()), change);
}

void SystemAudioCapture::installDefaultOutputListener() {
    std::weak_ptr<Relay> relay = relay_;
    audio::AudioHardware::ListenerId id = 0;
    // Notifications come on the audio server's thread; the work belongs to the watchdog queue.
    const audio::Status status = hardware_->addListener(
        audio::SystemProperty::defaultOutputDevice,
        [relay] {
            auto held = relay.lock();
            if (!held) return;
            std::lock_guard lock(held->mutex);
            if (auto* capture = held->capture) {
                capture->watchdogQueue_.post([capture] { capture->onDefaultOutputChanged(); });
            }
        },
        id);
    if (status != audio::noError) {
        Log::audio().warning(
            fmt::format("🔬 [SystemAudioCapture] could not subscribe to output-device changes (status {})", status));
        defaultOutputListener_.reset();
        return;
    }
    defaultOutputListener_ = id;
}

void SystemAudioCapture::removeDefaultOutputListener() {
    if (!defaultOutputListener_) return;
    hardware_->removeListener(*defaultOutputListener_);
    defaultOutputListener_.reset();
}

// On the watchdog queue. The tap follows every process, so nothing is rebuilt.
void SystemAudioCapture::onDefaultOutputChanged() {
    const std::string name = currentDefaultOutputDevice(*hardware_).second;
    {
        std::lock_guard lock(outputChangeLock_);
        outputChangeAt_ = uptimeNanos();
        outputChangeLabel_ = name;
    }
    Log::audio().debug(fmt::format("🔬 [SystemAudioCapture] default output device changed → {}", name));
}

void SystemAudioCapture::appendDropoutRecord(double holeMs, const std::string& entrySnapshot) {
    RefSpliceDurableLog::appendLine(
        fmt::format("{}\tholeMs={:.0f}\t{}", Instant::now().iso8601String(), holeMs, entrySnapshot));
}

}  // namespace quillmere
