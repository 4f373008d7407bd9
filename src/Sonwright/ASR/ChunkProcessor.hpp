#pragma once

#include "Sonwright/ASR/AsrModelVersion.hpp"
#include "Sonwright/ASR/TokenTuple.hpp"
#include "Sonwright/ASR/Vocabulary.hpp"
#include "Sonwright/Shared/AppLogger.hpp"
#include "Sonwright/Shared/AudioSampleSource.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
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
