#include "Audio/LocalVQE/LocalVQEBridge.hpp"
#include "Audio/LocalVQEProcessor.hpp"
#include "Audio/RefSpliceDurableLog.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace quillmere {

void LocalVQEProcessor::noteSkewBaseline(std::int64_t skew) {
    if (!skewBaselineSeeded_) {
        skewBaseline_ = skew;
        skewBaselineSeeded_ = true;
        return;
    }
    // Slow drift is followed exactly; a sudden jump only 64 samples per drain.
    const std::int64_t d = skew - skewBaseline_;
    if (d > 64) {
        skewBaseline_ += 64;
    } else if (d < -64) {
        skewBaseline_ -= 64;
    } else {
        skewBaseline_ = skew;
    }
}

void LocalVQEProcessor::applyPendingRefSkip() {
    if (refSkipRemaining_ < 1 || refRing_.count() == 0) return;
    const std::int64_t n = std::min(static_cast<std::int64_t>(refRing_.count()), refSkipRemaining_);
    refRing_.removeFirst(static_cast<std::size_t>(n));
    refSkipRemaining_ -= n;
    if (switchSkipPending_ >= 1) {
        // Only what a device switch asked to skip leaves the skew accounting.
        const std::int64_t m = std::min(switchSkipPending_, n);
        switchSkipPending_ -= m;
        gapSkewOffset_ += m;
    }
    if (refSkipRemaining_ == 0 && realignTransitionPending_) completeRealignTransition();
}

void LocalVQEProcessor::captureForEchoLag() {
    if (!xcorrEnabled_) return;
    micCapture_.append(hopMic_);
    refCapture_.append(hopRef_);
    const auto captured = static_cast<std::int64_t>(micCapture_.count());
    if (captured > captureCap_) {
        const auto surplus = static_cast<std::size_t>(captured - captureCap_);
        micCapture_.removeFirst(surplus);
        refCapture_.removeFirst(surplus);
    }
}

void LocalVQEProcessor::feedSpliceDetector(double refSq, double micSq) {
    if (!realignDetector_) return;
    const auto h = static_cast<double>(hop_);
    realignDetector_->push(static_cast<float>(std::sqrt(micSq / h)), static_cast<float>(std::sqrt(refSq / h)));
    const auto& d = *realignDetector_;
    if (d.hopsSinceEval >= d.cfg.evalStrideHops && static_cast<std::int64_t>(d.envMic.count()) == d.capacity &&
        d.cooldownRemaining == 0) {
        runRealignEvaluation();
    }
}

void LocalVQEProcessor::runRealignEvaluation() {
    if (!realignCfg_ || !realignDetector_) return;
    realignDetector_->hopsSinceEval = 0;
    const auto action = realignDetector_->processEstimate(realignDetector_->bestLag());
    if (action.kind == RefRealignAction::Kind::none) return;
    if (degradedWindowRun_ < 2) {
        const double anchorMs = realignDetector_->anchorHops ? *realignDetector_->anchorHops * 16.0 : 0.0;
        Log::audio().debug([&] {
            return fmt::format(
                "🔬 {} realign confirmed ({:+d}ms from {:.0f}ms anchor) but ERLE healthy — deferred, AlignBlock "
                "absorbing; will re-confirm if cancellation degrades",
                prefix(), action.jumpHops * 16, anchorMs);
        });
        return;
    }
    applyRealignJump(action.jumpHops);
}

