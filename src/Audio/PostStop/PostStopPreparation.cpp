#include "Audio/PostStop/PostStopPreparation.hpp"

#include "Audio/EofSilenceTrim.hpp"
#include "Audio/PostStop/VoicedHoleRecoveries.hpp"
#include "Audio/Streaming/SeamRepairCoordinator.hpp"
#include "Audio/TokenFilters/PostStopFilterTunables.hpp"
#include "Audio/TokenFilters/ReferenceBleedFilter.hpp"
#include "Audio/TokenFilters/ReferenceEchoTextGate.hpp"
#include "Audio/TokenFilters/TokenDiagnostics.hpp"
#include "Audio/TokenFilters/VadTokenFilter.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace quillmere {

namespace {

std::vector<TranscriptionWord> wordsOf(const std::vector<TokenTiming>& tokens) {
    if (tokens.empty()) return {};
    return VoicedHoleServices::current().assembleWords(tokens);
}

}  // namespace

PostStopPreparation PostStopPreparation::prepare(const DualExtractStage& stage, const std::string& workerName,
                                                 const std::vector<MicDeviceSwitchEvent>& micDeviceSwitchEvents,
                                                 const DeviceSwitchSettings& deviceSwitch,
                                                 const std::stop_token& stop) {
    const auto& tunables = PostStopFilterTunables::current();
    PostStopPreparation out;
    if (tunables.liveSystemPhantomPruneVadEnabled) out.phantomPruneVadProbabilities = stage.systemVadProbabilities;

    const auto micTokens = stage.micAsrResult.tokenTimings.value_or(std::vector<TokenTiming>{});
    const auto systemTokens = stage.systemAsrResult.tokenTimings.value_or(std::vector<TokenTiming>{});
    TokenDiagnostics::logTokenSnapshot("pre-VAD", "live mic", micTokens);
    TokenDiagnostics::logTokenSnapshot("pre-VAD", "live system", systemTokens);

    std::vector<TokenTiming> micKept;
    std::vector<TimeInterval> rescueIntervals;
    if (!micTokens.empty()) {
        auto filtered = VadTokenFilter::filterTokensByVadDetailed(
            micTokens, stage.micVadProbabilities, "microphone", tunables.postMeetingVadThreshold,
            tunables.postMeetingVadHangoverChunks, &stage.micChunkRMSDb, &stage.systemChunkRMSDb,
            tunables.mutterRescueEnabled, tunables.mutterRescueMinWords, tunables.mutterRescueMinConfidence,
            tunables.mutterRefQuietSeconds, true, tunables);
        micKept = std::move(filtered.kept);
        rescueIntervals = std::move(filtered.mutterRescueIntervals);
        if (micKept.empty())
            Log::audio().debug(
                fmt::format("  - Mic ASR text discarded: VAD silent for all {} tokens", micTokens.size()));
    }
    TokenDiagnostics::logTokenSnapshot("post-VAD", "live mic", micKept);
    TokenDiagnostics::logTokenSnapshot("post-VAD", "live system", systemTokens);

    std::vector<TokenTiming> micClean = micKept;
    if (tunables.referenceBleedFilterEnabled && !micKept.empty() && !stage.systemChunkRMSDb.empty()) {
        micClean = ReferenceBleedFilter::filterTokensByReferenceBleed(
            micKept, stage.micChunkRMSDb, stage.systemChunkRMSDb, stage.micChunkPeakDb, &micTokens,
            tunables.referenceBleedSysLoudDb, tunables.referenceBleedMicCeilDb, tunables.referenceBleedGapDb, tunables);
        out.droppedBleedIntervals = MeetingIntervals::droppedTokenIntervals(micKept, micClean);
        if (micClean.empty())
            Log::audio().debug(fmt::format(
                "  - Mic ASR text discarded: reference-bleed gate flagged all {} tokens as bleed", micKept.size()));
    }

    if (ReferenceEchoTextGate::Tunables::current().gateEnabled && !micClean.empty() &&
        !stage.systemChunkRMSDb.empty() && !systemTokens.empty()) {
        auto gated = ReferenceEchoTextGate::filterTokensByReferenceEchoText(
            micClean, &micTokens, systemTokens, stage.systemChunkRMSDb, stage.micChunkPeakDb);
        out.droppedBleedIntervals.insert(out.droppedBleedIntervals.end(), gated.droppedIntervals.begin(),
                                         gated.droppedIntervals.end());
        out.droppedBleedIntervals = MeetingIntervals::coalesceIntervals(std::move(out.droppedBleedIntervals), 0.5);
        if (gated.kept.empty())
            Log::audio().debug(fmt::format("  - Mic ASR text discarded: text-echo gate flagged all {} tokens as echo",
                                           micClean.size()));
        micClean = std::move(gated.kept);
    }

    const bool trimEnabled = std::getenv("QUILLMERE_DISABLE_EOF_TRIM") == nullptr;
    std::optional<double> speechFloor;
    if (!rescueIntervals.empty()) speechFloor = rescueIntervals.back().end;
    out.micWords = EofSilenceTrim::applyToWords(wordsOf(micClean), stage.micVadProbabilities,
                                                tunables.postMeetingVadThreshold, tunables.postMeetingVadHangoverChunks,
                                                0.7F, trimEnabled, speechFloor, workerName + " Mic");

    const std::string systemTag = workerName + " Remote";
    out.systemWords = EofSilenceTrim::applyToWords(
        wordsOf(systemTokens), stage.systemVadProbabilities, tunables.postMeetingVadThreshold,
        tunables.postMeetingVadHangoverChunks, 0.7F, trimEnabled, std::nullopt, systemTag);
    const auto recovered = VoicedHoleRecoveries::voicedHoleRecoveries(out.systemWords, stage.systemDiarSource,
                                                                      sonwright::AudioSource::system, systemTag, stop);
    out.systemWords = VoicedHoleRecoveries::spliceRecoveries(out.systemWords, recovered);

    if (deviceSwitch.reliabilityEnabled)
        out.deviceSwitchIntervals = MeetingIntervals::deviceSwitchSettleIntervals(
            micDeviceSwitchEvents, deviceSwitch.preRollSecs, deviceSwitch.settleSecs);
    if (!out.deviceSwitchIntervals.empty()) {
        std::string windows;
        for (const auto& window : out.deviceSwitchIntervals)
            windows += (windows.empty() ? "" : " ") + fmt::format("[{:.1f}\u2013{:.1f}s]", window.start, window.end);
        Log::audio().debug("\U0001F39A\uFE0F [" + workerName +
                           "] mic device-switch settle window(s) \u2192 roster: " + windows);
    }
    out.padEnabled = std::getenv("QUILLMERE_DISABLE_WAV_PAD") == nullptr;
    return out;
}

}  // namespace quillmere
