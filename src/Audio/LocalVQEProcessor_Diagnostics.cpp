#include "Audio/LocalVQE/LocalVQEBridge.hpp"
#include "Audio/LocalVQEProcessor.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace quillmere {

namespace {

float hopLevelDb(double sumSquares, std::int64_t hop) {
    return sumSquares > 1e-12 ? static_cast<float>(10.0 * std::log10(sumSquares / static_cast<double>(hop))) : -120.0f;
}

double windowLevelDb(double sumSquares, std::int64_t n) {
    const double rms = std::sqrt(sumSquares / static_cast<double>(n));
    return rms > 1e-9 ? 20.0 * std::log10(rms) : -120.0;
}

std::size_t erleBucket(double erle) {
    if (erle < 0) return 0;
    if (erle < 3) return 1;
    if (erle < 6) return 2;
    if (erle < 10) return 3;
    if (erle < 15) return 4;
    if (erle < 20) return 5;
    if (erle < 30) return 6;
    return 7;
}

}  // namespace

const float* LocalVQEProcessor::applyBypass(const float* baseOut, bool underrun, float refDb) {
    if (!bypassGate_) return baseOut;
    float blend = bypassGate_->blend;
    if (!(bypassGate_->cfg.skipsUnderruns && underrun)) blend = bypassGate_->step(refDb);
    if (blend <= 0.0f) return baseOut;
    winBypassHops_ += 1;
    cumBypassHops_ += 1;
    if (blend >= 1.0f) return hopMic_.data();
    for (std::int64_t i = 0; i < hop_; ++i) {
        hopBlend_[static_cast<std::size_t>(i)] =
            blend * hopMic_[static_cast<std::size_t>(i)] + (1.0f - blend) * baseOut[i];
    }
    return hopBlend_.data();
}

const float* LocalVQEProcessor::applyBleedSuppressor(const float* hop, float refDb) {
    if (!bleedSuppressor_ || !bleedSpectral_) return hop;
    constexpr std::size_t window = 512;
    bleedWindow_.insert(bleedWindow_.end(), hop, hop + hop_);
    if (bleedWindow_.size() > window) {
        bleedWindow_.erase(bleedWindow_.begin(), bleedWindow_.end() - static_cast<std::ptrdiff_t>(window));
    }
    auto& suppressor = *bleedSuppressor_;
    const float activity = suppressor.referenceActivity(refDb);
    float g = 0.0f;
    if (bleedWindow_.size() < window) {
        suppressor.release();
        g = suppressor.smoothedGain();
    } else {
        double squares = 0.0;
        for (const float v : bleedWindow_) squares += static_cast<double>(v) * v;
        const float micDb = squares > 1e-12 ? static_cast<float>(10.0 * std::log10(squares / window)) : -120.0f;
        if (micDb < suppressor.cfg().micActiveFloorDb) {
            suppressor.release();
            g = suppressor.smoothedGain();
        } else {
            const float hflf = bleedSpectral_->ratioDb(bleedWindow_.data(), bleedWindow_.size());
            if (activity < 0.03f) {
                // The reference is silent: this is what the near end's own spectrum looks like.
                suppressor.learnBaseline(hflf);
                suppressor.release();
                g = suppressor.smoothedGain();
            } else {
                g = suppressor.gain(activity, micDb, hflf);
            }
        }
    }
    if (g >= 0.999f && bleedLastGain_ >= 0.999f) {
        bleedLastGain_ = g;
        return hop;
    }
    // A linear ramp from the previous hop's gain to this one's.
    const auto n = static_cast<std::size_t>(hop_);
    if (bleedScratch_.size() != n) bleedScratch_.assign(n, 0.0f);
    const float last = bleedLastGain_;
    const float step = n > 1 ? (g - last) / static_cast<float>(n - 1) : 0.0f;
    for (std::size_t i = 0; i < n; ++i) bleedScratch_[i] = hop[i] * (last + step * static_cast<float>(i));
    bleedLastGain_ = g;
    return bleedScratch_.data();
}

