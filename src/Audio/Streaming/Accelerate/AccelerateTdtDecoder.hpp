#pragma once

#include "Audio/DigitRunVerbalizer.hpp"
#include "Audio/Streaming/Accelerate/BNNSGraph.hpp"
#include "Audio/StreamingToken.hpp"
#include "Platform/ModelRuntime/Model.hpp"
#include "Platform/ModelRuntime/Tensor.hpp"
#include "Sonwright/ASR/AsrModels.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

// A failure of the decoder; what() is the prefix of its kind followed by the text it carries.
class AccelerateTdtError : public std::runtime_error {
public:
    enum class Kind { preprocessorFailed, encoderFailed, decoderFailed, jointFailed };

    static AccelerateTdtError preprocessorFailed(std::string text) {
        return {Kind::preprocessorFailed, "Accelerate TDT preprocessor failed: ", std::move(text)};
    }
    static AccelerateTdtError encoderFailed(std::string text) {
        return {Kind::encoderFailed, "Accelerate TDT encoder failed: ", std::move(text)};
    }
    static AccelerateTdtError decoderFailed(std::string text) {
        return {Kind::decoderFailed, "Accelerate TDT decoder failed: ", std::move(text)};
    }
    static AccelerateTdtError jointFailed(std::string text) {
        return {Kind::jointFailed, "Accelerate TDT joint failed: ", std::move(text)};
    }

    Kind kind() const noexcept { return kind_; }
    const std::string& text() const noexcept { return text_; }

private:
    AccelerateTdtError(Kind kind, const char* prefix, std::string text)
        : std::runtime_error(prefix + text), kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

// The application's greedy token-and-duration transducer decoder. Every streaming recognition
// worker owns one; it decodes one window of up to 15 s of 16 kHz audio at a time into timed
// tokens. The preprocessor, the prediction network and the joint run as CPU graphs compiled once
// per process (shared by every decoder; each decoder has its own contexts and buffers); the
// encoder is the loaded model of the recognition model set, one prediction at a time in the whole
// process. Around the greedy loop it records blank runs, restamps late tokens, can re-decode
// suspicious silences from a cold state, and judges digit runs that may be spoken clock times.
//
// One window at a time per decoder: prepareAudio, then transcribePrepared (or transcribe alone),
// then read the per-window results below. Nothing here is guarded against concurrent use of one
// instance; different instances may run on different threads.
class AccelerateTdtDecoder {
public:
    // ---- blank runs, late emissions and cold probes

    // Why a blank run is suspicious; the raw values are the case names.
    enum class BlankGapArm { unsureBlank, durationOvershoot, longVoicedBlank };
    static std::string_view rawValue(BlankGapArm arm);
    static std::optional<BlankGapArm> blankGapArm(std::string_view rawValue);

    // Frames are window frames plus the caller's frame offset; `endFrame` is one past the last.
    struct BlankRun {
        std::int64_t startFrame = 0;
        std::int64_t endFrame = 0;
        float peakRmsDb = 0;
        float minBlankConf = 0;
        std::vector<float> followingTokenConfs;  // at most 4
        std::int64_t followingEmissionFrames = 0;
        std::int64_t lateFlushedTokens = 0;

        std::int64_t frameCount() const { return endFrame - startFrame; }
        std::optional<BlankGapArm> suspiciousArm() const;
        bool isSuspicious() const { return suspiciousArm().has_value(); }
        bool operator==(const BlankRun&) const = default;
    };

    struct BlankProbeFrame {
        std::int64_t frame = 0;  // window frame
        std::int64_t tokenId = 0;
        float confidence = 0;
        bool isBlank = false;
        bool operator==(const BlankProbeFrame&) const = default;
    };

    struct BlankProbe {
        BlankRun run;
        std::vector<BlankProbeFrame> coldFrames;
        std::vector<BlankProbeFrame> recoveredFrames() const;  // the non-blank cold frames
    };

    // The two stamp rules of a token the model emitted late, after a long silence at the end of a window.
    struct LateEmission {
        LateEmission() = delete;
        static std::optional<std::int64_t> correctedFrame(std::int64_t emissionFrame, std::int64_t runStart,
                                                          std::int64_t runEnd,
                                                          std::optional<std::int64_t> lastAcousticFrame,
                                                          std::optional<std::int64_t> previousEmissionFrame,
                                                          std::int64_t sequenceLength, bool audioResumesAfterEmission);
        static std::optional<std::int64_t> continuationStamp(std::int64_t emissionFrame, std::int64_t runStart,
                                                             std::int64_t runEnd,
                                                             std::optional<std::int64_t> previousStamp,
                                                             bool previousWasCorrected);
    };

