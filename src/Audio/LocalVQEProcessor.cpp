#include "Audio/LocalVQEProcessor.hpp"

#include "Audio/LocalVQE/LocalVQEBridge.hpp"
#include "Audio/StreamingTunableRules.hpp"
#include "Core/EnumText.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quillmere {

namespace {

// Pre-delays beyond a minute are not a pairing anyone means; they would only queue zeros.
constexpr double kMaxMicDelaySamples = 60.0 * 16000.0;
// Echo-lag search settings beyond ten seconds would only size the capture queues without bound.
constexpr std::int64_t kMaxXcorrSamples = 160000;

double sumOfSquares(const float* x, std::int64_t n) {
    double sum = 0.0;
    for (std::int64_t i = 0; i < n; ++i) sum += static_cast<double>(x[i]) * x[i];
    return sum;
}

}  // namespace

const char* rawValue(MicDeviceSwitchArm arm) {
    static constexpr EnumTextTable<MicDeviceSwitchArm, 6> kTexts{{
        {MicDeviceSwitchArm::none, "none"},
        {MicDeviceSwitchArm::rearm, "rearm"},
        {MicDeviceSwitchArm::reset, "reset"},
        {MicDeviceSwitchArm::resync, "resync"},
        {MicDeviceSwitchArm::resyncSkew, "resyncSkew"},
        {MicDeviceSwitchArm::resyncSkewBridge, "resyncSkewBridge"},
    }};
    return enumText(kTexts, arm, "resyncSkew").data();
}

std::optional<MicDeviceSwitchArm> micDeviceSwitchArmFromRaw(const std::string& raw) {
    for (const auto arm :
         {MicDeviceSwitchArm::none, MicDeviceSwitchArm::rearm, MicDeviceSwitchArm::reset, MicDeviceSwitchArm::resync,
          MicDeviceSwitchArm::resyncSkew, MicDeviceSwitchArm::resyncSkewBridge}) {
        if (raw == rawValue(arm)) return arm;
    }
    return std::nullopt;
}

void LocalVQEProcessor::FloatDeque::removeFirst(std::size_t n) {
    head += std::min(n, count());
    if (head > 4096 && 2 * head >= buffer.size()) {
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(head));
        head = 0;
    }
}

LocalVQEProcessor::~LocalVQEProcessor() = default;

std::int32_t LocalVQEProcessor::threadsFromEnv(const EnvironmentSnapshot& environment) {
    const std::string* text = environment.find("QUILLMERE_LOCALVQE_THREADS");
    const auto value = text ? StreamingTunableRules::parseInteger(*text) : std::nullopt;
    return value && *value >= 1 && *value <= 32 ? *value : 1;
}

std::string LocalVQEProcessor::prefix() const { return "[" + workerName_ + "] [LocalVQEProcessor]"; }

std::unique_ptr<LocalVQEProcessor> LocalVQEProcessor::create(const std::string& modelPath,
                                                             const std::string& workerName, std::int32_t threads,
                                                             std::optional<RefBypassConfig> refBypass,
                                                             CleanedCallback onCleaned,
                                                             const EnvironmentSnapshot& environment) {
    const auto started = std::chrono::steady_clock::now();
    auto bridge = LocalVQEBridge::create(modelPath, threads);
    if (!bridge) {
        Log::audio().warning([&] {
            return "[" + workerName + "] [LocalVQEProcessor] model load FAILED at " + modelPath +
                   " — caller records raw mic without AEC";
        });
        return nullptr;
    }
    return build(std::move(bridge), workerName, threads, std::move(refBypass), std::move(onCleaned), environment,
                 started);
}

std::unique_ptr<LocalVQEProcessor> LocalVQEProcessor::create(std::unique_ptr<LocalVQEBridge> bridge,
                                                             const std::string& workerName, std::int32_t threads,
                                                             std::optional<RefBypassConfig> refBypass,
                                                             CleanedCallback onCleaned,
                                                             const EnvironmentSnapshot& environment) {
    return build(std::move(bridge), workerName, threads, std::move(refBypass), std::move(onCleaned), environment,
                 std::chrono::steady_clock::now());
}