void LocalVQEProcessor::applyRealignJump(std::int32_t jumpHops) {
    if (!realignCfg_) return;
    const std::int64_t jumpMs = static_cast<std::int64_t>(jumpHops) * 16;
    const double anchorMs =
        realignDetector_ && realignDetector_->anchorHops ? *realignDetector_->anchorHops * 16.0 : 0.0;
    const std::int64_t jumpSamples = static_cast<std::int64_t>(jumpHops) * hop_;
    std::int64_t newHold = 0;
    if (jumpSamples >= 1) {
        // The echo now comes later: hold the reference back.
        newHold = refHoldTotal_ + jumpSamples;
        if (newHold > realignCfg_->maxHoldSamples) {
            realignGaveUp_ = true;
            Log::audio().warning([&] {
                return fmt::format("⚠️ {} reference-splice realign DECLINED: requested +{}ms would exceed the {}s "
                                   "standing-hold cap "
                                   "(held {}smp) — giving up on realignment for this session",
                                   prefix(), jumpMs, realignCfg_->maxHoldSamples / 16000, refHoldTotal_);
            });
            return;
        }
        refPauseRemaining_ += jumpSamples;
    } else {
        // The echo now comes earlier: skip reference.
        refSkipRemaining_ += -jumpSamples;
        newHold = std::max<std::int64_t>(refHoldTotal_ + jumpSamples, 0);
    }
    refHoldTotal_ = newHold;
    realignTransitionPending_ = true;
    realignFires_ += 1;
    const auto line = [&] {
        return fmt::format(
            "⚠️ {} REFERENCE SPLICE detected: paired echo lag jumped {:+d}ms from the {:.0f}ms anchor (system-tap "
            "content drop) — re-anchoring pairing by {} {}ms; fire #{}, standing hold {}ms",
            prefix(), jumpMs, anchorMs, jumpSamples >= 1 ? "pausing ref consumption" : "skipping ref forward",
            std::abs(jumpMs), realignFires_, refHoldTotal_ / 16);
    };
    if (realignFires_ <= 3) {
        Log::audio().notice(line);
    } else {
        Log::audio().debug(line);
    }
    RefSpliceDurableLog::append("live/" + workerName_, {{static_cast<double>(processedHops_ * hop_) / 16000.0,
                                                         static_cast<double>(jumpSamples) / 16000.0}});
}

void LocalVQEProcessor::completeRealignTransition() {
    realignTransitionPending_ = false;
    // The model's streaming state restarts on the re-anchored pairing.
    bridge_->reset();
    const auto line = [&] {
        return prefix() +
               " realign transition complete — model state reset, reconverging on re-anchored pairing (standing hold " +
               std::to_string(refHoldTotal_ / 16) + "ms)";
    };
    if (realignFires_ <= 3) {
        Log::audio().notice([&] { return "⚠️ " + line(); });
    } else {
        Log::audio().debug([&] { return "⚠️ " + line(); });
    }
}

std::int64_t LocalVQEProcessor::dropStaleReference(std::int64_t excess, std::int64_t skewNow) {
    const std::int64_t available = std::max<std::int64_t>(static_cast<std::int64_t>(refRing_.count()) - hop_, 0);
    const std::int64_t wanted = std::max<std::int64_t>(excess, 0);
    const std::int64_t dropped = std::min(available, wanted);
    if (dropped > 0) {
        refRing_.removeFirst(static_cast<std::size_t>(dropped));
        gapSkewOffset_ += dropped;
    }
    // What is not queued yet is skipped as soon as it arrives.
    const std::int64_t rest = wanted - dropped;
    if (rest >= 1) {
        refSkipRemaining_ += rest;
        switchSkipPending_ += rest;
    }
    skewBaseline_ = skewNow;
    skewBaselineSeeded_ = true;
    return dropped;
}

void LocalVQEProcessor::rearmSpliceRealign() {
    realignDetector_.reset();
    if (realignCfg_) realignDetector_.emplace(*realignCfg_);
    spliceDetectorGeneration_ += 1;
    realignGaveUp_ = false;
    degradedWindowRun_ = 0;
    erleCollapseNoticed_ = false;
}