    // ---- construction

    // The joint folder of the model folder.
    static constexpr std::string_view jointModelFileName = "JointDecision.mlmodelc";

    // Compiles the three CPU graphs on first use in the process (or reuses them) and binds this
    // decoder's buffers. AsrModelsError::modelNotFound("Encoder", modelDir) when the set has no
    // encoder; the graph errors (BNNSGraphError) and the runtime's errors otherwise.
    AccelerateTdtDecoder(const sonwright::AsrModels& models, std::filesystem::path modelDir);
    // In the engine's folder of the version-3 models.
    explicit AccelerateTdtDecoder(const sonwright::AsrModels& models);
    ~AccelerateTdtDecoder();
    AccelerateTdtDecoder(const AccelerateTdtDecoder&) = delete;
    AccelerateTdtDecoder& operator=(const AccelerateTdtDecoder&) = delete;

    // Compiles the graphs ahead of the first decoder; never fails (a failure is logged and the
    // next construction compiles on demand).
    static void prewarm(const std::filesystem::path& modelDir);

    static bool jointModelLooksComplete(const std::filesystem::path& modelDir);
    // The folder's weights file (model.gguf, which marks a whole model folder) is a regular file
    // of at least 10 MiB: a real joint's weights take more, a cut-off download less.
    static bool jointBundleLooksComplete(const std::filesystem::path& jointDir);
    // A joint folder whose weights say they were never trained: it would decide the blank
    // everywhere, so it is never installed in place of a real joint.
    static bool jointIsPlaceholder(const std::filesystem::path& jointDir);
    // After the joint failed to compile: reinstalls it once per process from the application's
    // resources (true: compile again), or removes a folder there is no copy of, so that the next
    // launch fetches it (false).
    static bool repairJointAfterCompileFailure(const std::filesystem::path& modelDir, const std::exception& error);

    // What the joint repair reaches outside the decoder: the copy among the application's
    // resources and the models manager's installation of it. The defaults look in the resource
    // bundle and report the models manager as not built yet until it installs its own.
    struct JointRepairServices {
        std::function<std::optional<std::filesystem::path>()> bundledJoint;
        std::function<void(const std::filesystem::path& from, const std::filesystem::path& modelDir)> install;
    };
    static void setJointRepairServices(JointRepairServices services);
    static JointRepairServices defaultJointRepairServices();

    // ---- one window

    // Copies at most 240,000 samples into the input buffer (the rest zeroed); returns the count.
    // AccelerateTdtError::preprocessorFailed for a longer window (the buffer keeps its content).
    std::int64_t prepareAudio(std::span<const float> samples);
    // Decodes the window whose samples prepareAudio took. Throws AccelerateTdtError or the
    // runtime's error of the encoder; after a failure the previous digit evidence stays.
    std::vector<StreamingToken> transcribePrepared(std::int64_t sampleCount, std::int64_t globalFrameOffset,
                                                   std::int64_t decodeStartFrame, bool isLastChunk,
                                                   std::optional<std::int64_t> warmupEmitFromFrame,
                                                   const std::vector<std::int64_t>& teacherTokens);
    std::vector<StreamingToken> transcribe(std::span<const float> samples, std::int64_t globalFrameOffset,
                                           std::int64_t decodeStartFrame, bool isLastChunk,
                                           const std::vector<std::int64_t>& teacherTokens);
    // Zero the live prediction-network state and forget the previous token.
    void resetState();
    // A window served from the window decode cache: its pass results take the place of a decode.
    void restoreCachedPassState(float blankRatio, std::vector<BlankRun> blankRuns,
                                std::vector<DigitRunVerbalizer::Evidence> digitRunEvidence);

