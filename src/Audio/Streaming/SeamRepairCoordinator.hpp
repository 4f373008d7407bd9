#pragma once

#include "Audio/AmbiguityGap.hpp"
#include "Audio/ChannelAudioSource.hpp"
#include "Audio/Streaming/RedecodeProbe.hpp"
#include "Audio/Streaming/TimestampMerger.hpp"
#include "Audio/TokenTiming.hpp"
#include "Models/TranscriptionWord.hpp"
#include "Sonwright/Shared/AudioSampleSource.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

namespace quillmere {

class SeamLedger;

// The re-decoder seam: a fresh streaming worker that decodes fed audio on its own. The streaming
// worker implements it; tests hand in fakes.
class RedecodeWorker {
public:
    virtual ~RedecodeWorker() = default;
    // 16 kHz samples; throws what an earlier decode latched.
    virtual void feedAudio(const std::vector<float>& samples) = 0;
    // Finalizes without trimming trailing silence; the final tokens split into utterances, frames
    // counted from the first fed sample. Throws when finalizing fails.
    virtual std::vector<std::vector<StreamingToken>> finalizeAsUtterances() = 0;
};

// What voiced-hole repair needs of the areas around it: fresh workers and the shared vocabulary
// (the models manager) and word assembly and its glue rule (media import). Installed once at launch
// by whoever builds them; until then each is a stand-in that logs "<name>: not built yet" once and
// gives nothing (a worker cannot be made, no vocabulary, no words, no glued word start).
struct VoicedHoleServices {
    // Throws when the models cannot provide a worker.
    std::function<std::unique_ptr<RedecodeWorker>(sonwright::AudioSource source)> createStreamingAsrWorker;
    // The shared recognition vocabulary; nothing when the models cannot be loaded.
    std::function<std::optional<MergeVocabulary>()> sharedVocabulary;
    std::function<std::vector<TranscriptionWord>(const std::vector<TokenTiming>& timings)> assembleWords;
    // Media import's word rule for a continuation piece without a word mark: whether it begins a
    // new word after the word assembled so far (a sentence mark glued to the next word). The word
    // walks of the token filters ask it too.
    std::function<bool(const std::string& currentWord, const std::string& incoming)> gluedTokenStartsNewWord;

    static const VoicedHoleServices& current();
    static void install(VoicedHoleServices services);
    static VoicedHoleServices standIns();
};

// Repairs where a streaming worker's decoded windows meet (cut-off words, disputed figures, loud
// stretches without words) from one probe decode, and voiced holes: stretches that carry voice but
// no words, decoded again in isolation (and once more from slowed-down audio when they yield too
// little), keeping what lands in the gaps of the committed words. Pure static operations, except
// the re-decoders, which run fresh workers.
struct SeamRepairCoordinator {
    SeamRepairCoordinator() = delete;

    // MARK: Seam repair values
    // A closed range of encoder frames (lower...upper).
    struct FrameRange {
        std::int64_t lower = 0;
        std::int64_t upper = 0;
        bool operator==(const FrameRange&) const = default;
    };

    // One damaged span of a merge.
    struct Target {
        // The merge kept a cut-off word: the alnum form of the kept pieces and the kept non-blank tokens.
        struct Stump {
            std::string keptAlnum;
            TokenList keptTokens;
            bool operator==(const Stump&) const = default;
        };
        // The two readings of one figure, their values formatted with "%.6g".
        struct ValueDispute {
            TokenList kept;
            TokenList alt;
            std::string keptValue;
            std::string altValue;
            bool operator==(const ValueDispute&) const = default;
        };
        // Loud audio between two kept tokens.
        struct EnergyGap {
            bool operator==(const EnergyGap&) const = default;
        };
        using Kind = std::variant<Stump, ValueDispute, EnergyGap>;

        FrameRange frameRange;
        Kind kind;
        bool operator==(const Target&) const = default;
    };

    // What a probe proves for one target.
    struct Harvest {
        struct Insert {
            TokenList tokens;
            bool operator==(const Insert&) const = default;
        };
        // Takes `remove` out (matched on id and frame) and lands `tokens` in their place.
        struct Replace {
            TokenList remove;
            TokenList tokens;
            bool operator==(const Replace&) const = default;
        };
        // No change to the stream: a new ambiguity gap whose alternative is the probe's reading.
        struct Marker {
            std::int64_t frameStart = 0;
            std::int64_t frameEnd = 0;
            TokenList altTokens;
            bool operator==(const Marker&) const = default;
        };

        std::variant<Insert, Replace, Marker> value;
        bool operator==(const Harvest&) const = default;

        static Harvest insert(TokenList tokens) { return {Insert{std::move(tokens)}}; }
        static Harvest replace(TokenList remove, TokenList tokens) {
            return {Replace{std::move(remove), std::move(tokens)}};
        }
        static Harvest marker(std::int64_t frameStart, std::int64_t frameEnd, TokenList altTokens) {
            return {Marker{frameStart, frameEnd, std::move(altTokens)}};
        }
    };