std::unique_ptr<LocalVQEProcessor>
LocalVQEProcessor::build(std::unique_ptr<LocalVQEBridge> bridge, const std::string& workerName, std::int32_t threads,
                         std::optional<RefBypassConfig> refBypass, CleanedCallback onCleaned,
                         const EnvironmentSnapshot& environment, std::chrono::steady_clock::time_point started) {
    std::unique_ptr<LocalVQEProcessor> processor(new LocalVQEProcessor());
    processor->workerName_ = workerName;
    processor->onCleaned_ = std::move(onCleaned);
    processor->bridge_ = std::move(bridge);
    if (!processor->bridge_) return nullptr;
    processor->hop_ = processor->bridge_->hopLength();
    if (processor->hop_ <= 0) {
        Log::audio().warning([&] {
            return processor->prefix() + " model reported hopLength=0 — refusing (caller records raw mic without AEC)";
        });
        return nullptr;
    }
    Log::audio().info([&] {
        return processor->prefix() + " loaded: hop=" + std::to_string(processor->hop_) +
               " threads=" + std::to_string(threads);
    });
    const auto h = static_cast<std::size_t>(processor->hop_);
    processor->hopMic_.assign(h, 0.0f);
    processor->hopRef_.assign(h, 0.0f);
    processor->hopOut_.assign(h, 0.0f);
    processor->hopBlend_.assign(h, 0.0f);
    processor->configure(environment, refBypass);
    processor->logConstruction(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count(), threads,
        processor->gateText_);
    return processor;
}

void LocalVQEProcessor::configure(const EnvironmentSnapshot& environment,
                                  const std::optional<RefBypassConfig>& bypass) {
    const auto text = [&](const char* name) -> std::optional<std::string> {
        const std::string* value = environment.find(name);
        return value ? std::optional<std::string>(*value) : std::nullopt;
    };
    const auto floatValue = [&](const char* name, float fallback) {
        const auto value = text(name) ? StreamingTunableRules::parseFloatAnyValue(*text(name)) : std::nullopt;
        return value.value_or(fallback);
    };
    const auto integerValue = [&](const char* name, std::int64_t fallback) {
        const auto value = text(name) ? StreamingTunableRules::parseInteger(*text(name)) : std::nullopt;
        return value.value_or(fallback);
    };
    const float sampleRate = static_cast<float>(bridge_->sampleRate());

    // Output noise gate.
    const bool gateRequested = text("QUILLMERE_LOCALVQE_GATE") == "1";
    const float gateDb = floatValue("QUILLMERE_LOCALVQE_GATE_DBFS", -55.0f);
    const bool gateTook = bridge_->setNoiseGateEnabled(gateRequested, gateDb);
    gateText_ = !gateRequested ? "off" : (gateTook ? fmt::format("on@{:.0f}dBFS", gateDb) : "FAILED");

    // Microphone pre-delay: a delay that is not a finite, usable number of samples gives the default.
    float delayMs = floatValue("QUILLMERE_LOCALVQE_MIC_DELAY_MS", 30.0f);
    double delaySamples = std::trunc(static_cast<double>(delayMs) * sampleRate / 1000.0);
    if (!std::isfinite(delayMs) || !std::isfinite(delaySamples) || delaySamples > kMaxMicDelaySamples) {
        delayMs = 30.0f;
        delaySamples = std::trunc(30.0 * sampleRate / 1000.0);
    }
    micDelaySamples_ = std::max<std::int64_t>(0, static_cast<std::int64_t>(delaySamples));

    // Echo-lag estimation. A window or stride below 1 would leave nothing to correlate or never
    // advance the search, and a lag range that is inverted or starts its microphone window before
    // the capture cannot be searched: those fall back to the defaults.
    xcorrEnabled_ = text("QUILLMERE_LOCALVQE_XCORR") == "1";
    xcorrWindow_ = integerValue("QUILLMERE_LOCALVQE_XCORR_WINDOW", 4096);
    if (xcorrWindow_ < 1 || xcorrWindow_ > kMaxXcorrSamples) xcorrWindow_ = 4096;
    xcorrLagMin_ = integerValue("QUILLMERE_LOCALVQE_XCORR_LAGMIN", -8000);
    xcorrLagMax_ = integerValue("QUILLMERE_LOCALVQE_XCORR_LAGMAX", 12000);
    if (xcorrLagMin_ > xcorrLagMax_ || xcorrLagMax_ < 0 || xcorrLagMax_ > kMaxXcorrSamples ||
        xcorrLagMin_ < -kMaxXcorrSamples) {
        xcorrLagMin_ = -8000;
        xcorrLagMax_ = 12000;
    }
    xcorrStride_ = integerValue("QUILLMERE_LOCALVQE_XCORR_STRIDE", 32);
    if (xcorrStride_ < 1) xcorrStride_ = 32;
    captureCap_ = xcorrLagMax_ + xcorrWindow_ - xcorrLagMin_ + hop_;

    activeRefFloorDb_ = floatValue("QUILLMERE_LOCALVQE_ACTIVE_REF_DBFS", -50.0f);
    if (bypass) bypassGate_.emplace(*bypass);

    if (const auto bleed = BleedSuppressorConfig::fromEnv(environment)) {
        bleedSuppressor_.emplace(*bleed, static_cast<std::int32_t>(hop_), sampleRate);
        bleedSpectral_ = HFLFRatio::create(512, sampleRate, 2000.0f);
        bleedWindow_.reserve(static_cast<std::size_t>(hop_) + 512);
    }

    realignCfg_ = RefRealignConfig::fromEnv(environment);
    if (realignCfg_) realignDetector_.emplace(*realignCfg_);
    if (const auto arm = text("QUILLMERE_LOCALVQE_SWITCH_ARM")) {
        micDeviceSwitchArm_ = micDeviceSwitchArmFromRaw(*arm).value_or(MicDeviceSwitchArm::resyncSkew);
    }
    switchSkewOffsetEnabled_ = text("QUILLMERE_LOCALVQE_SWITCH_SKEW_OFFSET") != "0";
    if (hop_ != 256 && realignCfg_) {
        Log::audio().warning(
            [&] {
                return prefix() + " model hopLength " + std::to_string(hop_) +
                       " ≠ 256: realign windows/thresholds are calibrated in 256-sample hops and now mean different "
                       "wall-clock durations — recalibrate RefRealignConfig";
            },
            true);
    }
    if (micDelaySamples_ > 0) micAccum_.appendZeros(static_cast<std::size_t>(micDelaySamples_));
}