    // ---- results of the last window
    // Where the last window's time went, in milliseconds: the preprocessor graph, the encoder (with
    // its wait for the encoder lock), and the decode loop with the digit-run shadow.
    struct WindowTimings {
        double preprocessMs = 0;
        double encodeMs = 0;
        double decodeMs = 0;
    };
    const WindowTimings& lastWindowTimings() const { return lastWindowTimings_; }
    float lastBlankRatio() const { return lastBlankRatio_; }
    const std::vector<BlankRun>& lastBlankRuns() const { return lastBlankRuns_; }
    std::vector<BlankRun> lastSuspiciousBlankRuns() const;
    const std::vector<BlankProbe>& lastBlankProbes() const { return lastBlankProbes_; }
    const std::vector<StreamingToken>& lastColdRecovered() const { return lastColdRecovered_; }
    const std::vector<DigitRunVerbalizer::Evidence>& lastDigitRunEvidence() const { return lastDigitRunEvidence_; }
    const std::vector<DigitRunVerbalizer::JudgedSpan>& lastDigitRunsJudged() const { return lastDigitRunsJudged_; }
    // Spans the caller judged in earlier, overlapping windows, in this window's frame numbering.
    const std::vector<DigitRunVerbalizer::JudgedSpan>& shadowSkip() const { return shadowSkip_; }
    void setShadowSkip(std::vector<DigitRunVerbalizer::JudgedSpan> spans) { shadowSkip_ = std::move(spans); }
    // The token ids that primed the prediction network in the last warm-up and are not in its result.
    const std::vector<std::int64_t>& lastWarmupTokens() const { return lastWarmupTokens_; }
    // Digit runs aligned and top-k joint calls made over the decoder's life.
    std::int64_t alignmentRuns() const { return alignmentRuns_; }
    std::int64_t alignmentJointCalls() const { return alignmentJointCalls_; }
    std::int64_t blankId() const { return blankId_; }

    // Where the finalization repeats itself: the position from which the last three ids repeat a
    // three-id sequence that began at or after `finalizationStart` within the last `window` ids.
    static std::optional<std::int64_t> finalizationLoopCut(const std::vector<std::int64_t>& tokenIds,
                                                           std::int64_t finalizationStart, std::int64_t window);

    // ---- digit-run scoring

    struct ScoredReading {
        DigitRunVerbalizer::Candidate candidate;
        float score = 0;  // natural-log probability of the best alignment, or an upper bound of it
        std::vector<std::int64_t> pieces;
        bool isBound = false;
    };
    // Loads the top-k joint on first need; false for good (one warning) once it cannot be loaded.
    bool ensureShadowJoint();
    // Forced alignment of every reading of a run against the encoder frames around it, from the
    // prediction-network state the window's primary decode had reached there. Works on the frames
    // of the last decoded window; `jointCalls` grows by one per top-k joint execution.
    std::vector<ScoredReading> scoreCandidates(const DigitRunVerbalizer::Run& run,
                                               const std::vector<StreamingToken>& primary,
                                               const std::vector<StreamingToken>& stripped,
                                               const std::vector<DigitRunVerbalizer::Candidate>& candidates,
                                               std::int64_t sequenceLength, std::int64_t globalFrameOffset,
                                               std::int64_t& jointCalls);

    // The shadow pass's rules, by window-relative frames: a run too close to an edge of the window
    // (or too long to align with its margins) waits for a later window.
    static bool isEdgeRun(std::int64_t relativeStart, std::int64_t relativeEnd, std::int64_t sequenceLength);
    // The same digits judged in an earlier window within 3 frames.
    static bool wasJudgedBefore(const DigitRunVerbalizer::Run& run,
                                const std::vector<DigitRunVerbalizer::JudgedSpan>& skip);
    // Over readings sorted best first: the clock reading wins by at least the margin.
    static bool clockWins(const std::vector<ScoredReading>& sorted, float margin);
    // The scores line of a judged run, ending in its verdict.
    static std::string verdictLine(const DigitRunVerbalizer::Run& run, const std::vector<ScoredReading>& sorted,
                                   float margin, const std::function<std::optional<std::string>(std::int64_t)>& piece);
    // The evidence of a rewritten run: the reading's tokens spread evenly over the run's frames.
    static DigitRunVerbalizer::Evidence rewriteEvidence(const DigitRunVerbalizer::Run& run,
                                                        const ScoredReading& reading);

