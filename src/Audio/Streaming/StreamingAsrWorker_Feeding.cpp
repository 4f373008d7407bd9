// Audio intake, voice activity per chunk, the processing trigger and the deferred decode pump.

#include "Audio/Streaming/StreamingAsrWorker.hpp"

#include "Audio/Streaming/StreamingAsrWorkerDetail.hpp"
#include "Audio/StreamingAsrConstants.hpp"
#include "Core/Cancellation.hpp"
#include "Utilities/DevLogger.hpp"
#include "Utilities/LiveLabelDiagnosticLog.hpp"

#include <fmt/format.h>

#include <cmath>

namespace quillmere {

using namespace detail;
using C = StreamingAsrConstants;

namespace {

struct ChunkLevels {
    float rmsDb = -200;
    float peakDb = -200;
};

ChunkLevels chunkLevels(std::span<const float> chunk) {
    if (chunk.empty()) return {};
    double squares = 0;
    float peak = 0;
    for (const float v : chunk) {
        squares += static_cast<double>(v) * v;
        peak = std::max(peak, std::fabs(v));
    }
    const double rms = std::sqrt(squares / static_cast<double>(chunk.size()));
    return {static_cast<float>(20.0 * std::log10(std::max(rms, 1e-10))),
            static_cast<float>(20.0 * std::log10(std::max(static_cast<double>(peak), 1e-10)))};
}

// Backlogs, in samples, at which an episode opens and closes.
constexpr std::int64_t kBacklogOpens = 360000;
constexpr std::int64_t kBacklogCloses = 180000;

}  // namespace

// The voice-activity state a chunk is detected under.
struct StreamingAsrWorker::VadTake {
    std::int64_t generation = 0;
    sonwright::VadStreamState state;
    std::vector<float> fresh;  // used when the staging buffer is still busy with another chunk
    bool usesStagingBuffer = false;
};

void StreamingAsrWorker::feedAudio(std::span<const float> samples, const std::stop_token& stop) {
    const auto n = static_cast<std::int64_t>(samples.size());
    const bool accepted = onStrand([&] {
        if (buffersFrozen_ || hasFinalized_) return false;
        if (isFinalizing_) {
            // Late audio of a finalizing worker joins its final chunk, up to one decode's worth.
            const std::int64_t room = C::maxEncoderSamples() - audioBuffer_.size();
            if (room >= 1) {
                const std::int64_t take = std::min(room, n);
                audioBuffer_.append(samples.first(static_cast<std::size_t>(take)));
                totalSamplesReceived_ += take;
            }
            return false;
        }
        audioBuffer_.append(samples);
        totalSamplesReceived_ += n;
        trimBufferIfRunaway();
        if (vad_) vadAccumulator_.append(samples);
        return true;
    });
    if (!accepted) return;
    if (vad_) {
        while (auto take = onStrand([&] { return takeVadChunk(); })) {
            const std::span<const float> chunk =
                take->usesStagingBuffer ? std::span<const float>(vadChunkBuffer_) : std::span<const float>(take->fresh);
            detectVadChunk(chunk, *take);
        }
    }
    triggerProcessingIfNeeded(stop);
}

std::optional<StreamingAsrWorker::VadTake> StreamingAsrWorker::takeVadChunk() {
    if (vadAccumulator_.size() < kVadChunkSamples) return std::nullopt;
    VadTake take{vadSessionGeneration_, vadStreamState_, {}, !vadChunkBufferInUse_};
    if (take.usesStagingBuffer) {
        vadChunkBufferInUse_ = true;
        vadAccumulator_.copy(0, kVadChunkSamples, vadChunkBuffer_.data());
    } else {
        take.fresh = vadAccumulator_.copy(0, kVadChunkSamples);
    }
    vadAccumulator_.dropFront(kVadChunkSamples);
    return take;
}

void StreamingAsrWorker::processVadChunk(std::span<const float> chunk) {
    if (!vad_) return;
    VadTake take = onStrand([&] { return VadTake{vadSessionGeneration_, vadStreamState_, {}, false}; });
    detectVadChunk(chunk, take);
}

void StreamingAsrWorker::detectVadChunk(std::span<const float> chunk, const VadTake& take) {
    const ChunkLevels levels = chunkLevels(chunk);
    std::optional<sonwright::VadStreamResult> result;
    std::exception_ptr failure;
    try {
        result = vad_->processStreamingChunk(chunk, take.state);
    } catch (...) {
        failure = std::current_exception();
    }
    onStrand([&] {
        if (take.usesStagingBuffer) vadChunkBufferInUse_ = false;
        const std::int64_t current = vadSessionGeneration_;
        if (current != take.generation) {
            Log::asr().debug([&] {
                return fmt::format("⚠️ [VAD:{}] discarding stale {}chunk{} (generation {} → {})",
                                   sourceName(source_), failure ? "FAILED " : "", failure ? "" : " result",
                                   take.generation, current);
            });
            return;
        }
        const float threshold = vadSpeechProbabilityThreshold();
        if (failure) {
            // The chunk still takes its place, as speech, so the lists stay aligned with the audio.
            ++vadTotalChunkCount_;
            vadChunkProbabilities_.push_back(1.0F);
            vadChunkRMSDb_.push_back(levels.rmsDb);
            vadChunkPeakDb_.push_back(levels.peakDb);
            ++vadSpeechChunkCount_;
            const std::int64_t n = ++vadChunkFailureCount_;
            if (n <= 3 || n % 50 == 0) {
                Log::asr().warning(fmt::format("⚠️ [VAD:{}] chunk processing failed ({}) — kept alignment with a "
                                               "speech-biased placeholder (session failures: {}): {}",
                                               sourceName(source_), errorTypeName(failure), n,
                                               errorDescription(failure)),
                                   true);
            }
            return;
        }
        const bool wasTriggered = vadStreamState_.triggered;
        vadStreamState_ = result->state;
        ++vadTotalChunkCount_;
        vadChunkProbabilities_.push_back(result->probability);
        vadChunkRMSDb_.push_back(levels.rmsDb);
        vadChunkPeakDb_.push_back(levels.peakDb);
        if (result->probability >= threshold) ++vadSpeechChunkCount_;
        const bool triggered = vadStreamState_.triggered;
        vadSpeechActive_.store(triggered);
        if (triggered && !wasTriggered && !firstVadActiveStampedThisSession_ && LiveLabelDiagnosticLog::targetPath()) {
            firstVadActiveStampedThisSession_ = true;
            const auto c = static_cast<double>(vadChunkProbabilities_.size());
            std::lock_guard lock(boxMutex_);
            firstVadActiveAudioSeconds_ = (c - 1) * static_cast<double>(kVadChunkSamples) / kSampleRate;
        }
        if (triggered != wasTriggered) {
            Log::asr().debug([&] {
                return fmt::format("🔇 [VAD:{}] {} prob={:.3f} window={}/{}", sourceName(source_),
                                   wasTriggered ? "speech→silence" : "silence→speech", result->probability,
                                   vadSpeechChunkCount_, vadTotalChunkCount_);
            });
        }
    });
}

std::optional<std::vector<float>> StreamingAsrWorker::getVadProbabilities() {
    return onStrand([&]() -> std::optional<std::vector<float>> {
        if (vadChunkProbabilities_.empty()) return std::nullopt;
        return vadChunkProbabilities_;
    });
}

std::vector<float> StreamingAsrWorker::getVadChunkRMSDb() {
    return onStrand([&] { return vadChunkRMSDb_; });
}

std::vector<float> StreamingAsrWorker::getVadChunkPeakDb() {
    return onStrand([&] { return vadChunkPeakDb_; });
}

StreamingAsrWorker::LevelsDb StreamingAsrWorker::getVadChunkLevelsDb() {
    return onStrand([&] { return LevelsDb{vadChunkRMSDb_, vadChunkPeakDb_}; });
}

// ---- starting decodes

void StreamingAsrWorker::triggerProcessingIfNeeded(const std::stop_token& stop) {
    std::exception_ptr latched;
    const bool due = onStrand([&] {
        const std::int64_t n = audioBuffer_.size();
        bool isDue = n >= C::processingTriggerSamples();
        if (!isDue) {
            const std::int64_t latest = samplesCommitted_ + n - C::endpointSilenceSamples();
            const std::int64_t nextAttempt =
                endpointPassAttemptedThroughSamples_ + static_cast<std::int64_t>(kSampleRate);
            if (latest >= nextAttempt) {
                if (auto plan = currentEndpointCommitPlan())
                    isDue = samplesCommitted_ + plan->strideSamples >= nextAttempt;
            }
        }
        if (deferDecodeOnFeed_) {
            latched = std::exchange(latchedPumpError_, nullptr);
            if (isDue) schedulePumpIfNeeded();
        }
        return isDue;
    });
    if (deferDecodeOnFeed_) {
        if (latched) std::rethrow_exception(latched);
        return;
    }
    if (due) processBufferedChunks(false, stop);
}

void StreamingAsrWorker::schedulePumpIfNeeded() {
    if (isFinalizing_ || hasFinalized_ || pumpTask_) return;
    pumpTask_ = Task<void>::run([weak = weak_from_this()](std::stop_token stop) {
        if (auto self = weak.lock()) self->runDeferredPump(stop);
    });
}

void StreamingAsrWorker::runDeferredPump(const std::stop_token& stop) {
    const auto start = clock_->now();
    const std::int64_t before = onStrand([&] { return audioBuffer_.size(); });
    std::exception_ptr failure;
    try {
        processBufferedChunks(false, stop);
    } catch (const CancellationError&) {
        onStrand([&] { pumpTask_.reset(); });
        return;
    } catch (...) {
        failure = std::current_exception();
    }
    const double elapsed = millisecondsSince(*clock_, start);
    onStrand([&] {
        const std::int64_t after = audioBuffer_.size();
        Log::asr().debug([&] {
            std::string line = fmt::format("⏱️  [deferredPump:{}] {:.0f}ms, backlog {:.1f}s→{:.1f}s",
                                           sourceName(source_), elapsed, static_cast<double>(before) / kSampleRate,
                                           static_cast<double>(after) / kSampleRate);
            if (failure) line += " FAILED: " + errorDescription(failure);
            return line;
        });
        // An error nobody surfaced yet is replaced: only the latest is thrown by the next feed.
        if (failure) latchedPumpError_ = failure;
        ++pumpRunCount_;
        pumpPeakBacklogSamples_ = std::max(pumpPeakBacklogSamples_, before);
        pumpSlowestPassMs_ = std::max(pumpSlowestPassMs_, elapsed);
        noteBacklogAfterPump(after, elapsed);
        pumpTask_.reset();
    });
}

std::optional<bool> StreamingAsrWorker::backlogEpisodeChange(bool episodeOpen, std::int64_t backlog) {
    if (backlog >= kBacklogOpens) return episodeOpen ? std::nullopt : std::optional<bool>(true);
    if (backlog <= kBacklogCloses && episodeOpen) return false;
    return std::nullopt;
}

void StreamingAsrWorker::noteBacklogAfterPump(std::int64_t backlog, double elapsedMs) {
    const auto change = backlogEpisodeChange(pumpBacklogEpisodeOpen_, backlog);
    if (!change) return;
    if (*change) {
        pumpBacklogEpisodeOpen_ = true;
        ++pumpBacklogEpisodes_;
        const std::string message = fmt::format(
            "[deferredPump:{}] decode is falling behind — backlog {:.1f}s after a {:.0f}ms pass (trim floor {:.1f}s). "
            "Audio is still intact; past the floor it is not.",
            sourceName(source_), static_cast<double>(backlog) / kSampleRate, elapsedMs,
            static_cast<double>(C::maxBufferedSamples()) / kSampleRate);
        if (!pumpBacklogWarned_) {
            pumpBacklogWarned_ = true;
            Log::asr().warning("⚠️ " + message, true);
        } else {
            Log::asr().debug([&] { return fmt::format("⚠️  {} [episode {}]", message, pumpBacklogEpisodes_); });
        }
        return;
    }
    pumpBacklogEpisodeOpen_ = false;
    Log::asr().debug([&] {
        return fmt::format("⏱️  [deferredPump:{}] decode caught back up — backlog {:.1f}s, no audio trimmed",
                           sourceName(source_), static_cast<double>(backlog) / kSampleRate);
    });
}

// ---- the buffers

void StreamingAsrWorker::trimBufferIfRunaway() {
    if (isProcessingChunks_ || pumpTask_) return;
    const std::int64_t count = audioBuffer_.size();
    if (count <= C::maxBufferedSamples()) return;
    // Whole frames only: the buffer keeps starting on the frame grid, so `globalFrameOffset` stays
    // `samplesCommitted` / 1,280 and token times never drift from the samples they came from.
    const std::int64_t excess = (count - C::maxBufferedSamples() + kFrameSamples - 1) / kFrameSamples * kFrameSamples;
    audioBuffer_.dropFront(excess);
    samplesCommitted_ += excess;
    globalFrameOffset_ += excess / kFrameSamples;
    if (!didWarnBufferRunaway_) {
        didWarnBufferRunaway_ = true;
        Log::asr().error(
            fmt::format("⚠️  [StreamingAsrWorker:{}] audio buffer runaway (>{} samples) — trimming {}; a "
                        "sustained ASR stall, the channel will be recovered from the WAV",
                        sourceName(source_), C::maxBufferedSamples(), excess));
    }
}

void StreamingAsrWorker::appendToHistory(std::span<const float> samples) {
    historyBuffer_.append(samples);
    historyBuffer_.keepLast(C::leftContextSamples());
}

void StreamingAsrWorker::appendPrefixToHistory(std::int64_t n) {
    const auto [first, second] = audioBuffer_.runs(0, n);
    historyBuffer_.append(first);
    historyBuffer_.append(second);
    historyBuffer_.keepLast(C::leftContextSamples());
}

}  // namespace quillmere