void LocalVQEProcessor::accumulateHopStats(const float* outHop, double refSq, double micSq) {
    double outSq = 0.0;
    for (std::int64_t i = 0; i < hop_; ++i) outSq += static_cast<double>(outHop[i]) * outHop[i];
    winMicSq_ += micSq;
    winRefSq_ += refSq;
    winOutSq_ += outSq;
    if (hopLevelDb(refSq, hop_) <= activeRefFloorDb_) return;
    const double erle = static_cast<double>(hopLevelDb(micSq, hop_)) - hopLevelDb(outSq, hop_);
    const auto bucket = erleBucket(erle);
    winRefActiveHops_ += 1;
    cumRefActiveHops_ += 1;
    winErleHist_[bucket] += 1;
    cumErleHist_[bucket] += 1;
    winErleMin_ = std::min(winErleMin_, erle);
}

std::string LocalVQEProcessor::formatErleHist(std::span<const std::int64_t> hist) {
    std::string text;
    for (std::size_t i = 0; i < hist.size(); ++i) {
        if (i > 0) text += "|";
        text += std::to_string(hist[i]);
    }
    return text;
}

void LocalVQEProcessor::emitStats() {
    const std::int64_t n = std::max<std::int64_t>(winHops_, 1) * hop_;
    const double micDb = windowLevelDb(winMicSq_, n), refDb = windowLevelDb(winRefSq_, n),
                 outDb = windowLevelDb(winOutSq_, n);
    const std::int64_t raw = sysSamplesTotal_ - micSamplesTotal_;
    const std::int64_t eff = raw + driftDropTotal_;
    maxAbsRawSkew_ = std::max(maxAbsRawSkew_, std::abs(raw));
    cumUnderruns_ += winUnderruns_;
    const double drift =
        static_cast<double>(raw - prevRawSkew_) /
        (static_cast<double>(std::max<std::int64_t>(micSamplesTotal_ - prevMicTotalAtLog_, 1)) / 16000.0);
    const double driftPct = drift / 16000.0 * 100.0;
    prevRawSkew_ = raw;
    prevMicTotalAtLog_ = micSamplesTotal_;

    lastEcho_.reset();
    if (xcorrEnabled_) lastEcho_ = estimateEchoLag();
    if (lastEcho_ && lastEcho_->corr >= 0.35f && std::abs(lastEcho_->lag) > std::abs(worstEchoLag_)) {
        worstEchoLag_ = lastEcho_->lag;
    }

    // Cancellation is degraded when under half of the reference-active hops reach 30 dB; two
    // such windows in a row also let the splice realignment act.
    if (winRefActiveHops_ <= 100) {
        degradedWindowRun_ = 0;
    } else {
        const double share = static_cast<double>(winErleHist_[7]) / static_cast<double>(winRefActiveHops_);
        if (share < 0.5) {
            degradedWindowRun_ += 1;
            if (degradedWindowRun_ >= 2 && !erleCollapseNoticed_) {
                erleCollapseNoticed_ = true;
                Log::audio().notice([&] {
                    return fmt::format(
                        "⚠️ {} cancellation regime DEGRADED: ref active ({}/{} hops) but ≥30dB ERLE "
                        "share fell to "
                        "{:.0f}% for 2+ windows at hop {} (~{}s) — echo bleed likely reaching ASR",
                        prefix(), winRefActiveHops_, winHops_, share * 100.0, processedHops_,
                        processedHops_ * hop_ / 16000);
                });
            }
        } else {
            degradedWindowRun_ = 0;
        }
    }

    if (Log::wantsDebugDetail()) {
        const std::string echo =
            lastEcho_ ? fmt::format("echoLag={:+.0f}ms@{:.2f}{}", static_cast<double>(lastEcho_->lag) / 16.0,
                                    lastEcho_->corr, lastEcho_->saturated ? "SAT" : "")
                      : std::string("echoLag=n/a");
        const std::string line = fmt::format(
            "🔬 {} hops={} refRing={}..{} micAccum={} underruns={}/{}{}{} trims={}({}smp) drift_drops={}(total={}) "
            "micRms={:.1f}dB refRms={:.1f}dB outRms={:.1f}dB Δ={:.1f}dB skew_eff={}smp/{:.2f}s skew_raw={}smp "
            "drift={:+.0f}smp/s({:+.2f}%/s) {} refActive={}/{} erle[{}]min={}dB{}",
            prefix(), processedHops_, winRefRingMin_ == std::numeric_limits<std::int64_t>::max() ? 0 : winRefRingMin_,
            winRefRingMax_, micAccum_.count(), winUnderruns_, winHops_,
            winPassthroughs_ >= 1 ? fmt::format(" passthroughs={}/{}", winPassthroughs_, winHops_) : std::string(),
            winPauseHops_ >= 1 ? fmt::format(" realignPause={}/{}", winPauseHops_, winHops_) : std::string(),
            trimsSinceLog_, trimSamplesSinceLog_, driftDropsSinceLog_, driftDropTotal_, micDb, refDb, outDb,
            micDb - outDb, eff, static_cast<double>(eff) / 16000.0, raw, drift, driftPct, echo, winRefActiveHops_,
            winHops_, formatErleHist(winErleHist_),
            winRefActiveHops_ == 0 ? std::string("n/a") : fmt::format("{:.1f}", winErleMin_),
            bypassGate_ ? fmt::format(" bypass={}/{}", winBypassHops_, winHops_) : std::string());
        Log::audio().debug(line);
    }

    winHops_ = winUnderruns_ = winPassthroughs_ = winBypassHops_ = winPauseHops_ = winRefActiveHops_ = 0;
    trimsSinceLog_ = trimSamplesSinceLog_ = driftDropsSinceLog_ = winRefRingMax_ = 0;
    winMicSq_ = winRefSq_ = winOutSq_ = 0.0;
    winRefRingMin_ = std::numeric_limits<std::int64_t>::max();
    winErleMin_ = std::numeric_limits<double>::max();
    winErleHist_.fill(0);
}