    // For tests: forgets the process-wide graphs, the joint repair mark and the repair services.
    static void resetProcessStateForTesting();
    // Frames a blank scan decides in one product under an unchanged prediction output (at least
    // 1). The decisions are the same whatever the count; only their cost changes.
    void setBlankScanLookahead(std::int64_t frames) { blankScanLookahead_ = std::max<std::int64_t>(frames, 1); }

private:
    template <class T>
    struct Buffer {
        explicit Buffer(std::size_t count);
        ~Buffer() { std::free(data); }
        Buffer(const Buffer&) = delete;
        Buffer& operator=(const Buffer&) = delete;
        T* data;
        std::size_t count;
        std::size_t bytes() const { return count * sizeof(T); }
    };

    struct Pass;
    struct Anchor;
    struct JointStages;
    struct CompiledGraphs;
    struct ShadowAlignState;
    struct ShadowProbeCache;
    struct ShadowProbeResult;
    struct ShadowReadingNode;
    struct ShadowWalk;

    static CompiledGraphs getCompiledGraphs(const std::filesystem::path& modelDir);
    static std::shared_ptr<const BNNSCompiledGraph> topKJointGraph(const std::filesystem::path& path);

    // Window transcription.
    std::vector<StreamingToken> transcribeCurrentWindow(std::int64_t sampleCount, std::int64_t globalFrameOffset,
                                                        std::int64_t decodeStartFrame, bool isLastChunk,
                                                        std::optional<std::int64_t> warmupEmitFromFrame,
                                                        const std::vector<std::int64_t>& teacherTokens);
    struct EncoderRun {
        runtime::Tensor output;
        std::int64_t sequenceLength = 0;
    };
    EncoderRun runEncoder(std::int64_t actualSampleLength);
    runtime::FeatureMap encoderPredict(const runtime::FeatureMap& input);

    // Decode loop.
    std::vector<StreamingToken> runTdtDecode(const runtime::Tensor& encoderOutput, std::int64_t sequenceLength,
                                             std::int64_t globalFrameOffset, std::int64_t decodeStartFrame,
                                             std::int64_t sampleCount, bool isLastChunk,
                                             std::optional<std::int64_t> warmupEmitFromFrame,
                                             const std::vector<std::int64_t>& teacherTokens);
    struct JointDecision {
        std::int64_t token = 0;
        float confidence = 0;
        std::int64_t durationClass = 0;
    };
    // The decision at `frame`; with the joint's stages, `lookahead` frames from there are decided
    // in one product when the frame is not decided yet under the current prediction output.
    JointDecision jointStep(std::int64_t frame, std::int64_t lookahead = 1);
    void projectWindowFrames(std::int64_t sequenceLength);
    void bindJointStages(const std::shared_ptr<const BNNSCompiledGraph>& joint);
    void predictionStep(std::int64_t token);
    void feed(std::int64_t token);
    std::int64_t durationOf(std::int64_t durationClass) const;
    void zeroLiveState();
    float* liveH() const;
    float* liveC() const;

    // Blank runs.
    float rmsDb(std::int64_t frame, std::int64_t sampleCount) const;
    void recordBlankRun(Pass& pass, std::int64_t start, std::int64_t last, float minConfidence);
    void collectFollowingConfidence(Pass& pass, float confidence);
    std::int64_t lateEmissionStamp(Pass& pass, std::int64_t tokenId, std::int64_t frame);
    std::int64_t finalizationStamp(Pass& pass, std::int64_t frame);
    std::optional<std::int64_t> lateEmissionAnchor(const Pass& pass, std::int64_t upTo) const;
    bool audioResumes(const Pass& pass, std::int64_t after, float floorDb) const;
    void countFollowingEmissionFrames(const std::vector<StreamingToken>& result);
    void logBlankRuns() const;
    void runColdProbes(Pass& pass, std::vector<StreamingToken>& result);

    // Digit-run shadow.
    std::vector<DigitRunVerbalizer::Evidence> shadowVerbalize(const std::vector<StreamingToken>& primary,
                                                              std::int64_t sequenceLength,
                                                              std::int64_t globalFrameOffset, bool isLastChunk);
    std::optional<std::string> piece(std::int64_t id) const;
    const std::set<std::int64_t>& currencyTokenIds();

    // Digit-run scoring.
    std::shared_ptr<ShadowProbeResult> probe(ShadowWalk& walk, const ShadowAlignState& state, std::int64_t t,
                                             std::int64_t k);
    std::shared_ptr<ShadowAlignState> extend(ShadowWalk& walk, const ShadowAlignState& state,
                                             const std::vector<std::int64_t>& ids);
    void close(ShadowWalk& walk, ShadowAlignState& state);
    void walkReadings(ShadowWalk& walk, const ShadowReadingNode& node, ShadowAlignState& state);