void LocalVQEProcessor::feedSystem(std::span<const float> samples) {
    sysSamplesTotal_ += static_cast<std::int64_t>(samples.size());
    refRing_.append(samples);
    const std::int64_t cap = refHoldTotal_ + targetBacklog + refSkipRemaining_;
    const auto queued = static_cast<std::int64_t>(refRing_.count());
    if (queued > cap) {
        // The oldest reference goes; it was never paired, so the skew does not count it as drift.
        const std::int64_t excess = queued - cap;
        refRing_.removeFirst(static_cast<std::size_t>(excess));
        gapSkewOffset_ += excess;
        trimsSinceLog_ += 1;
        trimSamplesSinceLog_ += excess;
    }
    drainPairs();
}

void LocalVQEProcessor::feedMic(std::span<const float> samples) {
    micSamplesTotal_ += static_cast<std::int64_t>(samples.size());
    micAccum_.append(samples);
    drainPairs();
}

std::int64_t LocalVQEProcessor::driftDropSkew() const {
    std::int64_t skew = sysSamplesTotal_ - (micSamplesTotal_ - driftDropTotal_);
    if (switchSkewOffsetEnabled_) skew -= gapSkewOffset_;
    return skew;
}

std::int64_t LocalVQEProcessor::currentSkew() const {
    return sysSamplesTotal_ - micSamplesTotal_ + driftDropTotal_ - gapSkewOffset_;
}