void LocalVQEProcessor::noteMicDeviceSwitch(const MicDeviceSwitchEvent& event) {
    micDeviceSwitchCount_ += 1;
    const auto refBefore = static_cast<std::int64_t>(refRing_.count());
    const std::int64_t skewNow = currentSkew();
    // A gap that is not a finite, sensible length counts as none.
    const double gap = event.wallGapSeconds * bridge_->sampleRate();
    const std::int64_t gapSamples = std::isfinite(gap) && gap > 0 ? std::llround(std::min(gap, 1e15)) : 0;
    // The reference that piled up beyond the tracked baseline: after a microphone gap, the stale part.
    const std::int64_t excess = std::max<std::int64_t>(skewNow - skewBaseline_, 0);
    std::int64_t dropped = 0;
    switch (micDeviceSwitchArm_) {
    case MicDeviceSwitchArm::none:
        break;
    case MicDeviceSwitchArm::rearm:
        rearmSpliceRealign();
        break;
    case MicDeviceSwitchArm::reset:
        reset();
        break;
    case MicDeviceSwitchArm::resync:
        dropped = dropStaleReference(gapSamples, skewNow);
        rearmSpliceRealign();
        break;
    case MicDeviceSwitchArm::resyncSkew:
        dropped = dropStaleReference(excess, skewNow);
        rearmSpliceRealign();
        break;
    case MicDeviceSwitchArm::resyncSkewBridge:
        dropped = dropStaleReference(excess, skewNow);
        bridge_->reset();
        rearmSpliceRealign();
        break;
    }
    lastSwitchMeasuredExcess_ = excess;
    lastSwitchDroppedRef_ = dropped;
    Log::audio().notice([&] {
        return fmt::format(
            "⚠️ {} mic device switch #{} at {:.1f}s (gap {:.0f}ms, device={}) — arm={} | skew={}smp "
            "baseline={}smp "
            "measuredExcess={}smp({}ms) vs eventGap={}smp | refRing={}→{}smp{}{} | skewOffset={}ms{}",
            prefix(), micDeviceSwitchCount_, event.micTimelineSeconds, event.wallGapSeconds * 1000.0,
            event.deviceName.value_or("?"), rawValue(micDeviceSwitchArm_), skewNow, skewBaseline_, excess, excess / 16,
            gapSamples, refBefore, refRing_.count(),
            dropped >= 1 ? fmt::format(" (dropped {}ms of stale ref)", dropped / 16) : std::string(),
            switchSkipPending_ >= 1 ? fmt::format(" (+{}ms pending skip)", switchSkipPending_ / 16) : std::string(),
            gapSkewOffset_ / 16, switchSkewOffsetEnabled_ ? "" : "(NOT applied)");
    });
}

std::optional<LocalVQEProcessor::EchoLag> LocalVQEProcessor::estimateEchoLag() {
    const std::int64_t need = xcorrWindow_ + xcorrLagMax_ + std::max<std::int64_t>(0, -xcorrLagMin_);
    if (static_cast<std::int64_t>(micCapture_.count()) < need ||
        static_cast<std::int64_t>(refCapture_.count()) < need) {
        return std::nullopt;
    }
    const float* mic = micCapture_.front() + xcorrLagMax_;
    const float* ref = refCapture_.front();
    float micEnergy = 0.0f;
    for (std::int64_t i = 0; i < xcorrWindow_; ++i) micEnergy += mic[i] * mic[i];
    if (micEnergy <= 1e-9f) return std::nullopt;
    float best = 0.0f;
    std::int64_t bestLag = 0;
    for (std::int64_t lag = xcorrLagMin_; lag <= xcorrLagMax_; lag += xcorrStride_) {
        const float* r = ref + (xcorrLagMax_ - lag);
        float refEnergy = 0.0f, dot = 0.0f;
        for (std::int64_t i = 0; i < xcorrWindow_; ++i) {
            refEnergy += r[i] * r[i];
            dot += mic[i] * r[i];
        }
        if (refEnergy <= 1e-9f) continue;
        const float c = dot / std::sqrt(micEnergy * refEnergy);
        if (c > best) {
            best = c;
            bestLag = lag;
        }
    }
    return EchoLag{bestLag, best, bestLag >= xcorrLagMax_ || bestLag <= xcorrLagMin_};
}

}  // namespace quillmere