    // The encoder and the three CPU graphs.
    std::shared_ptr<runtime::Model> encoder_;
    std::unique_ptr<BNNSGraphRunner> bnnsPreprocessor_;
    std::unique_ptr<BNNSGraphRunner> bnnsDecoder_;
    std::unique_ptr<BNNSGraphRunner> bnnsJoint_;
    // The joint's step taken apart, when its graph offers it (else every decision is one step of
    // the joint graph): the window's frames projected once, the prediction output once per
    // prediction step, and the decisions of several frames under one prediction output in one
    // product. Decisions of frames [decidedFrom_, decidedTo_) under the current prediction output
    // are known; a prediction step forgets them.
    std::unique_ptr<JointStages> jointStages_;
    std::int64_t decidedFrom_ = 0;
    std::int64_t decidedTo_ = 0;
    bool predictionProjected_ = false;
    // Each frame past the first costs a small part of reading the output weights again, and a
    // token ends the scan.
    std::int64_t blankScanLookahead_ = 8;
    std::int64_t blankId_ = 0;
    std::filesystem::path modelDir_;
    std::vector<std::int64_t> durationBins_{0, 1, 2, 3, 4};
    std::int64_t maxTokensPerChunk_ = 250;
    std::int64_t encoderHiddenSize_ = 1024;

    // Fixed buffers of one window.
    Buffer<float> audioSignalBuf_{240000};
    Buffer<std::int32_t> audioLengthBuf_{1};
    Buffer<float> melBuf_{128 * 1501};
    Buffer<std::int32_t> melLengthBuf_{1};
    runtime::Tensor melArray_;
    runtime::Tensor melSnapshotArray_;
    Buffer<float> decoderProjectionBuf_{640};
    Buffer<float> hOutBuf_{1280};
    Buffer<float> cOutBuf_{1280};
    Buffer<float> cInBuf_{1280};
    Buffer<float> hInBuf_{1280};
    Buffer<std::int32_t> targetLengthBuf_{1};
    Buffer<std::int32_t> targetsBuf_{1};
    Buffer<std::int32_t> tokenIdBuf_{1};
    Buffer<float> tokenProbBuf_{1};
    Buffer<std::int32_t> durationBuf_{1};
    Buffer<std::int32_t> topKIdsBuf_{64};
    Buffer<float> topKLogitsBuf_{64};
    Buffer<float> encoderStepBuf_{1024};
    Buffer<float> transposedFramesBuf_{1024 * 187};

    sonwright::Vocabulary vocabulary_;
    std::map<std::string, std::int64_t> pieceIds_;
    std::optional<std::set<std::int64_t>> currencyTokenIds_;

    // The top-k joint of the digit-run scoring, loaded on first need.
    std::int64_t topKDecoderStepPosition_ = 0;
    std::int64_t topKEncoderStepPosition_ = 0;
    std::unique_ptr<BNNSGraphRunner> bnnsJointTopK_;
    std::vector<runtime::GraphArgument> jointArgsTopK_;
    bool topKUnavailable_ = false;
    std::int64_t alignmentRuns_ = 0;
    std::int64_t alignmentJointCalls_ = 0;

    std::vector<DigitRunVerbalizer::Evidence> lastDigitRunEvidence_;
    std::vector<DigitRunVerbalizer::JudgedSpan> lastDigitRunsJudged_;
    std::vector<DigitRunVerbalizer::JudgedSpan> shadowSkip_;
    std::vector<std::int64_t> lastWarmupTokens_;

    std::vector<runtime::GraphArgument> preprocessorArgs_;
    std::vector<runtime::GraphArgument> decoderArgs_;
    std::vector<runtime::GraphArgument> jointArgs_;
    runtime::Tensor encoderLengthArray_;
    std::optional<std::int64_t> lastToken_;
    bool stateFlipped_ = false;

    WindowTimings lastWindowTimings_;
    float lastBlankRatio_ = 0;
    std::vector<BlankRun> lastBlankRuns_;
    std::vector<BlankProbe> lastBlankProbes_;
    std::vector<StreamingToken> lastColdRecovered_;
};

}  // namespace quillmere