void LocalVQEProcessor::drainPairs() {
    // The microphone running far ahead of the reference loses samples from its front, an
    // eighth of the excess per drain so that the correction is gradual.
    const std::int64_t skew = driftDropSkew();
    if (skew < -driftDropThreshold && micAccum_.count() > 0) {
        const std::int64_t excess = -skew - driftDropThreshold;
        const std::int64_t drop =
            std::min({excess, static_cast<std::int64_t>(micAccum_.count()), std::max<std::int64_t>(excess, 128) / 8});
        if (drop >= 1) {
            micAccum_.removeFirst(static_cast<std::size_t>(drop));
            driftDropTotal_ += drop;
            driftDropsSinceLog_ += drop;
            anyDriftDropFired_ = true;
        }
    }
    applyPendingRefSkip();
    cleanedBuffer_.clear();
    cleanedBuffer_.reserve(std::min(micAccum_.count(), refRing_.count()));
    const std::int64_t hopsBefore = processedHops_;
    const auto h = static_cast<std::size_t>(hop_);

    while (micAccum_.count() >= h) {
        if (refSkipRemaining_ >= 1) applyPendingRefSkip();
        const bool paused = refPauseRemaining_ > 0;
        const bool underrun = !paused && refRing_.count() < h;
        const bool silent = paused || underrun;
        const auto ring = static_cast<std::int64_t>(refRing_.count());
        winRefRingMin_ = std::min(winRefRingMin_, ring);
        winRefRingMax_ = std::max(winRefRingMax_, ring);
        // Without reference the microphone waits, up to a second of it.
        if (underrun && static_cast<std::int64_t>(micAccum_.count()) < micAccumCap) break;

        std::memcpy(hopMic_.data(), micAccum_.front(), h * sizeof(float));
        micAccum_.removeFirst(h);
        if (paused) {
            std::fill(hopRef_.begin(), hopRef_.end(), 0.0f);
            refPauseRemaining_ -= hop_;
            winPauseHops_ += 1;
            if (refPauseRemaining_ <= 0) {
                refPauseRemaining_ = 0;
                if (realignTransitionPending_) completeRealignTransition();
            }
        } else if (underrun) {
            std::fill(hopRef_.begin(), hopRef_.end(), 0.0f);
        } else {
            std::memcpy(hopRef_.data(), refRing_.front(), h * sizeof(float));
            refRing_.removeFirst(h);
            captureForEchoLag();
        }

        const bool ok = runBridgeHop();
        if (!ok) {
            winPassthroughs_ += 1;
            if (!passthroughWarningLogged_) {
                passthroughWarningLogged_ = true;
                Log::audio().warning([&] {
                    return prefix() +
                           " processFrameMic FAILED — falling back to mic passthrough (no cancellation). lastError=" +
                           bridge_->lastError();
                });
            }
        }
        const double refSq = sumOfSquares(hopRef_.data(), hop_);
        const double micSq = sumOfSquares(hopMic_.data(), hop_);
        if (!silent && refSkipRemaining_ == 0 && !realignGaveUp_) feedSpliceDetector(refSq, micSq);

        const float* base = ok ? hopOut_.data() : hopMic_.data();
        const float refDb =
            refSq > 1e-12 ? static_cast<float>(10.0 * std::log10(refSq / static_cast<double>(hop_))) : -120.0f;
        const float* out = applyBleedSuppressor(applyBypass(base, silent, refDb), refDb);
        cleanedBuffer_.insert(cleanedBuffer_.end(), out, out + hop_);
        accumulateHopStats(out, refSq, micSq);
        if (underrun) winUnderruns_ += 1;
        processedHops_ += 1;
        winHops_ += 1;
        if (winHops_ == statsWindowHops) emitStats();
        if (!firstHopLogged_) {
            firstHopLogged_ = true;
            Log::audio().debug([&] {
                return "⏱️  " + prefix() + " first hop cleaned (refRing=" +
                       std::to_string(static_cast<std::int64_t>(refRing_.count()) + hop_) + " samples primed)";
            });
        }
    }
    if (processedHops_ > hopsBefore) noteSkewBaseline(currentSkew());
    if (!cleanedBuffer_.empty() && onCleaned_) onCleaned_(cleanedBuffer_);
}

bool LocalVQEProcessor::runBridgeHop() {
    return bridge_->processFrameMic(hopMic_.data(), hopRef_.data(), static_cast<std::int32_t>(hop_), hopOut_.data());
}

