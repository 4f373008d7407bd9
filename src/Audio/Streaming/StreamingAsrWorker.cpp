#include "Audio/Streaming/StreamingAsrWorker.hpp"

#include "Audio/Streaming/Accelerate/DecoderCurrencyGapStrip.hpp"
#include "Audio/Streaming/AudioSourceName.hpp"
#include "Audio/Streaming/Detokenize.hpp"
#include "Audio/Streaming/SeamLedger.hpp"
#include "Audio/Streaming/SettledDisplayRule.hpp"
#include "Audio/Streaming/StreamingAsrWorkerDetail.hpp"
#include "Audio/StreamingAsrConstants.hpp"
#include "Audio/StreamingTunables.hpp"
#include "Core/EnumText.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quillmere {

using namespace detail;

namespace {

constexpr EnumTextTable<StreamingAsrWorker::PreviewCaller, 5> kPreviewCallers{{
    {StreamingAsrWorker::PreviewCaller::refresh, "refresh"},
    {StreamingAsrWorker::PreviewCaller::assistantPoll, "assistantPoll"},
    {StreamingAsrWorker::PreviewCaller::embedScheduler, "embedScheduler"},
    {StreamingAsrWorker::PreviewCaller::harness, "harness"},
    {StreamingAsrWorker::PreviewCaller::unattributed, "unattributed"},
}};

constexpr EnumTextTable<StreamingAsrWorker::EndpointNoopExit, 3> kEndpointNoopExits{{
    {StreamingAsrWorker::EndpointNoopExit::addsNothing, "addsNothing"},
    {StreamingAsrWorker::EndpointNoopExit::wordAlign, "wordAlign"},
    {StreamingAsrWorker::EndpointNoopExit::wordDedup, "wordDedup"},
}};

}  // namespace

std::string_view StreamingAsrWorker::rawValue(PreviewCaller caller) {
    return enumText(kPreviewCallers, caller, "unattributed");
}

std::optional<StreamingAsrWorker::PreviewCaller> StreamingAsrWorker::previewCaller(std::string_view raw) {
    return enumFromText(kPreviewCallers, raw);
}

std::string_view StreamingAsrWorker::rawValue(EndpointNoopExit exit) {
    return enumText(kEndpointNoopExits, exit, "addsNothing");
}

bool StreamingAsrWorker::EphemeralDecodeKey::sameContext(const EphemeralDecodeKey& other) const {
    return samplesCommitted == other.samplesCommitted && endpointCommitted == other.endpointCommitted &&
           frameOffset == other.frameOffset && accumulatedCount == other.accumulatedCount;
}

float StreamingAsrWorker::vadSpeechProbabilityThreshold() {
    return StreamingTunables::current().vadSpeechProbabilityThreshold;
}

// ---- construction

std::shared_ptr<StreamingAsrWorker> StreamingAsrWorker::make(Parts parts) {
    return std::shared_ptr<StreamingAsrWorker>(new StreamingAsrWorker(std::move(parts)));
}

std::shared_ptr<StreamingAsrWorker> StreamingAsrWorker::create(const sonwright::AsrModels& models,
                                                               std::shared_ptr<const SharedVocabulary> vocabulary,
                                                               sonwright::AudioSource source,
                                                               std::shared_ptr<sonwright::VadManager> vadManager,
                                                               bool deferDecodeOnFeed) {
    Parts parts;
    parts.decoder = StreamingDecoder::make(models);
    parts.vocabulary = std::move(vocabulary);
    parts.source = source;
    parts.vad = VoiceActivitySource::of(std::move(vadManager));
    parts.deferDecodeOnFeed = deferDecodeOnFeed;
    return make(std::move(parts));
}

