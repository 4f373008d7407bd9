// The decode pass's bookkeeping of silences: blank runs with their loudness and what followed
// them, the rules that call a run suspicious, late tokens stamped back to where the audio stopped,
// and cold re-decodes of suspicious runs whose confident tokens are spliced back in.

#include "Audio/Streaming/Accelerate/AccelerateTdtDecoder.hpp"

#include "Audio/Streaming/Accelerate/AccelerateTdtDecoderDetail.hpp"
#include "Audio/StreamingAsrConstants.hpp"
#include "Core/EnumText.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <set>

namespace quillmere {

namespace {

constexpr std::int64_t kSamplesPerFrame = 1280;

using C = StreamingAsrConstants;

}  // namespace

// ---- records

std::string_view AccelerateTdtDecoder::rawValue(BlankGapArm arm) {
    static constexpr EnumTextTable<BlankGapArm, 3> kTexts{{
        {BlankGapArm::unsureBlank, "unsureBlank"},
        {BlankGapArm::durationOvershoot, "durationOvershoot"},
        {BlankGapArm::longVoicedBlank, "longVoicedBlank"},
    }};
    return enumText(kTexts, arm, "");
}

std::optional<AccelerateTdtDecoder::BlankGapArm> AccelerateTdtDecoder::blankGapArm(std::string_view raw) {
    for (auto arm : {BlankGapArm::unsureBlank, BlankGapArm::durationOvershoot, BlankGapArm::longVoicedBlank}) {
        if (rawValue(arm) == raw) return arm;
    }
    return std::nullopt;
}

std::optional<AccelerateTdtDecoder::BlankGapArm> AccelerateTdtDecoder::BlankRun::suspiciousArm() const {
    if (!(peakRmsDb > C::blankGapMinRmsDb()) || lateFlushedTokens != 0) return std::nullopt;
    if (frameCount() >= C::blankGapMinFrames() && minBlankConf < C::blankGapMaxBlankConf()) {
        return BlankGapArm::unsureBlank;
    }
    if (C::blankGapLongArm() && followingEmissionFrames >= C::blankGapLongMinSuccessors() &&
        frameCount() >= C::blankGapLongMinFrames() && peakRmsDb > C::blankGapLongMinRmsDb() &&
        minBlankConf < C::blankGapLongMaxBlankConf()) {
        return BlankGapArm::longVoicedBlank;
    }
    if (C::blankGapOvershootArm() && frameCount() >= C::blankGapOvershootMinFrames() &&
        frameCount() <= C::blankGapOvershootMaxFrames()) {
        const auto lookahead = static_cast<std::size_t>(std::max<std::int64_t>(C::blankGapOvershootLookahead(), 0));
        const std::size_t count = std::min(followingTokenConfs.size(), lookahead);
        if (count >= 1 && *std::min_element(followingTokenConfs.begin(),
                                            followingTokenConfs.begin() + static_cast<std::ptrdiff_t>(count)) <
                              C::blankGapMaxNextTokenConf()) {
            return BlankGapArm::durationOvershoot;
        }
    }
    return std::nullopt;
}

std::vector<AccelerateTdtDecoder::BlankProbeFrame> AccelerateTdtDecoder::BlankProbe::recoveredFrames() const {
    std::vector<BlankProbeFrame> frames;
    for (const auto& frame : coldFrames) {
        if (!frame.isBlank) frames.push_back(frame);
    }
    return frames;
}

std::vector<AccelerateTdtDecoder::BlankRun> AccelerateTdtDecoder::lastSuspiciousBlankRuns() const {
    std::vector<BlankRun> runs;
    for (const auto& run : lastBlankRuns_) {
        if (run.isSuspicious()) runs.push_back(run);
    }
    return runs;
}

// ---- late emissions

std::optional<std::int64_t>
AccelerateTdtDecoder::LateEmission::correctedFrame(std::int64_t e, std::int64_t s, std::int64_t x,
                                                   std::optional<std::int64_t> a, std::optional<std::int64_t> p,
                                                   std::int64_t sequenceLength, bool audioResumesAfterEmission) {
    if (!C::tdtLateEmissionBackoff()) return std::nullopt;
    if (e < sequenceLength - C::tdtLateEmissionEdgeFrames()) return std::nullopt;  // only near the window's end
    if (audioResumesAfterEmission) return std::nullopt;
    if (e < x) return std::nullopt;
    if (x - s < C::tdtLateEmissionMinRunFrames()) return std::nullopt;
    if (!a || *a < s - 1 || *a >= e) return std::nullopt;
    if (*a < s && !p) return std::nullopt;  // silent throughout: only after an earlier token
    if (e - *a - 1 < C::tdtLateEmissionMinSilenceFrames()) return std::nullopt;
    const std::int64_t lower = p ? *p : s;
    const std::int64_t candidate = std::max(*a + 1, lower);
    if (candidate >= e || e - candidate < C::tdtLateEmissionMinShiftFrames()) return std::nullopt;
    return candidate;
}

std::optional<std::int64_t>
AccelerateTdtDecoder::LateEmission::continuationStamp(std::int64_t emissionFrame, std::int64_t runStart,
                                                      std::int64_t runEnd, std::optional<std::int64_t> previousStamp,
                                                      bool previousWasCorrected) {
    if (emissionFrame < runEnd && previousStamp && previousWasCorrected && *previousStamp >= runStart &&
        *previousStamp < emissionFrame) {
        return previousStamp;
    }
    return std::nullopt;
}

float AccelerateTdtDecoder::rmsDb(std::int64_t frame, std::int64_t sampleCount) const {
    const std::int64_t begin = frame * kSamplesPerFrame;
    const std::int64_t end = std::min((frame + 1) * kSamplesPerFrame, sampleCount);
    if (end - begin < 1) return -100.0f;
    double sum = 0;
    for (std::int64_t i = begin; i < end; ++i) {
        const double v = audioSignalBuf_.data[i];
        sum += v * v;
    }
    const double rms = std::sqrt(sum / static_cast<double>(end - begin));
    return static_cast<float>(20.0 * std::log10(std::max(rms, 1e-10)));
}

std::optional<std::int64_t> AccelerateTdtDecoder::lateEmissionAnchor(const Pass& pass, std::int64_t upTo) const {
    const Anchor& anchor = *pass.anchor;
    for (std::int64_t f = std::min(upTo, pass.sequenceLength - 1); f >= anchor.start; --f) {
        if (rmsDb(f, pass.sampleCount) >= anchor.floorDb) return f;
    }
    if (anchor.silentThroughout) return anchor.start - 1;
    return std::nullopt;
}

bool AccelerateTdtDecoder::audioResumes(const Pass& pass, std::int64_t after, float floorDb) const {
    const float level = std::min(C::tdtLateEmissionSilentMaxPeakDb(), floorDb);
    const std::int64_t last = std::min(after + C::tdtLateEmissionOnsetLookaheadFrames(), pass.sequenceLength - 1);
    for (std::int64_t f = after; f <= last; ++f) {
        if (rmsDb(f, pass.sampleCount) >= level) return true;
    }
    return false;
}

void AccelerateTdtDecoder::recordBlankRun(Pass& pass, std::int64_t t, std::int64_t last, float minConfidence) {
    float peak = -100.0f;
    float low = FLT_MAX;
    for (std::int64_t f = t; f < last; ++f) {
        const float level = rmsDb(f, pass.sampleCount);
        peak = std::max(peak, level);
        low = std::min(low, level);
    }
    Log::asr().debug([&] {
        return fmt::format(
            "⏱️  [runTdtDecode] Blank run: frames {}-{} ({} frames), peakRmsDb={:.1f}, minBlankConf={:.3f}", t,
            last - 1, last - t, peak, minConfidence);
    });
    BlankRun run;
    run.startFrame = t + pass.globalFrameOffset;
    run.endFrame = last + pass.globalFrameOffset;
    run.peakRmsDb = peak;
    run.minBlankConf = minConfidence;
    lastBlankRuns_.push_back(std::move(run));
    pass.collectingRun = lastBlankRuns_.size() - 1;

    pass.anchor.reset();
    bool silent = peak <= C::tdtLateEmissionMinPeakDb();
    if (!silent && peak - low < C::tdtLateEmissionMinDynamicRangeDb())
        silent = peak <= C::tdtLateEmissionSilentMaxPeakDb();
    if (last - t < C::tdtLateEmissionMinRunFrames()) return;
    if (silent) {
        pass.anchor =
            Anchor{t, last, std::max(peak + C::tdtLateEmissionNoiseMarginDb(), C::tdtLateEmissionMinPeakDb()), true};
    } else if (peak - low >= C::tdtLateEmissionMinDynamicRangeDb()) {
        pass.anchor = Anchor{t, last, low + C::tdtLateEmissionNoiseMarginDb(), false};
    }
}

void AccelerateTdtDecoder::collectFollowingConfidence(Pass& pass, float confidence) {
    if (!pass.collectingRun) return;
    auto& confidences = lastBlankRuns_[*pass.collectingRun].followingTokenConfs;
    confidences.push_back(confidence);
    if (static_cast<std::int64_t>(confidences.size()) >= C::blankGapOvershootLookaheadCap()) pass.collectingRun.reset();
}

std::int64_t AccelerateTdtDecoder::lateEmissionStamp(Pass& pass, std::int64_t tokenId, std::int64_t t) {
    if (!pass.anchor) {
        pass.corrected = false;
        return t;
    }
    const Anchor anchor = *pass.anchor;
    const auto lastLoud = lateEmissionAnchor(pass, t);
    const bool resumes = audioResumes(pass, t, anchor.floorDb);
    const auto corrected = LateEmission::correctedFrame(t, anchor.start, anchor.end, lastLoud,
                                                        pass.previousEmissionFrame, pass.sequenceLength, resumes);
    if (!corrected) {
        pass.anchor.reset();
        pass.corrected = false;
        return t;
    }
    ++pass.lateEmissions;
    if (!lastBlankRuns_.empty() && lastBlankRuns_.back().startFrame == anchor.start + pass.globalFrameOffset) {
        ++lastBlankRuns_.back().lateFlushedTokens;
    }
    Log::asr().debug([&] {
        return fmt::format(
            "⏱️  [runTdtDecode] late emission: token={} f{}→f{} (run {}-{}, silence floor {:.1f}dB{})", tokenId,
            t, *corrected, anchor.start, anchor.end - 1, anchor.floorDb,
            anchor.silentThroughout ? ", silent throughout" : "");
    });
    pass.corrected = true;  // the anchor stays armed for the next tokens
    return *corrected;
}

std::int64_t AccelerateTdtDecoder::finalizationStamp(Pass& pass, std::int64_t f) {
    std::int64_t choice = f;
    if (!pass.anchor) {
        pass.corrected = false;
    } else {
        const Anchor anchor = *pass.anchor;
        const auto lastLoud = lateEmissionAnchor(pass, f);
        const bool resumes = audioResumes(pass, f, anchor.floorDb);
        const auto corrected = LateEmission::correctedFrame(f, anchor.start, anchor.end, lastLoud,
                                                            pass.previousEmissionFrame, pass.sequenceLength, resumes);
        if (corrected) {
            ++pass.lateEmissions;
            if (!lastBlankRuns_.empty() && lastBlankRuns_.back().startFrame == anchor.start + pass.globalFrameOffset) {
                ++lastBlankRuns_.back().lateFlushedTokens;
            }
            pass.corrected = true;
            choice = *corrected;
        } else if (!pass.corrected || !pass.previousEmissionFrame) {
            pass.anchor.reset();
            pass.corrected = false;
        } else {
            const auto continued = LateEmission::continuationStamp(f, anchor.start, anchor.end,
                                                                   pass.previousEmissionFrame, pass.corrected);
            pass.corrected = false;
            if (continued) {
                ++pass.lateEmissions;
                pass.corrected = true;
                choice = *continued;
            } else {
                pass.anchor.reset();
            }
        }
    }
    return pass.previousEmissionFrame ? std::max(choice, *pass.previousEmissionFrame) : choice;
}

// ---- after the pass

void AccelerateTdtDecoder::countFollowingEmissionFrames(const std::vector<StreamingToken>& result) {
    if (lastBlankRuns_.empty()) return;
    std::set<std::int64_t> frames;
    for (const auto& token : result) frames.insert(token.frameIndex);
    for (auto& run : lastBlankRuns_) {
        run.followingEmissionFrames =
            static_cast<std::int64_t>(std::distance(frames.lower_bound(run.endFrame), frames.end()));
    }
}

void AccelerateTdtDecoder::logBlankRuns() const {
    if (lastBlankRuns_.empty()) return;
    Log::asr().debug([&] {
        std::string line = "⏱️  [runTdtDecode] BLANK RUNS:";
        for (const auto& run : lastBlankRuns_) {
            std::string next;
            for (const float confidence : run.followingTokenConfs) {
                next += (next.empty() ? "" : " ") + fmt::format("{:.2f}", confidence);
            }
            line += fmt::format(" f{}-{}({}f)@{:.1f}dB/blank{:.2f}/next[{}]/after{}f", run.startFrame, run.endFrame - 1,
                                run.frameCount(), run.peakRmsDb, run.minBlankConf, next, run.followingEmissionFrames);
            if (run.lateFlushedTokens >= 1) line += fmt::format("/lateFlush{}", run.lateFlushedTokens);
            const auto arm = run.suspiciousArm();
            line += "→" + std::string(arm ? rawValue(*arm) : "none");
        }
        return line;
    });
}

void AccelerateTdtDecoder::runColdProbes(Pass& pass, std::vector<StreamingToken>& result) {
    lastBlankProbes_.clear();
    lastColdRecovered_.clear();
    if (!C::blankRunColdProbe() && !C::blankRunColdRecover()) return;
    const std::vector<BlankRun> suspicious = lastSuspiciousBlankRuns();
    if (suspicious.empty()) return;

    std::vector<BlankProbe> probes;
    for (const auto& run : suspicious) {
        resetState();
        predictionStep(blankId_);  // a cold start: no token fed
        BlankProbe probe{run, {}};
        const std::int64_t end = std::min(run.endFrame - pass.globalFrameOffset, pass.sequenceLength);
        for (std::int64_t f = run.startFrame - pass.globalFrameOffset; f < end; ++f) {
            const JointDecision decision = jointStep(f);
            const bool blank = decision.token == blankId_;
            probe.coldFrames.push_back({f, decision.token, decision.confidence, blank});
            if (!blank) feed(decision.token);
        }
        probes.push_back(std::move(probe));
    }
    lastBlankProbes_ = probes;
    resetState();
    if (!C::blankRunColdRecover()) return;

    std::vector<BlankProbeFrame> accepted;
    std::int64_t rejected = 0;
    std::int64_t voicedProbes = 0;
    for (const auto& probe : probes) {
        const std::vector<BlankProbeFrame> frames = probe.recoveredFrames();
        if (frames.empty()) continue;
        ++voicedProbes;
        auto first = frames.begin();
        auto last = frames.end();
        const float minimum = C::blankColdRecoverMinTokenConfidence();
        while (first != last && first->confidence < minimum) ++first;
        while (last != first && (last - 1)->confidence < minimum) --last;
        if (first == last) {
            ++rejected;
            continue;
        }
        double sum = 0;
        for (auto it = first; it != last; ++it) sum += it->confidence;
        if (static_cast<float>(sum / static_cast<double>(last - first)) >= C::blankColdRecoverMinMeanConfidence()) {
            accepted.insert(accepted.end(), first, last);
        } else {
            ++rejected;
        }
    }
    if (rejected > 0) {
        Log::asr().debug([&] {
            return fmt::format("⏱️  [runTdtDecode] cold-recover: rejected {} run(s) on confidence/subword gates",
                               rejected);
        });
    }
    if (accepted.empty()) return;
    for (const auto& frame : accepted) {
        lastColdRecovered_.push_back(
            {frame.tokenId, frame.frame + pass.globalFrameOffset, frame.confidence, std::nullopt});
    }
    result.insert(result.end(), lastColdRecovered_.begin(), lastColdRecovered_.end());
    std::stable_sort(result.begin(), result.end(),
                     [](const StreamingToken& a, const StreamingToken& b) { return a.frameIndex < b.frameIndex; });
    Log::asr().debug([&] {
        return fmt::format("⏱️  [runTdtDecode] cold-recover: spliced {} token(s) into {} of {} suspicious run(s)",
                           lastColdRecovered_.size(), voicedProbes, probes.size());
    });
}

}  // namespace quillmere
