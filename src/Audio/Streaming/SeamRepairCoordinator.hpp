#pragma once

#include "Audio/ChannelAudioSource.hpp"
#include "Audio/Streaming/RedecodeProbe.hpp"
#include "Audio/Streaming/TimestampMerger.hpp"
#include "Models/TranscriptionWord.hpp"
#include "Sonwright/Shared/AudioSampleSource.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace quillmere {

class SeamLedger;

// A token with its time, as words are assembled from.
struct TokenTiming {
    std::string token;
    std::int64_t tokenId = 0;
    double startTime = 0;
    double endTime = 0;
    float confidence = 0;
};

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
// (the models manager), word assembly (media import) and time stretching. Installed once at launch
// by whoever builds them; until then each is a stand-in that logs "<name>: not built yet" once and
// gives nothing (a worker cannot be made, no vocabulary, no words, no stretch).
struct VoicedHoleServices {
    struct Stretched {
        std::vector<float> samples;
        double effectiveTempo = 1;
    };
    // Throws when the models cannot provide a worker.
    std::function<std::unique_ptr<RedecodeWorker>(sonwright::AudioSource source)> createStreamingAsrWorker;
    // The shared recognition vocabulary; nothing when the models cannot be loaded.
    std::function<std::optional<MergeVocabulary>()> sharedVocabulary;
    std::function<std::vector<TranscriptionWord>(const std::vector<TokenTiming>& timings)> assembleWords;
    std::function<std::optional<Stretched>(const std::vector<float>& samples, double tempo)> stretch;

    static const VoicedHoleServices& current();
    static void install(VoicedHoleServices services);
    static VoicedHoleServices standIns();
};

// Voiced-hole repair: finding stretches that carry voice but no words, decoding them again in
// isolation (and once more from slowed-down audio when they yield too little), and keeping what
// lands in the gaps of the committed words.
struct SeamRepairCoordinator {
    SeamRepairCoordinator() = delete;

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

    // A gap between existing words.
    struct Hole {
        double lower = 0;
        double upper = 0;
        bool lowerOpen = false;
        bool upperOpen = false;
    };

    using VoicedMeasure = std::function<double(double from, double to)>;
    using TokenRedecoder = std::function<std::optional<TokenList>(double start, double end)>;
    using WordRedecoder = std::function<std::optional<std::vector<RedecodeProbe::Word>>(double start, double end)>;

    // MARK: Targets
    static std::vector<RepairTarget> voicedHoleTargets(const std::vector<TranscriptionWord>& words,
                                                       double audioDuration, const VoicedMeasure& voicedSeconds,
                                                       double minHole, double minVoiced, double windowSeconds,
                                                       double budgetFraction, double alignSearchSeconds,
                                                       std::optional<std::pair<double, double>> sliceRange);
    static double voicedSeconds(const ChannelAudioSource& source, double from, double to, double sampleRate,
                                std::int64_t frameSamples, double floorDb);

    // MARK: Admission
    static std::vector<TranscriptionWord> admit(const std::vector<TranscriptionWord>& secondary,
                                                const std::vector<Hole>& holes, double edgeMargin, float minConfidence);
    static std::int64_t admittedCount(const RepairTarget& target, const std::vector<TranscriptionWord>& words);
    // Gaps of at least `minGap` between words sorted by start, tracked with the running end.
    static std::vector<Hole> gapsBetween(const std::vector<TranscriptionWord>& words, double minGap);
    static std::vector<RepairTarget> underYieldingTargets(const std::vector<RepairTarget>& targets,
                                                          const std::vector<TranscriptionWord>& primary,
                                                          const std::vector<TranscriptionWord>& secondary,
                                                          double minWordsPerVoicedSecond);
    static std::int64_t admittedTokenCount(const std::vector<TranscriptionWord>& primary, const TokenList& secondary,
                                           const RepairTarget& target, const MergeVocabulary& vocabulary);

    // MARK: Stretched retries
    static std::optional<double> stretchTempo(double holeWidth, std::vector<double> ladder);
    static std::optional<std::pair<double, double>> stretchedRetryWindow(const RepairTarget& target,
                                                                         double audioDuration, double tempo);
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
    // Seconds to a sample range at 16 kHz, at most 240,000 samples around the middle.
    static std::optional<std::pair<std::int64_t, std::int64_t>> clampedSampleRange(double from, double to,
                                                                                   std::int64_t sampleCount);
    // Non-blank tokens with their pieces and times (0.08 s frames; at most 0.4 s each).
    static std::vector<TokenTiming> convertToTokenTimings(const TokenList& tokens, const MergeVocabulary& vocabulary);
    static std::vector<TranscriptionWord> wordsOf(const TokenList& tokens, const MergeVocabulary& vocabulary);
};

}  // namespace quillmere