StreamingAsrWorker::StreamingAsrWorker(Parts parts)
    : source_(parts.source), clock_(parts.clock ? std::move(parts.clock) : Clock::steady()),
      decoder_(std::move(parts.decoder)), gate_(parts.source, parts.deferDecodeOnFeed, clock_),
      vocabulary_(parts.vocabulary ? std::move(parts.vocabulary) : std::make_shared<const SharedVocabulary>()),
      vad_(std::move(parts.vad)), deferDecodeOnFeed_(parts.deferDecodeOnFeed) {
    if (!decoder_) throw std::invalid_argument("StreamingAsrWorker needs a decoder");
    if (SeamLedger::isEnabled())
        ledger_ = std::shared_ptr<SeamLedger>(std::shared_ptr<SeamLedger>(), &SeamLedger::shared());
    previousActualStrideFrames_ = StreamingAsrConstants::strideFrames();
    currencyTokenIds_ = DecoderCurrencyGapStrip::currencyTokenIds(vocabulary_->table());
    for (const auto& [id, piece] : vocabulary_->table()) {
        if (piece == " ") {
            spaceTokenId_ = id;
            break;
        }
    }
    subwordContinuations_ = subwordContinuationTokens(*vocabulary_);
    decodeScratch_.reserve(static_cast<std::size_t>(StreamingAsrConstants::maxEncoderSamples()));
}

StreamingAsrWorker::~StreamingAsrWorker() {
    // A pump that is still scheduled holds only a weak reference and ends without a pass.
    if (pumpTask_) pumpTask_->cancel();
}

std::stop_token StreamingAsrWorker::workerStopToken() const {
    std::lock_guard lock(boxMutex_);
    return workerStop_.get_token();
}

void StreamingAsrWorker::stop() {
    onStrand([&] { ++workGeneration_; });
    std::lock_guard lock(boxMutex_);
    workerStop_.request_stop();
}

// ---- snapshots

std::optional<double> StreamingAsrWorker::firstVadActiveAudioSeconds() const {
    std::lock_guard lock(boxMutex_);
    return firstVadActiveAudioSeconds_;
}

std::optional<std::string> StreamingAsrWorker::finalizeFailureKind() const {
    std::lock_guard lock(boxMutex_);
    return finalizeFailureKind_;
}

void StreamingAsrWorker::publishCommittedFrontierSnapshot() {
    const double frontier =
        static_cast<double>(std::max(endpointCommittedThroughSamples_, samplesCommitted_)) / kSampleRate;
    committedFrontierSnapshot_.store(frontier);
    const double grid = static_cast<double>(samplesCommitted_) / kSampleRate;
    committedGridSnapshot_.store(grid);
    const double candidate =
        turnEndDueCandidate(frontier, grid, static_cast<double>(totalSamplesReceived_) / kSampleRate,
                            SettledDisplayRule::turnEndWhiteSeconds());
    double current = turnEndDueSnapshot_.load();
    while (candidate > current && !turnEndDueSnapshot_.compare_exchange_weak(current, candidate)) {}
}

double StreamingAsrWorker::turnEndDueCandidate(double frontier, double grid, double receivedSeconds,
                                               double whiteSeconds) {
    return (whiteSeconds > 0 && frontier > grid && whiteSeconds <= receivedSeconds - frontier) ? frontier : 0;
}

StreamingAsrWorker::CommittedFrontier StreamingAsrWorker::committedFrontier() {
    return onStrand([&] {
        return CommittedFrontier{static_cast<double>(std::max(samplesCommitted_, endpointCommittedThroughSamples_)) /
                                     kSampleRate,
                                 static_cast<std::int64_t>(accumulatedTokens_.size())};
    });
}

double StreamingAsrWorker::audioPositionSeconds() {
    return onStrand([&] { return static_cast<double>(totalSamplesReceived_) / kSampleRate; });
}

StreamingAsrWorker::EndpointProbe StreamingAsrWorker::endpointCommitProbe() {
    return onStrand([&] {
        return EndpointProbe{static_cast<double>(samplesCommitted_) / kSampleRate,
                             static_cast<double>(endpointCommittedThroughSamples_) / kSampleRate,
                             endpointPassCommitCount_};
    });
}

// ---- seam ledger