void LocalVQEProcessor::logSummary() {
    if (summaryLogged_) return;
    summaryLogged_ = true;
    const std::int64_t net = sysSamplesTotal_ - micSamplesTotal_;
    const double dur = static_cast<double>(processedHops_ * hop_) / 16000.0;
    const double rate = static_cast<double>(net) / std::max(dur, 1.0);
    const std::int64_t good =
        cumRefActiveHops_ > 0 ? (cumErleHist_[5] + cumErleHist_[6] + cumErleHist_[7]) * 100 / cumRefActiveHops_ : 0;
    Log::audio().debug([&] {
        return fmt::format(
            "📊 {} SUMMARY hops={} dur={:.1f}s | drift: net={}smp({:.0f}ms) rate={:+.0f}smp/s({:+.2f}%/s) "
            "maxAbsSkew={}smp({:.0f}ms) | comp: driftDropFired={}(total={}smp) underruns={} | align: "
            "worstEchoLag={:+.0f}ms | cancel: refActiveHops={} erle[{}] good(≥15dB)={}% | realign: fires={} "
            "hold={:.2f}s | thresholds: driftDrop=8000smp(500ms) targetBacklog=9600smp alignWin≈1008ms",
            prefix(), processedHops_, dur, net, static_cast<double>(net) / 16.0, rate, rate / 16000.0 * 100.0,
            maxAbsRawSkew_, static_cast<double>(maxAbsRawSkew_) / 16.0, anyDriftDropFired_ ? "true" : "false",
            driftDropTotal_, cumUnderruns_, static_cast<double>(worstEchoLag_) / 16.0, cumRefActiveHops_,
            formatErleHist(cumErleHist_), good, realignFires_, static_cast<double>(refHoldTotal_) / 16000.0);
    });
}

