// The configuration fingerprint of the recognition caches: every setting that shapes decoding, in
// one text. Pieces that depend on a switch are left out entirely while it is off.

#include "Audio/Streaming/ASRUpstreamCache.hpp"

#include "Audio/Streaming/Accelerate/DecoderCurrencyGapStrip.hpp"
#include "Audio/Streaming/CacheBuildIdentity.hpp"
#include "Audio/StreamingAsrConstants.hpp"

namespace quillmere {

namespace {

using C = StreamingAsrConstants;

std::string text(bool value) { return value ? "true" : "false"; }
std::string text(std::int64_t value) { return std::to_string(value); }
std::string text(float value) { return ASRUpstreamCache::numberText(value); }
std::string text(double value) { return ASRUpstreamCache::numberText(value); }

std::string text(const std::vector<double>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + text(values[i]);
    return out + "]";
}

}  // namespace

std::string ASRUpstreamCache::configFingerprint(const std::optional<std::string>& seamProbeOverride) {
    const std::string probe =
        seamProbeOverride ? *seamProbeOverride
                          : "floor" + text(std::int64_t{32}) + "rate" + text(3.0) + "ceil" + text(std::int64_t{300});
    std::string f = "schema=" + text(std::int64_t{schemaVersion});
    f += "|model=" + asrModelID();
    f += "|fixedWindow=" + text(C::fixedWindowCommit());
    f += "|trigger=" + text(std::int64_t{C::fixedWindowCommit() ? 239360 : 236160});
    f += "|window=" + text(std::int64_t{239360});
    f += "|stride=" + text(C::strideSamples());
    f += "|blank=" + text(std::int64_t{8192});
    f += "|boundary=" + text(std::int64_t{20});
    f += "|firstStable=" + text(std::int64_t{167});
    f += "|stable=" + text(C::stableFrames());
    f += "|overlap=" + text(C::overlapFrames());
    f += "|wordMargin=" + text(std::int64_t{10});
    f += "|nonFirstStable=" + text(C::nonFirstWindowStableStartFrames());
    f += "|tailDeprecate=" + text(C::tailDeprecationEnabled()) + "," + text(C::tailDeprecationFrames());
    f +=
        "|merge=contentWord+anchoredJoin+contiguousCut+exclusiveFrameWordAtomic+keepBoth+rescues+edgeGuard+seamPairPad";
    for (int version = 5; version <= 9; ++version) f += ",v" + std::to_string(version);
    f += ",v10";
    if (C::mergeLandingDropsQuestionBang()) f += "|landingQBang=1";
    if (C::blankGapFill()) {
        f += "|blankGapFill=" + text(std::int64_t{4}) + "," + text(C::blankGapMaxBlankConf()) + "," +
             text(C::blankGapMinRmsDb());
        if (C::blankGapGuards()) f += "|blankGapGuards=" + text(std::int64_t{12});
        if (C::blankGapOvershootArm()) {
            f += "|blankGapArm2=" + text(std::int64_t{2}) + "," + text(std::int64_t{3}) + "," +
                 text(C::blankGapMaxNextTokenConf()) + "," + text(C::blankGapOvershootLookahead());
        }
        if (C::blankGapPreviewHistory()) f += "|blankGapPreviewHistory=" + text(std::int64_t{4});
    }
    if (C::blankRunColdRecover()) {
        f += "|blankColdRecover=" + text(C::blankColdRecoverMinTokenConfidence()) + "," +
             text(C::blankColdRecoverMinMeanConfidence());
    }
    if (C::voicedHoleRepairEnabled() && C::liveVoicedHoleRepair()) {
        f += "|liveHoleRepair=" + text(C::liveVoicedHoleLagSeconds()) + "," + text(C::liveVoicedHoleSliceSeconds()) +
             "," + text(C::repairMinVoicedSeconds()) + "," + text(C::repairMinWordConfidence()) + "," +
             text(C::repairBudgetFraction()) + "," + text(C::repairWindowAlignSearchSeconds());
    }
    f += "|repairAdmit=" + text(C::repairMinWordConfidence());
    if (C::voicedHoleFloorDb() != -45.0f) f += "|holeFloorDb=" + text(C::voicedHoleFloorDb());
    if (C::voicedHoleRepairEnabled() && C::repairStretchRetry()) {
        f += "|stretchRetry=" + text(C::repairStretchTempoLadder()) + "," +
             text(C::repairStretchMinWordsPerVoicedSecond());
    }
    if (C::primaryWindowAlignSearchSamples() >= 1) {
        f += "|primaryAlign=" + text(C::primaryWindowAlignSearchSeconds()) + "," +
             text(std::int64_t{(C::overlapFrames() / 2) * 1280});
    }
    if (C::mergeEdgeTruncationGuard()) {
        f +=
            "|edgeTrunc=" + text(0.75) + "," + text(0.2) + "," + text(std::int64_t{2}) + ",run" + text(std::int64_t{3});
    }
    if (C::tdtHonorZeroDuration()) f += "|tdtDur0=honor";
    if (C::mergeLowercaseLandingPunctDrop()) {
        f += "|lowercaseLandingPunct=" + text(C::mergeLowercaseLandingMaxGapFrames());
    }
    if (C::recoveryNeverSkipVadGate()) f += "|recoveryNeverSkip=1";
    if (C::seamRepair()) {
        f += "|seamRepair=" + text(C::seamRepairMinGapFrames()) + "," + text(C::seamRepairRightPadFrames()) + "," +
             probe + "," + text(C::seamRepairMinRmsDb()) + "," + text(C::seamRepairCandidatePadFrames()) + "," +
             (C::seamHomophoneGuard() ? "homophoneGuard=1" : "homophoneGuard=0");
    }
    if (C::seamRepairArbitrate()) f += "|seamArb=1";
    if (C::seamRepair() && C::seamRepairAlignmentRetry()) {
        f += "|seamAlignRetry=" + text(C::seamRepairRetrySearchSeconds());
    }
    f += "|seamPunct=guarded,rev=2";
    f += "|fillerDrop=1";
    if (C::vadSpanGate()) f += "|vadSpanGate=1";
    if (C::vadRmsOverride()) {
        f += "|vadRmsOverride=" + text(C::vadRmsOverrideFloorDb()) +
             ",rel=" + text(C::vadRmsOverrideRelativeMarginDb()) +
             ",relMinChunks=" + text(C::vadRmsOverrideRelativeMinSpeechChunks()) +
             ",noiseMargin=" + text(C::vadRmsOverrideNoiseMarginDb()) +
             ",noiseMinChunks=" + text(C::vadRmsOverrideRelativeMinNoiseChunks());
    }
    if (C::finalizeWarmupEmit()) f += "|warmupEmit=" + text(std::int64_t{12});
    if (C::finalizeFailureRetry()) f += "|finalizeRetry=1";
    if (C::tdtLateEmissionBackoff()) {
        f += "|lateEmit=" + text(C::tdtLateEmissionMinRunFrames()) + "," + text(C::tdtLateEmissionMinSilenceFrames()) +
             "," + text(C::tdtLateEmissionMinShiftFrames()) + "," + text(C::tdtLateEmissionMinPeakDb()) + "," +
             text(C::tdtLateEmissionNoiseMarginDb()) + "," + text(C::tdtLateEmissionMinDynamicRangeDb()) + "," +
             text(C::tdtLateEmissionEdgeFrames()) + "," + text(C::tdtLateEmissionSilentMaxPeakDb()) + "," +
             text(C::tdtLateEmissionOnsetLookaheadFrames());
    }
    if (DecoderCurrencyGapStrip::isEnabled()) {
        f += "|curGap=v" + text(std::int64_t{2}) + "," + text(DecoderCurrencyGapStrip::maxGapFrames()) + "," +
             text(std::int64_t{2});
    }
    f += "|blankGapArm3=" + text(C::blankGapLongArm()) + "," + text(C::blankGapLongMinFrames()) + "," +
         text(C::blankGapLongMinRmsDb()) + "," + text(C::blankGapLongMaxBlankConf()) + "," +
         text(C::blankGapLongMinSuccessors()) + "," + text(C::blankGapLongMinFillDensity()) + "," +
         text(C::blankGapLongMinVoicedFrames());
    f += "|blankGapCoverage=" + text(C::blankGapPreviewCoverageEviction()) + "," +
         text(C::blankGapPreviewCoverageBinFrames());
    f += "|blankGapCorroborate=" + text(C::blankGapCorroboration());
    f += "|seamNW=" + text(C::seamNWGapPenalty()) + "," + text(C::seamNWPhoneticWeight()) + "," +
         text(C::seamNWMatchCeiling()) + "," + std::string(C::seamNWDelivery());
    f += "|seamValueDispute=" + text(C::seamValueDispute());
    f += "|endpoint=" + text(C::endpointCommit()) + "," + text(C::endpointWordDedup());
    f += "|decodeFailureVadArm=" + text(C::decodeFailureVadArm());
    f += "|liveHoleReach=" + text(C::liveVoicedHoleFrontierGuardSeconds()) + "," + text(C::liveVoicedHolePollSeconds());
    f += CacheBuildIdentity::fragment();
    return f;
}

}  // namespace quillmere