void StreamingAsrWorker::setSeamLedgerScope(std::shared_ptr<SeamLedger> ledger) {
    onStrand([&] { ledger_ = std::move(ledger); });
}

void StreamingAsrWorker::finishSeamLedger() {
    onStrand([&] {
        if (!ledger_) return;
        SeamLedger::writeVocabulary(vocabulary_->table());
        ledger_->close();
    });
}

StreamingAsrWorker::Inspection StreamingAsrWorker::inspect() {
    return onStrand([&] {
        Inspection s;
        s.totalSamplesReceived = totalSamplesReceived_;
        s.samplesCommitted = samplesCommitted_;
        s.globalFrameOffset = globalFrameOffset_;
        s.windowCount = windowCount_;
        s.bufferedSamples = audioBuffer_.size();
        s.historySamples = historyBuffer_.size();
        s.vadAccumulatorSamples = vadAccumulator_.size();
        s.accumulatedTokens = accumulatedTokens_;
        s.accumulatedGaps = accumulatedGaps_;
        s.previousActualStrideFrames = previousActualStrideFrames_;
        s.previousWindowUsedReducedStride = previousWindowUsedReducedStride_;
        s.isProcessingChunks = isProcessingChunks_;
        s.isFinalizing = isFinalizing_;
        s.buffersFrozen = buffersFrozen_;
        s.hasFinalized = hasFinalized_;
        s.pumpScheduled = pumpTask_.has_value();
        s.hasLatchedPumpError = latchedPumpError_ != nullptr;
        s.pumpRunCount = pumpRunCount_;
        s.pumpPeakBacklogSamples = pumpPeakBacklogSamples_;
        s.pumpSlowestPassMs = pumpSlowestPassMs_;
        s.pumpBacklogEpisodes = pumpBacklogEpisodes_;
        s.pumpBacklogEpisodeOpen = pumpBacklogEpisodeOpen_;
        s.vadSpeechChunkCount = vadSpeechChunkCount_;
        s.vadTotalChunkCount = vadTotalChunkCount_;
        s.vadChunkFailureCount = vadChunkFailureCount_;
        s.vadSessionGeneration = vadSessionGeneration_;
        s.lastWindowVadSpeechFraction = lastWindowVadSpeechFraction_;
        s.endpointCommittedThroughSamples = endpointCommittedThroughSamples_;
        s.endpointPassAttemptedThroughSamples = endpointPassAttemptedThroughSamples_;
        s.endpointPassProvisional = endpointPassProvisional_;
        s.endpointPassCommitCount = endpointPassCommitCount_;
        s.endpointFragmentPeelCount = endpointFragmentPeelCount_;
        s.lastEndpointRefusal = lastEndpointRefusal_;
        s.previewCallCount = previewCallCount_;
        s.previewReuseCount = previewReuseCount_;
        s.previewReuseByPair = previewReuseByPair_;
        s.previewGateBudgetFallbackCount = previewGateBudgetFallbackCount_;
        s.previewWindowCapCount = previewWindowCapCount_;
        s.previewConcurrentDecodeCount = previewConcurrentDecodeCount_;
        s.lastNonEmptyPreviewTokens = lastNonEmptyPreviewTokens_;
        s.previewHistory = previewHistory_;
        s.hasEphemeralDecode = lastEphemeralDecode_.has_value();
        s.seamRepairProbesUsed = seamRepairProbesUsed_;
        s.digitRunEvidence = digitRunEvidence_;
        s.digitRunJudged = digitRunJudged_;
        s.didWarnBufferRunaway = didWarnBufferRunaway_;
        s.decodesWaiting = static_cast<std::int64_t>(gate_.decoderGate().waitingCount());
        s.decoderBusy = gate_.decoderGate().isBusy();
        return s;
    });
}

std::string StreamingAsrWorker::detokenize(const std::vector<StreamingToken>& tokens) const {
    return quillmere::detokenize(tokens, *vocabulary_);
}

}  // namespace quillmere
