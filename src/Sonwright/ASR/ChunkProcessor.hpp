#pragma once

#include "Sonwright/ASR/ASRResult.hpp"
#include "Sonwright/ASR/AsrManager.hpp"
#include "Sonwright/ASR/AsrModelVersion.hpp"
#include "Sonwright/ASR/TokenTuple.hpp"
#include "Sonwright/ASR/Vocabulary.hpp"
#include "Sonwright/Shared/AppLogger.hpp"
#include "Sonwright/Shared/AudioSampleSource.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sonwright {

// Where a chunk's own audio begins, and whether it is decoded behind a warm-up prefix whose
// tokens are dropped.
struct ChunkStartDecision {
    std::int64_t start = 0;
    bool useWarmupPrefix = false;

    bool operator==(const ChunkStartDecision&) const = default;
};

// What the opening chunks gave under one start plan of dual-decode arbitration.
struct DualDecodeTally {
    std::int64_t tokens = 0;
    float confidenceSum = 0;
};

// The arbitration's choice and the figures it was made on.
struct DualDecodeDecision {
    char plan = 'A';
    bool valid = false;  // plan A produced at least one token
    float confA = 0, confB = 0, confC = 0;
    float ratioB = 1, ratioC = 1, agreement = 1;
    // "[dual-decode probe] A=(n=..., conf=...) B=(...) C=(...) B/A=... C/A=... C-agree=... -> X"
    std::string logLine;
};

struct ChunkLayout {
    std::int64_t chunkSamples = 0;
    std::int64_t strideSamples = 0;
    std::int64_t melContextSamples = 0;
    std::int64_t warmupPrefixSamples = 0;

    bool operator==(const ChunkLayout&) const = default;
};

// Recognition of audio longer than one 15 s model window: overlapping chunks are planned,
// decoded on a pool of recognizers and merged, with repairs at the seams. All positions are
// sample indices into the recording at 16 kHz; every read goes through the sample source.
class ChunkProcessor {
public:
    ChunkProcessor(std::shared_ptr<const AudioSampleSource> sampleSource, std::int64_t totalSamples,
                   double overlapSeconds, std::int64_t melContextSamples, std::int64_t noMelWarmupPrefixFrames);

    const std::shared_ptr<const AudioSampleSource>& sampleSource() const { return sampleSource_; }
    std::int64_t totalSamples() const { return totalSamples_; }
    const AppLogger& logger() const { return logger_; }
    double overlapSeconds() const { return overlapSeconds_; }
    std::int64_t melContextSamples() const { return melContextSamples_; }
    std::int64_t noMelWarmupPrefixFrames() const { return noMelWarmupPrefixFrames_; }

    // ---- decoding
    // The whole recording to one result: chunks decoded in parallel, one per worker of a pool
    // that shares the manager's models, merged and repaired at the seams. With dual-decode
    // arbitration on a v3 set without mel context, the three-plan path runs instead. A failed
    // chunk or a stop request cancels the other chunks and ends with that error.
    ASRResult process(const std::shared_ptr<AsrManager>& manager, std::chrono::steady_clock::time_point startTime,
                      const TranscriptionProgressHandler& progressHandler, std::optional<Language> language,
                      const std::stop_token& stop = {}) const;

    // Decodes the first chunks under three start plans, keeps the plan that did best, and
    // decodes the rest with it, one chunk after another on the first worker.
    ASRResult processWithDualDecodeArbitration(
        const std::shared_ptr<AsrManager>& manager, const std::vector<std::shared_ptr<AsrManager>>& workers,
        std::int64_t decoderLayers, std::int64_t maxModelSamples, std::optional<AsrModelVersion> modelVersion,
        std::chrono::steady_clock::time_point startTime, const TranscriptionProgressHandler& progressHandler,
        std::optional<Language> language, const std::stop_token& stop = {}) const;

    // Plan C when it gave clearly more tokens that agree with A at a similar confidence; A when
    // B lost too many; B when it lost a few but is more confident; otherwise A.
    static DualDecodeDecision decideDualDecodePlan(const DualDecodeTally& a, const DualDecodeTally& b,
                                                   const DualDecodeTally& c, std::int64_t agreedTokens);

    // One chunk of the arbitration path: the window for the start and warm-up (a last chunk
    // whose speech ends early takes more audio from the left), read, padded and decoded with a
    // fresh decoder state; tokens of the warm-up are dropped.
    TokenList decodeOneChunk(std::int64_t chunkIndex, std::int64_t chunkStart, std::int64_t chunkSamples,
                             std::int64_t warmupSamples, std::int64_t speechEndSamples, AsrManager& manager,
                             std::int64_t decoderLayers, std::int64_t maxModelSamples, std::optional<Language> language,
                             const std::stop_token& stop = {}) const;