    // A gap the probe overturned: its readings change places.
    struct ArbitratedSwap {
        AmbiguityGap originalGap;
        Harvest harvest;  // always a replace
        AmbiguityGap newGap;
        bool operator==(const ArbitratedSwap&) const = default;
    };

    // A word of a token list as its alnum form and the frames of its non-blank tokens.
    struct AlnumWordSpan {
        std::string alnum;
        FrameRange frameRange;
        bool operator==(const AlnumWordSpan&) const = default;
    };

    // Loudness in dB of a closed frame range of the worker's buffered audio; nothing when the
    // buffer no longer (or not yet) holds it.
    using Loudness = std::function<std::optional<double>(FrameRange frames)>;

    // MARK: Seam repair targets
    // The damaged spans of one merge: energy gaps, then stumps, then value disputes.
    static std::vector<Target> findTargets(const TokenList& merged, const std::vector<AmbiguityGap>& newGaps,
                                           FrameRange seamFrames, const MergeVocabulary& vocabulary,
                                           std::int64_t blankId, std::int64_t minGapFrames,
                                           std::int64_t candidatePadFrames, bool valueDisputes, const Loudness& rmsDb);
    static std::vector<AlnumWordSpan> alnumWordSpans(const TokenList& tokens, const MergeVocabulary& vocabulary,
                                                     std::int64_t blankId);
    // The highest frame of the non-blank tokens; the smallest integer when there is none.
    static std::int64_t probeRightEdge(const TokenList& tokens, std::int64_t blankId);
    // The tokens, each moved to `anchorFrame` without a decoder frame.
    static TokenList restamped(std::span<const StreamingToken> tokens, std::int64_t anchorFrame);

    // MARK: Harvesting a probe
    static std::optional<Harvest> harvest(const TokenList& probe, const Target& target, const TokenList& merged,
                                          const MergeVocabulary& vocabulary, std::int64_t blankId, std::int64_t margin,
                                          bool homophoneGuard);
    // The ambiguity gaps of the markers, in order.
    static std::vector<AmbiguityGap> markerGaps(const std::vector<Harvest>& harvests);
    // The first neighbour, within the margin, whose alnum form only sounds like the word's.
    static std::optional<AlnumWordSpan> homophoneNeighbor(std::string_view alnum, FrameRange frames,
                                                          const std::vector<AlnumWordSpan>& neighbours,
                                                          std::int64_t margin);
    static bool isNearHomophone(std::string_view a, std::string_view b, std::int64_t maxEditDistance);

    // MARK: Applying harvests and arbitration
    static TokenList apply(const std::vector<Harvest>& harvests, const TokenList& stream,
                           const MergeVocabulary& vocabulary, std::int64_t blankId);
    // The stream without duplicate or weaker marks standing next to each other; `harvested` tells
    // the marks just landed from the old ones.
    static TokenList collapseAdjacentPunct(const TokenList& stream, const MergeVocabulary& vocabulary,
                                           std::int64_t blankId, const std::unordered_set<TokenIdentity>& harvested);
    static std::vector<ArbitratedSwap> arbitrate(const TokenList& probe, const std::vector<AmbiguityGap>& gaps,
                                                 const TokenList& merged, FrameRange seamFrames,
                                                 const MergeVocabulary& vocabulary, std::int64_t blankId,
                                                 std::int64_t margin, bool homophoneGuard);

    // MARK: Voiced-hole values
    struct RepairTarget {
        double holeStart = 0;
        double holeEnd = 0;
        double voicedSeconds = 0;
        double windowStart = 0;
        double windowEnd = 0;
        bool operator==(const RepairTarget&) const = default;
    };
    enum class ResidencyRefusal { volatileTail, windowBeforeSlice, windowAfterSlice, alreadyAttempted };
    static const char* rawValue(ResidencyRefusal refusal);
    static std::optional<ResidencyRefusal> residencyRefusal(std::string_view rawValue);

    using VoicedMeasure = std::function<double(double from, double to)>;
    using TokenRedecoder = std::function<std::optional<TokenList>(double start, double end)>;
    using WordRedecoder = std::function<std::optional<std::vector<RedecodeProbe::Word>>(double start, double end)>;
    using Bounds = std::pair<double, double>;

    // MARK: Voiced-hole targets
    static std::vector<RepairTarget> voicedHoleTargets(const std::vector<TranscriptionWord>& words,
                                                       double audioDuration, const VoicedMeasure& voicedSeconds,
                                                       double minHole, double minVoiced, double windowSeconds,
                                                       double budgetFraction, double alignSearchSeconds,
                                                       std::optional<Bounds> sliceRange);
    static double voicedSeconds(const ChannelAudioSource& source, double from, double to, double sampleRate,
                                std::int64_t frameSamples, float floorDb);

