#include "Audio/PostStop/StageAsrResult.hpp"

#include "Audio/TokenFilters/RecoverySplice.hpp"
#include "Core/Clock.hpp"
#include "Transcription/RetryOnce.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <chrono>

namespace quillmere {

namespace {

const char* sourceName(sonwright::AudioSource source) {
    return source == sonwright::AudioSource::microphone ? "microphone" : "system";
}

std::size_t tokenCount(const sonwright::ASRResult& result) {
    return result.tokenTimings ? result.tokenTimings->size() : 0;
}

}  // namespace

const sonwright::ASRConfig& StageAsrResult::recoveryAsrConfig() {
    static const sonwright::ASRConfig config(sonwright::ASRConfig::Fields{
        .sampleRate = 16000,
        .tdtConfig = sonwright::TdtConfig::defaultConfig(),
        .encoderHiddenSize = 1024,
        .parallelChunkConcurrency = 1,
        .streamingEnabled = true,
        .streamingThreshold = 480000,
        .melChunkContextOverride = std::nullopt,
        .dualDecodeArbitration = false,
        .seamGapRepair = true,
        .seamGapRepairMinGapSeconds = 1.5,
    });
    return config;
}

sonwright::ASRResult StageAsrResult::emptyResult() { return sonwright::ASRResult{}; }

sonwright::ASRResult StageAsrResult::asrResultOrRunBatch(const std::optional<std::vector<TokenTiming>>& precomputed,
                                                         bool needsRecoveryMerge, double duration, bool hasSpeech,
                                                         const std::filesystem::path& wavURL,
                                                         const sonwright::AsrModels& asrModels,
                                                         sonwright::AudioSource source, const std::string& workerName,
                                                         const PostStopServices& services,
                                                         const std::stop_token& stop) {
    const bool hasStreaming = precomputed && !precomputed->empty();
    if (hasStreaming && !needsRecoveryMerge) {
        Log::audio().debug([&] {
            return fmt::format("\u23F1\uFE0F  [{}] runASR({}): SKIPPED \u2014 using {} precomputed streaming tokens",
                               workerName, sourceName(source), precomputed->size());
        });
        return RecoverySplice::assembleResult(*precomputed, duration, 0);
    }
    if (!hasSpeech) return emptyResult();

    const auto& config = recoveryAsrConfig();
    const std::int64_t decoderLayers = asrModels.version == sonwright::AsrModelVersion::tdtCtc110m ? 1 : 2;
    const auto t0 = std::chrono::steady_clock::now();
    const auto clock = Clock::steady();
    auto batch = retryOnce(workerName + " batch ASR", 0.15, Log::audio(), *clock, stop,
                           [&] { return services.transcribeFile(asrModels, config, decoderLayers, wavURL, stop); });
    Log::audio().debug([&] {
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        const std::string melContext = config.melChunkContextOverride()
                                           ? (*config.melChunkContextOverride() ? "true" : "false")
                                           : "v3-default(no-mel)";
        return fmt::format("\u23F1\uFE0F  [{}] runASR({}): {:.0f}ms, {} tokens (workers={} seamGapRepair={} "
                           "melContext={})",
                           workerName, sourceName(source), ms, tokenCount(batch), config.parallelChunkConcurrency(),
                           config.seamGapRepair() ? "true" : "false", melContext);
    });
    if (!needsRecoveryMerge || !hasStreaming) return batch;

    const std::vector<TokenTiming> recovered = batch.tokenTimings.value_or(std::vector<TokenTiming>{});
    const auto r = RecoverySplice::recoverySplice(*precomputed, recovered, duration);
    switch (r.outcome) {
    case RecoverySpliceOutcome::emptyReDecode:
        Log::audio().debug(fmt::format("\U0001FA79 [{}] recovery({}): re-decode empty, keeping {} streaming tokens",
                                       workerName, sourceName(source), precomputed->size()));
        return RecoverySplice::assembleResult(r.tokens, duration, batch.processingTime);
    case RecoverySpliceOutcome::reDecodeMajority:
        Log::audio().debug(
            fmt::format("\U0001FA79 [{}] recovery({}): re-decode supplies the majority ({} spliced vs {} "
                        "streaming) \u2014 the channel FAILED rather than holed, keeping the re-decode "
                        "whole",
                        workerName, sourceName(source), r.splicedCount, precomputed->size()));
        return batch;
    case RecoverySpliceOutcome::spliced:
        break;
    }
    Log::audio().debug(fmt::format("\U0001FA79 [{}] recovery({}): kept {} streaming + spliced {} of {} re-decoded "
                                   "token(s) into {} admitted word(s) \u2192 {}",
                                   workerName, sourceName(source), precomputed->size(), r.splicedCount,
                                   recovered.size(), r.admittedWordCount, r.tokens.size()));
    return RecoverySplice::assembleResult(r.tokens, duration, batch.processingTime);
}

}  // namespace quillmere
