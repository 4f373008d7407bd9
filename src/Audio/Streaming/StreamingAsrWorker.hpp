#pragma once

#include "Audio/AmbiguityGap.hpp"
#include "Audio/DigitRunVerbalizer.hpp"
#include "Audio/Streaming/Accelerate/DecoderCurrencyGapStrip.hpp"
#include "Audio/Streaming/DecoderGate.hpp"
#include "Audio/Streaming/LiveVoicedHoleScheduler.hpp"
#include "Audio/Streaming/SampleQueue.hpp"
#include "Audio/Streaming/SeamLedger.hpp"
#include "Audio/Streaming/SeamRepairCoordinator.hpp"
#include "Audio/Streaming/SettledVoicedHoleRepair.hpp"
#include "Audio/Streaming/SharedVocabulary.hpp"
#include "Audio/Streaming/StreamingDecoder.hpp"
#include "Audio/Streaming/VoiceActivitySource.hpp"
#include "Audio/StreamingAsrResult.hpp"
#include "Audio/StreamingAsrWorkerPort.hpp"
#include "Audio/StreamingToken.hpp"
#include "Core/Clock.hpp"
#include "Core/InlineStrand.hpp"
#include "Core/Task.hpp"
#include "Sonwright/Shared/AudioSampleSource.hpp"
#include "Sonwright/VAD/VadStream.hpp"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace sonwright {
struct AsrModels;
class VadManager;
}  // namespace sonwright