void LocalVQEProcessor::logConstruction(double elapsedMs, std::int32_t threads, const std::string& gateText) {
    Log::audio().debug([&] {
        const auto sampleRate = bridge_->sampleRate();
        std::string bypass = "off";
        if (bypassGate_) {
            const auto& c = bypassGate_->cfg;
            bypass = fmt::format("on[enter{:.0f}/exit{:.0f}dB/hang{}/xf{}/xfExit{}]", c.enterThresholdDb,
                                 c.exitThresholdDb, c.hangoverHops, c.crossfadeHops, c.crossfadeExitHops);
        }
        std::string bleed = "off";
        if (bleedSuppressor_) {
            const auto& c = bleedSuppressor_->cfg();
            bleed = fmt::format("on[ref{:.0f}/dull{:.0f}/quiet{:.0f}dB/floor{:.2f}/look{}]", c.refKneeDb, c.dullKneeDb,
                                c.quietKneeDb, c.gainFloor, c.refLookbackHops);
        }
        const std::string xcorr =
            xcorrEnabled_ ? fmt::format("on[{}..{}smp/win{}]", xcorrLagMin_, xcorrLagMax_, xcorrWindow_) : "off";
        const std::string realign =
            realignCfg_ ? fmt::format("on[jump{}ms/corr{:.2f}/search±{}s]", realignCfg_->jumpThresholdHops * 16,
                                      realignCfg_->corrFloor, realignCfg_->searchMaxHops * 16 / 1000)
                        : "off";
        return fmt::format(
            "⏱️  {} context loaded: {:.0f}ms hop={} threads={} targetBacklog=9600 micAccumCap=16000 "
            "driftDropThreshold=8000 micDelay={}smp({:.0f}ms) noiseGate={} bypass={} bleedSuppress={} xcorr={} "
            "realign={} sr={}",
            prefix(), elapsedMs, hop_, threads, micDelaySamples_,
            static_cast<double>(micDelaySamples_) / sampleRate * 1000.0, gateText, bypass, bleed, xcorr, realign,
            sampleRate);
    });
}

LocalVQEProcessor::Diagnostics LocalVQEProcessor::diagnostics() const {
    Diagnostics d;
    d.processedHops = processedHops_;
    d.netRawSkew = sysSamplesTotal_ - micSamplesTotal_;
    d.maxAbsRawSkew = maxAbsRawSkew_;
    d.worstEchoLag = worstEchoLag_;
    d.lastEcho = lastEcho_;
    d.anyDriftDropFired = anyDriftDropFired_;
    d.driftDropTotal = driftDropTotal_;
    d.cumUnderruns = cumUnderruns_;
    d.cumRefActiveHops = cumRefActiveHops_;
    d.erleHist.assign(cumErleHist_.begin(), cumErleHist_.end());
    d.cumBypassHops = cumBypassHops_;
    d.realignFires = realignFires_;
    d.realignGaveUp = realignGaveUp_;
    d.refHoldSamples = refHoldTotal_;
    d.refRingSamples = static_cast<std::int64_t>(refRing_.count());
    d.skewBaselineSamples = skewBaseline_;
    d.effectiveSkewSamples = d.netRawSkew + driftDropTotal_;
    d.micDeviceSwitches = micDeviceSwitchCount_;
    d.lastSwitchMeasuredExcessSamples = lastSwitchMeasuredExcess_;
    d.lastSwitchDroppedRefSamples = lastSwitchDroppedRef_;
    d.spliceDetectorGeneration = spliceDetectorGeneration_;
    d.gapSkewOffsetSamples = gapSkewOffset_;
    d.switchSkipPendingSamples = switchSkipPending_;
    d.switchSkewOffsetApplied = switchSkewOffsetEnabled_;
    return d;
}

}  // namespace quillmere