void LocalVQEProcessor::flush() {
    if (didFlush_) return;
    didFlush_ = true;
    logSummary();
    const auto h = static_cast<std::size_t>(hop_);
    if (micAccum_.count() < h) {
        micAccum_.clear();
        return;
    }
    cleanedBuffer_.clear();
    while (micAccum_.count() >= h) {
        std::memcpy(hopMic_.data(), micAccum_.front(), h * sizeof(float));
        micAccum_.removeFirst(h);
        const bool silent = !(refPauseRemaining_ <= 0 && refSkipRemaining_ <= 0 && refRing_.count() >= h);
        if (silent) {
            std::fill(hopRef_.begin(), hopRef_.end(), 0.0f);
        } else {
            std::memcpy(hopRef_.data(), refRing_.front(), h * sizeof(float));
            refRing_.removeFirst(h);
        }
        const bool ok = runBridgeHop();
        const double refSq = sumOfSquares(hopRef_.data(), hop_);
        const float refDb =
            refSq > 1e-12 ? static_cast<float>(10.0 * std::log10(refSq / static_cast<double>(hop_))) : -120.0f;
        const float* out =
            applyBleedSuppressor(applyBypass(ok ? hopOut_.data() : hopMic_.data(), silent, refDb), refDb);
        cleanedBuffer_.insert(cleanedBuffer_.end(), out, out + hop_);
    }
    micAccum_.clear();
    if (!cleanedBuffer_.empty()) {
        Log::audio().debug([&] {
            return "⏱️  " + prefix() + " flushed " + std::to_string(cleanedBuffer_.size()) +
                   " tail samples at meeting end";
        });
        if (onCleaned_) onCleaned_(cleanedBuffer_);
    }
}

void LocalVQEProcessor::reset() {
    bridge_->reset();
    micAccum_.clear();
    if (micDelaySamples_ > 0) micAccum_.appendZeros(static_cast<std::size_t>(micDelaySamples_));
    refRing_.clear();
    firstHopLogged_ = didFlush_ = passthroughWarningLogged_ = false;
    processedHops_ = winHops_ = winUnderruns_ = winPassthroughs_ = 0;
    micSamplesTotal_ = sysSamplesTotal_ = 0;
    trimsSinceLog_ = trimSamplesSinceLog_ = 0;
    driftDropTotal_ = driftDropsSinceLog_ = 0;
    anyDriftDropFired_ = false;
    winRefRingMin_ = std::numeric_limits<std::int64_t>::max();
    winRefRingMax_ = 0;

    // Alignment: a fresh detector; the switch counters, the arm and the settings stay.
    realignDetector_.reset();
    if (realignCfg_) realignDetector_.emplace(*realignCfg_);
    spliceDetectorGeneration_ += 1;
    refPauseRemaining_ = refSkipRemaining_ = refHoldTotal_ = 0;
    realignFires_ = winPauseHops_ = gapSkewOffset_ = switchSkipPending_ = skewBaseline_ = worstEchoLag_ = 0;
    realignGaveUp_ = realignTransitionPending_ = skewBaselineSeeded_ = false;
    lastEcho_.reset();
    micCapture_.clear();
    refCapture_.clear();

    // Bypass gate, statistics and bleed stage.
    if (bypassGate_) bypassGate_->reset();
    winBypassHops_ = cumBypassHops_ = 0;
    winMicSq_ = winRefSq_ = winOutSq_ = 0.0;
    winRefActiveHops_ = cumRefActiveHops_ = cumUnderruns_ = maxAbsRawSkew_ = 0;
    prevRawSkew_ = prevMicTotalAtLog_ = 0;
    degradedWindowRun_ = 0;
    winErleHist_.fill(0);
    cumErleHist_.fill(0);
    winErleMin_ = std::numeric_limits<double>::max();
    summaryLogged_ = erleCollapseNoticed_ = false;
    if (bleedSuppressor_) bleedSuppressor_->reset();
    bleedWindow_.clear();
    bleedLastGain_ = 1.0f;
}

}  // namespace quillmere