namespace quillmere {

// The streaming recognizer of one audio channel: every live transcription path runs one (the two
// channels of a meeting, a dictation, an import, the re-decoders of seam repair and voiced holes).
// It is fed 16 kHz mono audio in feeds of any length, scores voice activity per 4,096-sample chunk,
// decodes overlapping windows of 187 encoder frames (1,280 samples each) with its own decoder,
// merges them into one committed token stream, commits early at pauses, serves previews of the
// uncommitted tail and, at the end, decodes the final chunk and returns the whole transcript.
//
// Threads: the worker is an actor whose state lives on its own strand (a InlineStrand). Every public
// operation blocks its caller and may be called from any thread; it runs its steps in short strand
// sections, one at a time in the order asked for, and does its long waits (voice activity, the
// decoder gate, decodes, sleeps) between them, so other operations of the worker run in between,
// exactly where an actor would suspend. The flags `isProcessingChunks`, `isFinalizing`,
// `buffersFrozen` and `hasFinalized` keep those interleavings apart. A work generation, moved on by
// reset, a salvaging finalize and stop(), fences off a pass or preview still suspended in a decode:
// when it comes back under another generation it changes nothing. Decodes of one worker take turns
// on its decoder through its DecoderGate; the snapshot values below are atomics that any thread reads.
class StreamingAsrWorker final : public StreamingAsrWorkerPort,
                                 public std::enable_shared_from_this<StreamingAsrWorker> {
public:
    // ---- types

    // Who asks for a preview.
    enum class PreviewCaller { refresh, assistantPoll, embedScheduler, harness, unattributed };
    static std::string_view rawValue(PreviewCaller caller);
    static std::optional<PreviewCaller> previewCaller(std::string_view rawValue);

    // The committed context and the buffered extent a provisional decode was made from.
    struct EphemeralDecodeKey {
        std::int64_t samplesCommitted = 0;
        std::int64_t endpointCommitted = 0;
        std::int64_t frameOffset = 0;
        std::int64_t accumulatedCount = 0;
        std::int64_t bufferEnd = 0;
        bool operator==(const EphemeralDecodeKey&) const = default;
        bool sameContext(const EphemeralDecodeKey& other) const;
    };

    // How an endpoint pass ended without adding tokens.
    enum class EndpointNoopExit { addsNothing, wordAlign, wordDedup };
    static std::string_view rawValue(EndpointNoopExit exit);

    // The loudness rule under which the tail before an endpoint commit counts as quiet.
    struct TailQuietRule {
        enum class Kind { absolute, noiseFloorRelative };
        Kind kind = Kind::noiseFloorRelative;
        double maxTailDb = 0;  // the payload of `absolute`
        static TailQuietRule absolute(double maxTailDb) { return {Kind::absolute, maxTailDb}; }
        static TailQuietRule noiseFloorRelative() { return {Kind::noiseFloorRelative, 0}; }
    };

    // How many buffered samples an endpoint pass decodes and how far past `samplesCommitted` it may
    // commit.
    struct EndpointCommitPlan {
        std::int64_t chunkCount = 0;
        std::int64_t strideSamples = 0;
        bool operator==(const EndpointCommitPlan&) const = default;
    };
    // Receives a refusal reason, built only when the receiver asks for it.
    using RefusalSink = std::function<void(const std::function<std::string()>& reason)>;

    struct SpanStats {
        std::int64_t speech = 0;
        std::int64_t total = 0;
        bool operator==(const SpanStats&) const = default;
    };
    struct SampleSpan {
        std::int64_t from = 0;
        std::int64_t to = 0;
        bool operator==(const SampleSpan&) const = default;
    };
    struct LevelsDb {
        std::vector<float> rms;
        std::vector<float> peak;
    };
    struct CommittedFrontier {
        double seconds = 0;
        std::int64_t tokenCount = 0;
    };
    struct EndpointProbe {
        double strideSeconds = 0;
        double endpointSeconds = 0;
        std::int64_t passCommits = 0;
    };

    // The display read: the committed tokens (or a recent window of them) followed by the
    // provisional tail, with the stream times that tell them apart.
    struct MergedPreview {
        std::vector<StreamingToken> tokens;
        double durationSeconds = 0;
        double committedFrontierSeconds = 0;
        double committedGridSeconds = 0;
        std::optional<double> previewDecodeEdgeSeconds;
    };
    // One provisional decode of the uncommitted tail, on the stream's frame grid.
    struct EphemeralPreview {
        std::vector<StreamingToken> tokens;
        std::int64_t frameOffset = 0;
        double decodeEdgeSeconds = 0;
    };

    struct Utterance {
        std::vector<StreamingToken> tokens;
        std::string text;
        double startTime = 0;
        double endTime = 0;
    };
    struct UtterancesWithFrontier {
        std::vector<StreamingAsrResult> utterances;
        double committedFrontierSeconds = 0;
        double committedGridSeconds = 0;
        std::optional<double> previewDecodeEdgeSeconds;
    };

    // ---- token rules: static, pure (the blank token is 8192)

    struct TrimResult {
        std::vector<StreamingToken> tokens;
        std::int64_t dropped = 0;
    };
    struct RejectResult {
        std::vector<StreamingToken> tokens;
        std::vector<std::string> rejected;
    };
    struct SplitTokens {
        std::vector<StreamingToken> kept;
        std::vector<StreamingToken> dropped;
    };
    struct DropResult {
        std::vector<StreamingToken> tokens;
        std::int64_t removed = 0;
    };
    struct DedupResult {
        std::vector<StreamingToken> tokens;
        std::int64_t strippedWordCount = 0;
        std::vector<std::string> strippedWords;
    };
    struct SpliceResult {
        std::vector<StreamingToken> tokens;
        std::int64_t insertedCount = 0;
    };

    // Ids of pieces that continue a word (beginning with neither "▁" nor a space).
    static std::unordered_set<std::int64_t> subwordContinuationTokens(const SharedVocabulary& vocabulary);
    static TrimResult trimRecoveredWordFragments(const std::vector<StreamingToken>& stableTokens,
                                                 const std::unordered_set<std::int64_t>& recoveredFrames,
                                                 const std::unordered_set<std::int64_t>& continuations);
    static RejectResult rejectHallucinatedColdRuns(const std::vector<StreamingToken>& stableTokens,
                                                   const std::unordered_set<std::int64_t>& recoveredFrames,
                                                   const sonwright::Vocabulary& vocabulary);
    static SplitTokens sparseWindowTokenFilter(const std::vector<StreamingToken>& tokens,
                                               const std::vector<float>& probabilities, std::int64_t fromSample,
                                               std::int64_t toSample, std::int64_t hangoverChunks,
                                               const std::unordered_set<std::int64_t>& continuations,
                                               std::int64_t chunkSize, float threshold, std::int64_t frameSamples);
    // A window that decoded nothing although its audio is loud, or voice activity heard speech in it.
    template <class Samples>
    static bool detectDecoderFailure(const std::vector<StreamingToken>& rawTokens, const Samples& audioSamples,
                                     float blankRatio, std::optional<float> vadSpanSpeechFraction);
    static bool tokenHasWordContent(std::int64_t tokenId, const sonwright::Vocabulary& vocabulary);
    static double percentileValue(const std::vector<double>& sorted, double percentile);
    static std::vector<StreamingToken> addGlobalOffset(const std::vector<StreamingToken>& tokens, std::int64_t offset);
    static const std::set<char32_t>& nonWordPunctuationMarks();
    // The largest frame of the tokens, none for an empty list.
    static std::optional<std::int64_t> committedFrontierFrame(const std::vector<StreamingToken>& tokens);
    static bool decodeFailureVadArmEnabled();
    // Root mean square clamped to [0, 1] in dBFS, floored at 1e-10 (-200 dB).
    template <class Samples>
    static double rmsDb(const Samples& samples);

    static DedupResult dedupEndpointWordsAgainstCommittedTail(const std::vector<StreamingToken>& admitted,
                                                              const std::vector<StreamingToken>& accumulated,
                                                              const sonwright::Vocabulary& vocabulary,
                                                              std::int64_t maxWordsToCheck, std::int64_t maxFrameGap,
                                                              const std::vector<StreamingToken>& passPreCut);
    static bool endpointNoopAdvanceAllowed(EndpointNoopExit exit, const std::vector<StreamingToken>& decoded,
                                           std::int64_t lastAccFrame, std::int64_t passFrameLimit,
                                           std::optional<std::int64_t> lastGapSpeechStartFrame,
                                           const std::unordered_set<std::int64_t>& continuations,
                                           const sonwright::Vocabulary& vocabulary);
    static DropResult dropProvisionalTokens(const std::vector<StreamingToken>& tokens,
                                            const std::vector<StreamingToken>& provisional);

    // The endpoint commit plan over the size and position of the buffered audio and the per-chunk
    // voice-activity record; none (after exactly one call of `refusal`) when no commit may happen now.
    static std::optional<EndpointCommitPlan>
    endpointCommitPlan(std::int64_t bufferCount, std::int64_t samplesCommitted, const std::vector<float>& probabilities,
                       const std::vector<float>& rmsDb, bool previousWindowUsedReducedStride, bool enabled,
                       std::int64_t triggerSamples, std::int64_t chunkSize, TailQuietRule tailQuiet,
                       double minSpeechSeconds, const RefusalSink& refusal);

    // ---- previews: static parts
    static bool shouldServeCachedOnGateBudgetExpiry(const EphemeralDecodeKey& cached,
                                                    const EphemeralDecodeKey& postAwait);
    static std::vector<std::vector<StreamingToken>>
    evictPreviewHistory(const std::vector<std::vector<StreamingToken>>& history, std::int64_t committedFrontier,
                        std::int64_t depth, bool coverageEviction, std::int64_t binFrames);
    static std::vector<StreamingToken> windowedTail(const std::vector<StreamingToken>& tokens,
                                                    std::optional<double> windowSeconds);

    // ---- blank-gap splicing (static, pure apart from debug lines)

    // One preview seen as an independent reading of the audio.
    struct CorroborationRead {
        struct Word {
            std::string text;
            std::int64_t first = 0;  // closed frame range of its non-blank tokens
            std::int64_t last = 0;
        };
        std::vector<Word> words;
        std::int64_t spanFirst = 0;
        std::int64_t spanLast = 0;
        // None when the tokens hold no non-blank token.
        static std::optional<CorroborationRead> make(const std::vector<StreamingToken>& tokens,
                                                     const sonwright::Vocabulary& vocabulary);
    };
    struct SubRun {
        std::int64_t start = 0;
        std::int64_t end = 0;  // exclusive
        bool operator==(const SubRun&) const = default;
    };
    // The share of voice-activity speech over a global frame range [from, to), or none.
    using VoicedFraction = std::function<std::optional<double>(std::int64_t from, std::int64_t to)>;
    enum class Fate { keep, dropAnywhere, dropAtEdge };

    static SpliceResult spliceBlankGaps(const std::vector<StreamingToken>& committed,
                                        const std::vector<StreamingDecoder::BlankRun>& gaps,
                                        const std::vector<StreamingToken>& previewTokens,
                                        std::int64_t globalFrameOffset, std::int64_t committedFrontier,
                                        const sonwright::Vocabulary& vocabulary, bool guardsEnabled, bool enabled,
                                        const std::vector<std::vector<StreamingToken>>& olderPreviews,
                                        bool historyEnabled, bool corroborationEnabled, double longFillMinDensity,
                                        std::int64_t longFillMinVoicedFrames, const VoicedFraction& voicedFraction);
    static std::vector<SubRun> blankSubRuns(std::int64_t gapStart, std::int64_t gapEnd,
                                            const std::vector<StreamingToken>& occupiedBy,
                                            std::int64_t committedFrontier);
    struct Corroborated {
        std::vector<StreamingToken> kept;
        std::int64_t contradicted = 0;
    };
    static Corroborated corroboratedWords(const std::vector<StreamingToken>& fill, std::int64_t chosenCandidate,
                                          const std::vector<std::optional<CorroborationRead>>& reads,
                                          const sonwright::Vocabulary& vocabulary);

    // ---- construction

    struct Parts {
        std::unique_ptr<StreamingDecoder> decoder;
        std::shared_ptr<const SharedVocabulary> vocabulary;
        sonwright::AudioSource source = sonwright::AudioSource::microphone;
        std::shared_ptr<VoiceActivitySource> vad;  // none: no voice-activity record
        bool deferDecodeOnFeed = false;
        std::shared_ptr<Clock> clock;  // none: the steady clock
    };
    static std::shared_ptr<StreamingAsrWorker> make(Parts parts);
    // The production worker: its own decoder over the engine's version-3 models folder. Throws what
    // the decoder's construction throws.
    static std::shared_ptr<StreamingAsrWorker>
    create(const sonwright::AsrModels& models, std::shared_ptr<const SharedVocabulary> vocabulary,
           sonwright::AudioSource source, std::shared_ptr<sonwright::VadManager> vadManager, bool deferDecodeOnFeed);
    ~StreamingAsrWorker() override;
    StreamingAsrWorker(const StreamingAsrWorker&) = delete;
    StreamingAsrWorker& operator=(const StreamingAsrWorker&) = delete;

    sonwright::AudioSource source() const { return source_; }
    bool deferDecodeOnFeed() const { return deferDecodeOnFeed_; }
    const SharedVocabulary& vocabulary() const { return *vocabulary_; }
    // The speech threshold of a voice-activity chunk ("QUILLMERE_STREAMING_VAD_THRESHOLD", 0...1, else 0.5).
    static float vadSpeechProbabilityThreshold();
    // The frontier (seconds) at which a turn end is due: the frontier when an endpoint commit ran
    // ahead of the grid and at least `whiteSeconds` (above 0) of audio arrived after it, else 0.
    static double turnEndDueCandidate(double frontier, double grid, double receivedSeconds, double whiteSeconds);
    // Whether a pump pass that left `backlog` samples opens (true) or closes (false) a backlog
    // episode, or neither.
    static std::optional<bool> backlogEpisodeChange(bool episodeOpen, std::int64_t backlog);

    // ---- feeding

    // Appends samples, scores voice activity per full chunk and starts due decoding: inline (the
    // feed returns after the window pass) or in the background pump. Throws what the inline pass
    // throws, or once, the error of a failed pump pass; CancellationError when `stop` fires.
    void feedAudio(std::span<const float> samples, const std::stop_token& stop);
    void feedAudio(const std::vector<float>& samples) override { feedAudio(std::span<const float>(samples), {}); }

    std::optional<std::vector<float>> getVadProbabilities() override;
    std::vector<float> getVadChunkRMSDb();
    std::vector<float> getVadChunkPeakDb();
    LevelsDb getVadChunkLevelsDb();

    // ---- previews

    StreamingAsrResult preview(PreviewCaller caller, const std::stop_token& stop = {});
    double audioPositionSeconds();
    CommittedFrontier committedFrontier();
    MergedPreview previewMergedTokens(std::optional<double> windowSeconds, PreviewCaller caller,
                                      const std::stop_token& stop = {});

    // ---- utterances and results
    std::vector<Utterance> splitIntoUtterances(const std::vector<StreamingToken>& tokens, bool splitOnSentence) const;
    UtterancesWithFrontier previewUtterancesWithFrontier(bool splitOnSentence, std::optional<double> windowSeconds,
                                                         PreviewCaller caller, const std::stop_token& stop = {});
    std::vector<StreamingAsrResult> previewAsUtterances(bool splitOnSentence, std::optional<double> windowSeconds,
                                                        PreviewCaller caller, const std::stop_token& stop = {});
    std::vector<StreamingAsrResult> committedUtterances(bool splitOnSentence, std::optional<double> windowSeconds);
    std::vector<StreamingAsrResult> finalizeAsUtterances(const std::stop_token& stop = {});
    StreamingAsrResult detokenizedUtterance(const std::vector<StreamingToken>& tokens, bool isFinal) const;
    std::string detokenize(const std::vector<StreamingToken>& tokens) const;  // reads only the vocabulary

    // ---- end and reuse

    // Drains the windows, decodes the final chunk and returns the whole committed transcript with
    // `isFinal`. Only cancellation makes it throw after its guards ("Worker already finalized",
    // "Finalize already in progress"); a failed step salvages the committed tokens and names the
    // step in `finalizeFailureKind()`.
    StreamingAsrResult finalize(bool trimTrailingSilence, const std::stop_token& stop);
    StreamingAsrResult finalize(bool trimTrailingSilence) override { return finalize(trimTrailingSilence, {}); }
    std::optional<std::string> finalizeFailureKind() const override;

    // Returns the worker to a fresh state (decoder, vocabulary and ledger kept) once no window pass
    // is in flight (at most 5 s); cancels and joins a scheduled pump.
    void reset(const std::stop_token& stop);
    void reset() override { reset({}); }

    // Stops every wait of this worker at once (the decoder gate, in-flight processing, the speech-end
    // wait): a decode that never returns can then not hold a finalize, which salvages and names the
    // failure. Decodes started later fail at once until `reset()`.
    void stop();

    // ---- seam ledger
    void setSeamLedgerScope(std::shared_ptr<SeamLedger> ledger);
    void finishSeamLedger();
    SeamLedger* seamLedger() const;

    // ---- repair beside the worker
    // Re-decodes the voiced holes of the committed tokens below `settledEnd` from `samples` (whose
    // first sample lies at `sourceBaseSeconds` of this channel) and splices what they yield.
    SettledVoicedHoleRepair::Outcome repairSettledVoicedHoles(
        std::shared_ptr<const ChannelAudioSource> samples, double sourceBaseSeconds, double settledEnd,
        const std::function<bool(const SeamRepairCoordinator::RepairTarget&)>& skip, const std::stop_token& stop = {});
    // Runs `body` on the strand with the committed tokens, the high-water mark and the end flags.
    void withCommittedState(const std::function<void(SettledRepairHost::CommittedState&)>& body);
    // This worker as the live voiced-hole scheduler drives it.
    std::shared_ptr<LiveVoicedHoleScheduler::RepairWorker> asHoleRepairWorker();
    // A fresh worker as seam repair's isolated re-decodes use it; a salvaged finalize throws.
    static std::unique_ptr<RedecodeWorker> asRedecodeWorker(std::shared_ptr<StreamingAsrWorker> worker);

    // ---- snapshots any thread may read
    bool vadSpeechActive() const { return vadSpeechActive_.load(); }
    double committedFrontierSnapshotSeconds() const { return committedFrontierSnapshot_.load(); }
    double committedGridSnapshotSeconds() const { return committedGridSnapshot_.load(); }
    double turnEndDueSnapshotSeconds() const { return turnEndDueSnapshot_.load(); }
    std::optional<double> firstVadActiveAudioSeconds() const;
    std::int64_t committedTokenHighWater() const { return committedTokenHighWater_.load(); }

    EndpointProbe endpointCommitProbe();

    // A copy of the worker's state, for tests and diagnostics.
    struct Inspection {
        std::int64_t totalSamplesReceived = 0;
        std::int64_t samplesCommitted = 0;
        std::int64_t globalFrameOffset = 0;
        std::int64_t windowCount = 0;
        std::int64_t bufferedSamples = 0;
        std::int64_t historySamples = 0;
        std::int64_t vadAccumulatorSamples = 0;
        std::vector<StreamingToken> accumulatedTokens;
        std::vector<AmbiguityGap> accumulatedGaps;
        std::int64_t previousActualStrideFrames = 0;
        bool previousWindowUsedReducedStride = false;
        bool isProcessingChunks = false;
        bool isFinalizing = false;
        bool buffersFrozen = false;
        bool hasFinalized = false;
        bool pumpScheduled = false;
        bool hasLatchedPumpError = false;
        std::int64_t pumpRunCount = 0;
        std::int64_t pumpPeakBacklogSamples = 0;
        double pumpSlowestPassMs = 0;
        std::int64_t pumpBacklogEpisodes = 0;
        bool pumpBacklogEpisodeOpen = false;
        std::int64_t vadSpeechChunkCount = 0;
        std::int64_t vadTotalChunkCount = 0;
        std::int64_t vadChunkFailureCount = 0;
        std::int64_t vadSessionGeneration = 0;
        std::optional<float> lastWindowVadSpeechFraction;
        std::int64_t endpointCommittedThroughSamples = 0;
        std::int64_t endpointPassAttemptedThroughSamples = 0;
        std::optional<std::vector<StreamingToken>> endpointPassProvisional;
        std::int64_t endpointPassCommitCount = 0;
        std::int64_t endpointFragmentPeelCount = 0;
        std::optional<std::string> lastEndpointRefusal;
        std::int64_t previewCallCount = 0;
        std::int64_t previewReuseCount = 0;
        std::map<std::string, std::int64_t> previewReuseByPair;
        std::int64_t previewGateBudgetFallbackCount = 0;
        std::int64_t previewWindowCapCount = 0;
        std::int64_t previewConcurrentDecodeCount = 0;
        std::vector<StreamingToken> lastNonEmptyPreviewTokens;
        std::vector<std::vector<StreamingToken>> previewHistory;
        bool hasEphemeralDecode = false;
        std::int64_t seamRepairProbesUsed = 0;
        std::vector<DigitRunVerbalizer::Evidence> digitRunEvidence;
        std::vector<DigitRunVerbalizer::JudgedSpan> digitRunJudged;
        bool didWarnBufferRunaway = false;
        std::int64_t decodesWaiting = 0;  // for the decoder gate
        bool decoderBusy = false;
    };
    Inspection inspect();

private:
    explicit StreamingAsrWorker(Parts parts);

    // A decode's tokens with the decoder's side results of that decode, read under the gate.
    struct WindowDecode {
        std::vector<StreamingToken> tokens;
        float blankRatio = 0;
        std::vector<StreamingDecoder::BlankRun> suspiciousRuns;
        std::vector<StreamingDecoder::BlankProbe> probes;
        std::vector<StreamingToken> coldRecovered;
    };
    // The samples of a decode: the array form's own, or the first `bufferPrefix` samples of the
    // audio buffer (the collection form), copied once the gate is held.
    struct ChunkAudio {
        const std::vector<float>* samples = nullptr;
        std::int64_t bufferPrefix = 0;
    };
    // One primary window as the loop starts it.
    struct WindowStart {
        std::int64_t length = 0;
        std::int64_t windowCount = 0;  // at the window start
        std::int64_t samplesCommitted = 0;
        std::int64_t globalFrameOffset = 0;
        std::optional<SampleSpan> sparseSpan;
        std::int64_t number() const { return windowCount + 1; }
        bool isFirst() const { return windowCount == 0; }
    };
    // What the token steps and the merge of one window leave for the steps after them.
    struct WindowSteps {
        std::vector<StreamingToken> stable;  // window frames
        std::vector<StreamingToken> global;  // stream frames: what the merge took
        std::vector<StreamingToken> censusBaseline;
        bool repairSeam = false;
        std::int64_t gapsBefore = 0;
    };
    struct PassGuard;
    struct SeamProbe;
    struct VadTake;
    struct Calibration;

    // ---- the strand: `onStrand` runs `work` there and returns its value; functions marked
    // "strand" below run only inside such work, the others only outside it.
    template <class F>
    auto onStrand(F&& work) {
        return strand_.sync(std::forward<F>(work));
    }
    std::stop_token workerStopToken() const;
    // CancellationError when the caller asked to stop, else the worker was stopped.
    [[noreturn]] static void rethrowStop(const std::stop_token& callerStop);

    // ---- feeding
    std::optional<VadTake> takeVadChunk();  // strand
    void detectVadChunk(std::span<const float> chunk, const VadTake& take);
    void processVadChunk(std::span<const float> chunk);
    void triggerProcessingIfNeeded(const std::stop_token& stop);
    void schedulePumpIfNeeded();                                        // strand
    void runDeferredPump(const std::stop_token& stop);                  // the pump task
    void noteBacklogAfterPump(std::int64_t backlog, double elapsedMs);  // strand
    void trimBufferIfRunaway();                                         // strand
    void appendToHistory(std::span<const float> samples);               // strand
    void appendPrefixToHistory(std::int64_t n);                         // strand
    void publishCommittedFrontierSnapshot();                            // strand

    // ---- windows
    void processBufferedChunks(bool allowDuringFinalize, const std::stop_token& stop);
    std::optional<WindowStart> nextWindowToDecode(std::uint64_t generation);                      // strand
    bool silentWindowGate(WindowStart& window, std::int64_t speech, std::int64_t total);          // strand
    std::optional<SpanStats> vadSpanStats(std::int64_t fromSample, std::int64_t toSample) const;  // strand
    std::optional<SampleSpan> sparseWindowSpanIfGated(std::int64_t speech, std::int64_t total, std::int64_t fromSample,
                                                      std::int64_t toSample,
                                                      const std::string& windowLabel);    // strand
    Calibration rmsCalibration(std::int64_t fromSample, std::int64_t toSample) const;     // strand
    std::int64_t alignedStride(std::int64_t windowLength) const;                          // strand
    void consumeStride(std::int64_t stride, bool failure);                                // strand
    WindowSteps windowTokenSteps(const WindowStart& window, const WindowDecode& decode);  // strand
    void makeProvisionalPermanent(const char* why);                                       // strand
    void spliceWindowBlankGaps(const WindowStart& window, const std::vector<StreamingDecoder::BlankRun>& runs,
                               std::vector<StreamingToken>& global);   // strand
    void commitWindow(const WindowStart& window, WindowSteps& steps);  // strand
    void repairSeamIfNeeded(const WindowStart& window, const WindowSteps& steps, std::uint64_t generation,
                            const std::stop_token& stop);
    void finishWindow(const WindowStart& window, const WindowSteps& steps, const WindowDecode& decode);  // strand
    static std::string detectedRunText(const StreamingDecoder::BlankRun& run);
    static std::string missedRunText(const StreamingDecoder::BlankRun& run, std::int64_t offset);
    void logColdProbe(const std::string& window, const StreamingDecoder::BlankProbe& probe, std::int64_t offset) const;

    // ---- endpoint commits
    std::optional<EndpointCommitPlan> currentEndpointCommitPlan();  // strand
    void noteEndpointRefusal(const std::string& reason);            // strand
    void truncateEndpointPassTokens(const std::string& reason);     // strand
    void runEndpointCommitPassIfEligible(std::uint64_t generation, const std::stop_token& stop);
    void advanceFrontierOnProvenNoop(EndpointNoopExit exit, const std::vector<StreamingToken>& decoded,
                                     std::int64_t lastAccFrame, std::int64_t passFrameLimit,
                                     std::int64_t commitThrough);  // strand

    // ---- previews
    std::optional<EphemeralPreview> reuseDecision(const EphemeralDecodeKey& key, PreviewCaller caller);  // strand
    MergedPreview mergePreviewTail(std::vector<StreamingToken> tail, std::int64_t frameOffset,
                                   std::optional<double> decodeEdge, std::optional<double> windowSeconds,
                                   std::int64_t gridAtEntry, Clock::TimePoint start);  // strand
    void logHistoryEviction(const std::vector<std::vector<StreamingToken>>& before,
                            std::int64_t frontier) const;  // strand
    EphemeralPreview generateEphemeralPreview(const std::vector<float>* bufferSnapshot, PreviewCaller caller,
                                              const std::stop_token& stop);
    std::optional<std::int64_t> previewClippedSampleCount(std::int64_t bufferCount) const;  // strand
    static float calculateTailRms(const std::vector<float>& samples);

    // ---- the end
    void waitForProcessingToComplete(double timeout, const std::stop_token& stop);
    StreamingAsrResult closeFinalize(bool trimTrailingSilence, bool deferred, std::int64_t speechWaitMs,
                                     Clock::TimePoint start);  // strand
    std::int64_t waitForSpeechToEnd(const std::stop_token& stop);
    void processFinalChunk(const std::vector<float>* buffer, const std::stop_token& stop);

    // ---- decoding
    WindowDecode processChunk(const ChunkAudio& audio, std::int64_t decodeStartFrame, bool isLastChunk,
                              std::optional<std::int64_t> warmupEmitFromFrame, bool boundedGateWait,
                              std::optional<double> displayGateBudget, SeamLedger::WindowKind ledgerKind,
                              std::optional<std::int64_t> targetFrameOffset,
                              const std::vector<std::int64_t>& teacherTokens, const std::stop_token& stop);
    std::vector<StreamingToken> processChunkPrepared(std::int64_t sampleCount, std::int64_t decodeStartFrame,
                                                     bool isLastChunk, std::optional<std::int64_t> warmupEmitFromFrame,
                                                     const std::vector<std::int64_t>& teacherTokens,
                                                     std::span<const float> prepared);
    std::vector<StreamingToken> postProcessChunkTokens(const std::vector<StreamingToken>& tokens,
                                                       const std::vector<DigitRunVerbalizer::Evidence>& evidence,
                                                       std::int64_t baseOffset, SeamLedger::WindowKind ledgerKind,
                                                       std::optional<Clock::TimePoint> ledgerT0, bool cached,
                                                       const std::string& tag);  // strand
    // Tokens with frames counted from the first target sample.
    WindowDecode processWithLeftContext(std::span<const float> targetAudio, const std::string& purpose,
                                        std::optional<std::int64_t> warmupEmitFloorTargetFrame, bool teacherWarmup,
                                        bool boundedGateWait, std::optional<double> displayGateBudget,
                                        std::optional<std::int64_t> leftContextOverride,
                                        std::optional<std::int64_t> targetFrameOffset,
                                        const std::vector<float>* historyOverride, const std::stop_token& stop);

    // ---- digit runs and currency (strand)
    DigitRunVerbalizer::Piece pieceLookup() const;
    DecoderCurrencyGapStrip::Result stripInventedCurrency(const std::vector<StreamingToken>& tokens,
                                                          std::int64_t window, const std::string& stage) const;
    void recordDigitRunsJudged(const std::vector<DigitRunVerbalizer::JudgedSpan>& spans, std::int64_t offset);
    std::vector<DigitRunVerbalizer::JudgedSpan> shadowSkipSpans(std::int64_t offset, std::int64_t frameCount) const;
    std::vector<DigitRunVerbalizer::Evidence> windowEvidence(std::int64_t offset, std::int64_t frameCount) const;
    void recordDigitRunEvidence(const std::vector<DigitRunVerbalizer::Evidence>& evidence, std::int64_t offset);
    std::vector<StreamingToken> verbalizeDigitRuns(const std::vector<StreamingToken>& tokens, std::int64_t window,
                                                   const std::string& stage) const;
    std::vector<StreamingToken> verbalizeAllNumbers(const std::vector<StreamingToken>& tokens) const;

    // ---- state: constant after construction
    sonwright::AudioSource source_;
    std::shared_ptr<Clock> clock_;
    std::unique_ptr<StreamingDecoder> decoder_;
    DecoderGate gate_;
    std::shared_ptr<const SharedVocabulary> vocabulary_;
    std::set<std::int64_t> currencyTokenIds_;
    std::optional<std::int64_t> spaceTokenId_;
    std::unordered_set<std::int64_t> subwordContinuations_;
    static constexpr std::int64_t blankTokenId_ = 8192;
    std::shared_ptr<VoiceActivitySource> vad_;
    bool deferDecodeOnFeed_;

    // ---- state on the strand
    std::shared_ptr<SeamLedger> ledger_;
    std::vector<DigitRunVerbalizer::Evidence> digitRunEvidence_;
    std::vector<DigitRunVerbalizer::JudgedSpan> digitRunJudged_;
    SampleQueue audioBuffer_;
    std::int64_t totalSamplesReceived_ = 0;
    std::int64_t samplesCommitted_ = 0;
    SampleQueue historyBuffer_;
    std::vector<StreamingToken> accumulatedTokens_;
    std::int64_t seamRepairProbesUsed_ = 0;
    std::vector<AmbiguityGap> accumulatedGaps_;
    std::int64_t windowCount_ = 0;
    std::int64_t previewCallCount_ = 0;
    std::int64_t globalFrameOffset_ = 0;
    bool previousWindowUsedReducedStride_ = false;
    std::int64_t previousActualStrideFrames_ = 0;
    bool isProcessingChunks_ = false;
    std::optional<Task<void>> pumpTask_;
    bool pumpBacklogWarned_ = false;
    bool pumpBacklogEpisodeOpen_ = false;
    std::int64_t pumpBacklogEpisodes_ = 0;
    std::int64_t pumpRunCount_ = 0;
    std::int64_t pumpPeakBacklogSamples_ = 0;
    double pumpSlowestPassMs_ = 0;
    std::exception_ptr latchedPumpError_;
    bool isFinalizing_ = false;
    bool buffersFrozen_ = false;
    bool hasFinalized_ = false;
    bool didWarnBufferRunaway_ = false;
    sonwright::VadStreamState vadStreamState_ = sonwright::VadStreamState::initial();
    SampleQueue vadAccumulator_;
    std::vector<float> vadChunkBuffer_ = std::vector<float>(4096, 0.0F);
    bool vadChunkBufferInUse_ = false;
    std::int64_t vadSpeechChunkCount_ = 0;
    std::int64_t vadTotalChunkCount_ = 0;
    std::optional<float> lastWindowVadSpeechFraction_;
    std::vector<StreamingToken> lastNonEmptyPreviewTokens_;
    std::int64_t lastNonEmptyPreviewFrameOffset_ = 0;
    std::optional<double> lastNonEmptyPreviewDecodeEdge_;
    std::vector<std::vector<StreamingToken>> previewHistory_;
    std::int64_t lastNonEmptyPreviewAtReceivedSamples_ = 0;
    std::vector<PreviewCaller> previewDecodesInFlight_;
    std::int64_t previewConcurrentDecodeCount_ = 0;
    struct EphemeralDecodeRecord {
        EphemeralDecodeKey key;
        std::vector<StreamingToken> tokens;
        std::int64_t liftedFrameOffset = 0;
        double decodeEdgeSeconds = 0;
        Clock::TimePoint decodedAt;
        PreviewCaller caller = PreviewCaller::unattributed;
    };
    std::optional<EphemeralDecodeRecord> lastEphemeralDecode_;
    std::int64_t previewReuseCount_ = 0;
    std::map<std::string, std::int64_t> previewReuseByPair_;
    std::int64_t previewGateBudgetFallbackCount_ = 0;
    std::int64_t previewWindowCapCount_ = 0;
    std::vector<float> vadChunkProbabilities_;
    std::vector<float> vadChunkRMSDb_;
    std::vector<float> vadChunkPeakDb_;
    std::int64_t vadChunkFailureCount_ = 0;
    std::int64_t vadSessionGeneration_ = 0;
    bool firstVadActiveStampedThisSession_ = false;
    std::optional<std::string> lastEndpointRefusal_;
    std::int64_t lastEndpointRefusalLoggedAtSample_ = 0;
    std::int64_t endpointCommittedThroughSamples_ = 0;
    std::int64_t endpointPassAttemptedThroughSamples_ = 0;
    std::optional<std::vector<StreamingToken>> endpointPassProvisional_;
    std::int64_t endpointPassCommitCount_ = 0;
    std::int64_t endpointFragmentPeelCount_ = 0;
    std::uint64_t workGeneration_ = 0;
    std::vector<float> decodeScratch_;  // the samples of the decode holding the gate

    // ---- snapshot boxes (any thread)
    std::atomic<bool> vadSpeechActive_{false};
    std::atomic<double> committedFrontierSnapshot_{0};
    std::atomic<double> committedGridSnapshot_{0};
    std::atomic<double> turnEndDueSnapshot_{0};
    std::atomic<std::int64_t> committedTokenHighWater_{0};
    mutable std::mutex boxMutex_;  // the two optional values below, and the worker's stop source
    std::optional<double> firstVadActiveAudioSeconds_;
    std::optional<std::string> finalizeFailureKind_;
    std::stop_source workerStop_;

    InlineStrand strand_;
};

template <class Samples>
double StreamingAsrWorker::rmsDb(const Samples& samples) {
    const auto n = static_cast<std::int64_t>(samples.size());
    if (n == 0) return -200.0;
    double squares = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        const double v = samples[static_cast<std::size_t>(i)];
        squares += v * v;
    }
    double rms = std::sqrt(squares / static_cast<double>(n));
    rms = std::min(std::max(rms, 0.0), 1.0);
    return 20.0 * std::log10(rms > 1e-10 ? rms : 1e-10);
}

template <class Samples>
bool StreamingAsrWorker::detectDecoderFailure(const std::vector<StreamingToken>& rawTokens, const Samples& audioSamples,
                                              float blankRatio, std::optional<float> vadSpanSpeechFraction) {
    if (!rawTokens.empty()) return false;
    if (!(blankRatio > 0.95F)) return false;
    if (rmsDb(audioSamples) > -40.0) return true;
    return decodeFailureVadArmEnabled() && vadSpanSpeechFraction && *vadSpanSpeechFraction >= 0.05F;
}

}  // namespace quillmere