    // ---- seam gap repair
    // The block RMS above which audio counts as speech in this recording.
    float adaptiveSpeechRmsThreshold() const;
    // Seconds of 80 ms blocks in [from, to) whose RMS exceeds the threshold.
    double speechLikeSeconds(std::int64_t from, std::int64_t to, float threshold) const;
    // Re-decodes windows over long silent-looking gaps between tokens whose audio is speech,
    // and splices the recovered tokens in (at most 32 gaps, three passes).
    TokenList repairSeamGaps(const TokenList& tokens, AsrManager& manager, std::int64_t decoderLayers,
                             std::int64_t maxModelSamples, double minGapSeconds, float speechRmsThreshold,
                             const std::optional<std::set<std::int64_t>>& spliceSafeTokenIds,
                             const Vocabulary& vocabulary, std::optional<Language> language,
                             const std::stop_token& stop = {}) const;

    // Threads each chunk's front end and encoder may use when `windowsAtOnce` chunks decode side
    // by side on `cores` hardware threads: an equal share, at least one (never more than the
    // models were loaded with). One window alone keeps the models' own budget, as a live window
    // does.
    static int windowThreads(std::int64_t windowsAtOnce, int cores);

    // The token tuples of a decoded chunk; none when it decoded nothing. ASRError.processingFailed
    // when ids, frames and confidences disagree in length (durations of another length count as 0).
    static TokenList chunkTokens(const TdtHypothesis& hypothesis, std::int64_t encoderSequenceLength);

    // ---- planning
    ChunkLayout chunkLayout(bool melChunkContext, std::optional<AsrModelVersion> modelVersion) const;
    std::int64_t strideSamples(std::int64_t chunkSamples) const;
    std::vector<ChunkStartDecision> regularChunkStarts(std::int64_t strideSamples) const;
    // Starts moved into nearby silence, so chunks rarely begin inside a word.
    std::vector<ChunkStartDecision> silenceAlignedChunkStarts(std::int64_t chunkSamples, std::int64_t strideSamples,
                                                              bool canUseWarmupPrefix) const;
    // Whether speech begins within 200 ms of the position (or the recording ends there).
    bool shouldUseWarmupPrefix(std::int64_t position) const;
    // Mean square of [centre − half, centre + half), clamped to the recording; 0 when empty.
    float boundaryEnergyScore(std::int64_t centeredAt, std::int64_t halfWindowSamples) const;
    // The end of the last 80 ms block with speech; the whole length when none has any.
    std::int64_t speechEndSamples() const;

    // ---- merging
    static std::optional<std::set<std::int64_t>> spliceSafeTokenIds(const Vocabulary& vocabulary);
    static bool isSpliceSafePiece(const std::string& piece);
    // Non-empty and made only of punctuation (P*) and symbols (S*).
    static bool isPunctuationOrSymbols(std::string_view text);
    static std::optional<std::map<std::int64_t, std::int64_t>> caseVariantCanonicalIds(const Vocabulary& vocabulary);
    static TokenList enforceMonotonicTimestamps(TokenList tokens);

    TokenList mergeChunks(const TokenList& left, const TokenList& right,
                          const std::optional<std::set<std::int64_t>>& spliceSafeTokenIds,
                          const std::optional<std::map<std::int64_t, std::int64_t>>& caseVariantIds) const;
    TokenList mergeByMidpoint(const TokenList& left, const TokenList& right, double leftEndTime, double rightStartTime,
                              double frameDuration,
                              const std::optional<std::set<std::int64_t>>& spliceSafeTokenIds) const;
    static std::optional<std::size_t> wordInitialIndex(const TokenList& tokens, std::size_t endingAt,
                                                       const std::optional<std::set<std::int64_t>>& safeIds);
    static bool popSeamWord(TokenList& output, const std::optional<std::set<std::int64_t>>& safeIds);

    // Drops one copy of a word repeated in two letter cases within the overlap (the copy
    // without the capital is kept).
    TokenList collapseSeamWordDuplicates(const TokenList& tokens, const Vocabulary& vocabulary) const;

private:
    struct IndexedToken;
    std::optional<std::vector<std::shared_ptr<AsrManager>>> makeWorkerPool(const std::shared_ptr<AsrManager>& manager,
                                                                           std::int64_t count) const;
    // Text, timings and confidence of the final token list, on the manager.
    ASRResult assembleResult(AsrManager& manager, const TokenList& tokens,
                             std::chrono::steady_clock::time_point startTime) const;
    TokenList mergeUsingMatches(const std::vector<std::pair<std::size_t, std::size_t>>& matches,
                                const std::vector<IndexedToken>& overlapLeft,
                                const std::vector<IndexedToken>& overlapRight, const TokenList& left,
                                const TokenList& right,
                                const std::optional<std::set<std::int64_t>>& spliceSafeTokenIds) const;

    // Samples [offset, offset + count) clamped to the recording, in a zero-filled buffer.
    std::vector<float> read(std::int64_t offset, std::int64_t count) const;
    float meanSquare(std::int64_t start, std::int64_t end) const;

    std::shared_ptr<const AudioSampleSource> sampleSource_;
    std::int64_t totalSamples_;
    AppLogger logger_;
    double overlapSeconds_;
    std::int64_t melContextSamples_;
    std::int64_t noMelWarmupPrefixFrames_;
};

}  // namespace sonwright