    // MARK: Admission
    // The secondary words admitted into the holes of the primary words, ascending by start.
    static std::vector<TranscriptionWord> dualGridAdditions(const std::vector<TranscriptionWord>& primary,
                                                            const std::vector<TranscriptionWord>& secondary,
                                                            double minHole, double edgeMargin, float minConfidence,
                                                            std::optional<Bounds> bounds);
    static std::int64_t admittedCount(const RepairTarget& target, const std::vector<TranscriptionWord>& words);
    static std::vector<RepairTarget> underYieldingTargets(const std::vector<RepairTarget>& targets,
                                                          const std::vector<TranscriptionWord>& primary,
                                                          const std::vector<TranscriptionWord>& secondary,
                                                          double minWordsPerVoicedSecond);
    static std::int64_t admittedTokenCount(const std::vector<TranscriptionWord>& primary, const TokenList& secondary,
                                           const RepairTarget& target, const MergeVocabulary& vocabulary);

    // MARK: Stretched retries
    static std::optional<double> stretchTempo(double holeWidth, std::vector<double> ladder);
    static std::optional<Bounds> stretchedRetryWindow(const RepairTarget& target, double audioDuration, double tempo);
    // The tokens of a slowed-down decode of [start, end), frames counted from the first sample.
    static std::optional<TokenList> stretchedTokenDecode(const ChannelAudioSource& samples,
                                                         sonwright::AudioSource source, double start, double end,
                                                         double tempo);
    static WordRedecoder makeStretchedRedecoder(std::shared_ptr<const ChannelAudioSource> samples,
                                                sonwright::AudioSource source, MergeVocabulary vocabulary,
                                                double tempo);

    // MARK: Isolated re-decoders
    static TokenRedecoder makeIsolatedTokenRedecoder(std::shared_ptr<const ChannelAudioSource> samples,
                                                     sonwright::AudioSource source);
    static WordRedecoder makeIsolatedRedecoder(std::shared_ptr<const ChannelAudioSource> samples,
                                               sonwright::AudioSource source, MergeVocabulary vocabulary);
    // How much left context to put before a re-decode so that it begins on the quietest frame
    // within `searchSamples` of `nominal`; nothing when `nominal` should stay. `history` ends
    // where the decode starts.
    static std::optional<std::int64_t> quietestContextLength(std::span<const float> history, std::int64_t nominal,
                                                             std::int64_t searchSamples, std::int64_t frameSamples);

    // MARK: Recoveries
    struct TokenRecoveries {
        TokenList tokens;
        std::vector<RepairTarget> attempted;
    };
    static TokenRecoveries voicedHoleTokenRecoveries(const TokenList& committed,
                                                     std::shared_ptr<const ChannelAudioSource> samples,
                                                     double sourceBaseSeconds, sonwright::AudioSource source,
                                                     const MergeVocabulary& vocabulary, double settledEnd,
                                                     const std::function<bool(const RepairTarget&)>& skip,
                                                     const std::string& logTag, SeamLedger* ledger,
                                                     std::stop_token stop = {});
    // The words of a finished recording's channel recovered from its voiced holes, ordered by start.
    static std::vector<TranscriptionWord> voicedHoleRecoveries(const std::vector<TranscriptionWord>& words,
                                                               std::shared_ptr<const ChannelAudioSource> samples,
                                                               sonwright::AudioSource source, const std::string& logTag,
                                                               std::stop_token stop = {});

    // MARK: Helpers of neighbouring areas, as the recoveries use them
    // Seconds to a sample range at 16 kHz, at most 240,000 samples around the middle. The meeting
    // worker's own clamp is this one.
    static std::optional<std::pair<std::int64_t, std::int64_t>> clampedSampleRange(double from, double to,
                                                                                   std::int64_t sampleCount);
    // Non-blank tokens with their pieces and times (0.08 s frames; at most 0.4 s each).
    static std::vector<TokenTiming> convertToTokenTimings(const TokenList& tokens, const MergeVocabulary& vocabulary);
    static std::vector<TranscriptionWord> wordsOf(const TokenList& tokens, const MergeVocabulary& vocabulary);

private:
    // A gap of a primary word stream; an open edge is the end of the bounds, not a word, and takes
    // no edge margin.
    struct GridHole {
        double lo = 0;
        double hi = 0;
        bool openLo = false;
        bool openHi = false;
    };
    static std::vector<TranscriptionWord> admit(const std::vector<TranscriptionWord>& secondary,
                                                const std::vector<GridHole>& holes, double edgeMargin,
                                                float minConfidence);
    static std::optional<Target> valueDisputeTarget(const AmbiguityGap& gap, const TokenList& keptTokens,
                                                    const std::vector<std::string>& keptPieces, const TokenList& merged,
                                                    const MergeVocabulary& vocabulary, std::int64_t blankId);
    static std::optional<Harvest> harvestStump(const TokenList& probe, const Target& target, const Target::Stump& stump,
                                               const TokenList& merged, const MergeVocabulary& vocabulary,
                                               std::int64_t blankId, std::int64_t margin);
    static std::optional<Harvest> harvestValueDispute(const TokenList& probe, const Target& target,
                                                      const Target::ValueDispute& dispute,
                                                      const MergeVocabulary& vocabulary, std::int64_t blankId,
                                                      std::int64_t margin);
    static std::optional<Harvest> harvestEnergyGap(const TokenList& probe, const Target& target,
                                                   const TokenList& merged, const MergeVocabulary& vocabulary,
                                                   std::int64_t blankId, std::int64_t margin, bool homophoneGuard);
};

}  // namespace quillmere
