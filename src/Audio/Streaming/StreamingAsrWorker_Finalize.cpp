// The end of a channel: waiting for in-flight work, reset, finalize with its salvage path, the
// speech-end wait and the final chunk's decode with its two rescue probes.

#include "Audio/Streaming/StreamingAsrWorker.hpp"

#include "Audio/EofSilenceTrim.hpp"
#include "Audio/Streaming/CommitCensus.hpp"
#include "Audio/Streaming/SeamLedger.hpp"
#include "Audio/Streaming/SeamRepairCoordinator.hpp"
#include "Audio/Streaming/StreamingAsrError.hpp"
#include "Audio/Streaming/StreamingAsrWorkerDetail.hpp"
#include "Audio/Streaming/TimestampMerger.hpp"
#include "Audio/StreamingAsrConstants.hpp"
#include "Core/Cancellation.hpp"
#include "Utilities/DevLogger.hpp"
#include "Utilities/Signposts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace quillmere {

using namespace detail;
using C = StreamingAsrConstants;

namespace {

constexpr double kPollSeconds = 0.005;
constexpr double kResetWaitSeconds = 5.0;
// The speech-end wait: the tail's last 0.1 s, loud at an RMS of 0.018.
constexpr float kSpeechTailRms = 0.018F;
constexpr std::int64_t kStoppedGrowingSamples = 800;
constexpr std::int64_t kEnoughGrowthSamples = 3199;
// The final chunk's rescue: a block louder than -45 dB, 0.5 s kept after it, 1 s the least trim.
constexpr double kLoudBlockMeanSquare = 3.1622778e-5;
constexpr std::int64_t kTailKeptSamples = 8000;
constexpr std::int64_t kLeastTrimSamples = 15999;
constexpr std::int64_t kWarmupGuardFrames = 13;

struct TailState {
    std::int64_t count = 0;
    float tailRms = 0;
};

}  // namespace

// ---- waiting for in-flight work

void StreamingAsrWorker::waitForProcessingToComplete(double timeout, const std::stop_token& stop) {
    const auto start = clock_->now();
    const auto deadline = start + Clock::seconds(timeout);
    std::int64_t polls = 0;
    while (onStrand([&] { return isProcessingChunks_; })) {
        if (clock_->now() > deadline) {
            Log::asr().error(fmt::format("⚠️  [waitForProcessingToComplete:{}] TIMEOUT after {:.1f}s",
                                         sourceName(source_), timeout));
            throw StreamingAsrError::processingFailed("Timeout waiting for chunk processing to complete");
        }
        ++polls;
        sleepFor(kPollSeconds, stop, *clock_);
    }
    const double ms = millisecondsSince(*clock_, start);
    if (ms >= 1) {
        Log::asr().debug([&] {
            return fmt::format("⏱️  [waitForProcessingToComplete:{}] waited {:.1f}ms ({} polls, budget {:.1f}s)",
                               sourceName(source_), ms, polls, timeout);
        });
    }
}

// ---- reset

void StreamingAsrWorker::reset(const std::stop_token& stop) {
    waitForProcessingToComplete(kResetWaitSeconds, stop);
    // A scheduled pump would run its pass over the next stream: cancel it and wait until it is gone.
    if (auto pump = onStrand([&] { return pumpTask_; })) {
        pump->cancel();
        pump->wait();
    }
    const bool cleared = onStrand([&] {
        const std::string src = sourceName(source_);
        if (audioBuffer_.empty() && accumulatedTokens_.empty() && historyBuffer_.empty() && !hasFinalized_ &&
            !latchedPumpError_) {
            Log::asr().debug([&] { return fmt::format("[StreamingAsrWorker.reset:{}] Already clean, skipping", src); });
            return false;
        }
        audioBuffer_.clear();
        accumulatedTokens_.clear();
        accumulatedGaps_.clear();
        committedTokenHighWater_.store(0);
        seamRepairProbesUsed_ = 0;
        historyBuffer_.clear();
        totalSamplesReceived_ = 0;
        samplesCommitted_ = 0;
        endpointCommittedThroughSamples_ = 0;
        committedFrontierSnapshot_.store(0);
        endpointPassAttemptedThroughSamples_ = 0;
        endpointPassProvisional_.reset();
        endpointPassCommitCount_ = 0;
        endpointFragmentPeelCount_ = 0;
        globalFrameOffset_ = 0;
        windowCount_ = 0;
        previousWindowUsedReducedStride_ = false;
        previousActualStrideFrames_ = C::strideFrames();
        lastNonEmptyPreviewTokens_.clear();
        lastNonEmptyPreviewFrameOffset_ = 0;
        lastNonEmptyPreviewDecodeEdge_.reset();
        previewHistory_.clear();
        lastNonEmptyPreviewAtReceivedSamples_ = 0;
        lastEphemeralDecode_.reset();
        previewReuseCount_ = 0;
        previewReuseByPair_.clear();
        previewGateBudgetFallbackCount_ = 0;
        previewWindowCapCount_ = 0;
        buffersFrozen_ = false;
        hasFinalized_ = false;
        didWarnBufferRunaway_ = false;
        pumpTask_.reset();
        latchedPumpError_ = nullptr;
        vadStreamState_ = sonwright::VadStreamState::initial();
        vadAccumulator_.clear();
        vadSpeechChunkCount_ = 0;
        vadTotalChunkCount_ = 0;
        lastWindowVadSpeechFraction_.reset();
        vadChunkProbabilities_.clear();
        vadChunkRMSDb_.clear();
        vadChunkPeakDb_.clear();
        vadChunkFailureCount_ = 0;
        ++vadSessionGeneration_;
        firstVadActiveStampedThisSession_ = false;
        ++workGeneration_;
        {
            std::lock_guard lock(boxMutex_);
            finalizeFailureKind_.reset();
            firstVadActiveAudioSeconds_.reset();
        }
        Log::asr().debug([&] { return fmt::format("[StreamingAsrWorker.reset:{}] Session reset", src); });
        return true;
    });
    // A stopped worker decodes again after a reset.
    std::lock_guard lock(boxMutex_);
    if (cleared && workerStop_.stop_requested()) workerStop_ = std::stop_source();
}

// ---- finalize

StreamingAsrResult StreamingAsrWorker::finalize(bool trimTrailingSilence, const std::stop_token& stop) {
    Signposts::Interval interval("asrFinalize");
    const std::string src = sourceName(source_);
    struct Begin {
        std::exception_ptr latched;
        bool deferred = false;
        std::int64_t bufferedAtStart = 0;
    };
    const Begin begin = onStrand([&] {
        if (hasFinalized_) throw StreamingAsrError::processingFailed("Worker already finalized");
        if (isFinalizing_) throw StreamingAsrError::processingFailed("Finalize already in progress");
        isFinalizing_ = true;
        return Begin{std::exchange(latchedPumpError_, nullptr), deferDecodeOnFeed_, audioBuffer_.size()};
    });
    std::optional<std::string> failureKind;
    if (begin.latched) {
        Log::asr().warning(fmt::format("⚠️  [finalize:{}] a deferred-decode pump failure was never surfaced to a "
                                       "feedAudio caller before stop ({}: {})",
                                       src, errorTypeName(begin.latched), errorDescription(begin.latched)),
                           true);
        // Not a complete transcript: the pass that failed may have lost audio. Later steps name a
        // worse failure in its place.
        failureKind = "deferredPump:" + errorTypeName(begin.latched);
    }
    const auto start = clock_->now();
    const double limit = begin.deferred ? C::finalizeProcessingWaitSeconds() : kResetWaitSeconds;
    const StopLink link(stop, workerStopToken());
    std::string step = "drainDeferredWindows";
    std::int64_t speechWaitMs = 0;
    std::exception_ptr failure;
    try {
        waitForProcessingToComplete(limit, link.token());
        processBufferedChunks(true, link.token());
        if (begin.deferred) {
            const std::int64_t now = onStrand([&] { return audioBuffer_.size(); });
            Log::asr().debug([&] {
                return fmt::format("⏱️  [finalizeDrain:{}] pending={:.1f}s → {:.1f}s {}", src,
                                   static_cast<double>(begin.bufferedAtStart) / kSampleRate,
                                   static_cast<double>(now) / kSampleRate,
                                   begin.bufferedAtStart >= C::processingTriggerSamples()
                                       ? "(caught a full window the pump hadn't reached)"
                                       : "(sub-window tail only)");
            });
        }
        step = "waitProcessing";
        waitForProcessingToComplete(limit, link.token());
        step = "waitSpeechEnd";
        speechWaitMs = waitForSpeechToEnd(link.token());
        const std::vector<float> finalChunk = onStrand([&] {
            buffersFrozen_ = true;
            return audioBuffer_.copyAll();
        });
        step = "finalChunkDecode";
        try {
            processFinalChunk(&finalChunk, link.token());
        } catch (const CancellationError&) {
            throw;
        } catch (const std::exception& error) {
            Log::asr().warning(fmt::format("⚠️  [finalize:{}] final-chunk decode failed ({}) — retrying once",
                                           src, error.what()),
                               true);
            step = "finalChunkRetry";
            processFinalChunk(&finalChunk, link.token());
        }
        const auto remainder = onStrand([&] {
            audioBuffer_.clear();
            auto samples = vadAccumulator_.copyAll();
            vadAccumulator_.clear();
            return samples;
        });
        if (!remainder.empty()) {
            std::vector<float> chunk = remainder;
            chunk.resize(static_cast<std::size_t>(kVadChunkSamples), remainder.back());
            processVadChunk(chunk);
            Log::asr().debug([&] {
                return fmt::format("🔇 [VAD:{}] flushed final chunk, totalProbs={}", src,
                                   onStrand([&] { return vadChunkProbabilities_.size(); }));
            });
        } else if (vad_) {
            Log::asr().debug([&] {
                return fmt::format("🔇 [VAD:{}] accumulator empty at finalize, totalProbs={}", src,
                                   onStrand([&] { return vadChunkProbabilities_.size(); }));
            });
        }
    } catch (const CancellationError&) {
        if (stop.stop_requested()) {
            onStrand([&] {
                isFinalizing_ = false;
                buffersFrozen_ = false;
            });
            throw CancellationError();
        }
        // The worker was stopped: its waits ended without the caller asking, so this is a failure.
        failure = std::make_exception_ptr(StreamingAsrError::processingFailed("Worker stopped while finalizing"));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        failureKind = step + ":" + errorTypeName(failure);
        Log::asr().error(fmt::format("❌ [finalize:{}] tail finalize failed at {} ({}: {}) — salvaging {} committed "
                                     "tokens",
                                     src, step, errorTypeName(failure), errorDescription(failure),
                                     onStrand([&] { return accumulatedTokens_.size(); })));
    }
    if (failureKind) {
        std::lock_guard lock(boxMutex_);
        finalizeFailureKind_ = failureKind;
    }
    return onStrand([&] { return closeFinalize(trimTrailingSilence, begin.deferred, speechWaitMs, start); });
}

StreamingAsrResult StreamingAsrWorker::closeFinalize(bool trimTrailingSilence, bool deferred, std::int64_t speechWaitMs,
                                                     Clock::TimePoint start) {
    const std::string src = sourceName(source_);
    if (trimTrailingSilence) {
        auto kept = EofSilenceTrim::applyToTokens(accumulatedTokens_, vadChunkProbabilities_, 0.15F, 3,
                                                  EofSilenceTrim::dictationTrimEnabled(), src);
        if (kept.size() < accumulatedTokens_.size()) {
            std::vector<StreamingToken> dropped;
            std::size_t k = 0;
            for (const auto& token : accumulatedTokens_) {
                if (k < kept.size() && token.tokenId == kept[k].tokenId && token.frameIndex == kept[k].frameIndex &&
                    token.confidence == kept[k].confidence) {
                    ++k;
                } else {
                    dropped.push_back(token);
                }
            }
            float sum = 0, low = 0, high = 0;
            for (std::size_t i = 0; i < dropped.size(); ++i) {
                const float c = dropped[i].confidence;
                sum += c;
                low = i ? std::min(low, c) : c;
                high = i ? std::max(high, c) : c;
            }
            const float mean = dropped.empty() ? 0.0F : sum / static_cast<float>(dropped.size());
            Log::asr().debug([&] {
                return fmt::format("🔇 [finalize:{}] trailing-silence trim dropped {} token(s) [conf min={:.2f} "
                                   "mean={:.2f} max={:.2f}]: '{}'",
                                   src, dropped.size(), low, mean, high, detokenize(dropped));
            });
            Log::asr().debug([&] {
                std::string items;
                for (const auto& token : dropped)
                    items += fmt::format("{}f{}@{:.2f}", items.empty() ? "" : " ", token.frameIndex, token.confidence);
                return fmt::format("🔇 [finalize:{}] trim detail: {}", src, items);
            });
            if (SeamLedger::isEnabled() && ledger_) {
                ledger_->gate(SeamLedger::GateRecord("eofTrim", dropped, {}, {}, {}, {}, mean,
                                                     "dictation trailing-silence trim"));
            }
            std::vector<StreamingToken> before;
            if (SeamLedger::isEnabled()) before = accumulatedTokens_;
            accumulatedTokens_ = std::move(kept);
            if (ledger_) ledger_->commitDelta("eofTrim", "eofTrim", before, accumulatedTokens_, false);
        }
    }
    const std::int64_t committed = samplesCommitted_;
    std::string text = detokenize(accumulatedTokens_);
    if (SeamLedger::isEnabled() && ledger_) {
        SeamLedger::writeVocabulary(vocabulary_->table());
        SeamLedger::VadRecord vad;
        vad.probs = vadChunkProbabilities_;
        ledger_->vad(vad);
        const auto words = SeamRepairCoordinator::wordsOf(accumulatedTokens_, vocabulary_->table());
        SeamLedger::FinalRecord record;
        for (const auto& word : words) {
            record.words.push_back(word.word);
            record.wf0.push_back(SeamLedger::secondsToFrames(word.start));
            record.wf1.push_back(SeamLedger::secondsToFrames(word.end));
        }
        record.tok = SeamLedger::TokenRun(accumulatedTokens_);
        ledger_->final(record);
        ledger_->finish();
    }
    if (CommitCensus::commitCensusEnabled()) {
        const auto blanks = std::count_if(accumulatedTokens_.begin(), accumulatedTokens_.end(),
                                          [](const auto& token) { return token.tokenId == kBlankId; });
        Log::asr().debug([&] {
            return fmt::format("🧮 [CommitCensus:final:{}] {} tokens ({} blank) at finalize entry: «{}»", src,
                               accumulatedTokens_.size(), blanks, text);
        });
    }
    Log::asr().debug([&] {
        return fmt::format("⏱️  [StreamingAsrWorker.finalize:{}] {:.1f}ms{}, totalTokens={}", src,
                           millisecondsSince(*clock_, start),
                           speechWaitMs >= 1 ? fmt::format(" (VAD: {}ms)", speechWaitMs) : std::string(),
                           accumulatedTokens_.size());
    });
    const auto peak = fmt::format("{:.1f}s", static_cast<double>(pumpPeakBacklogSamples_) / kSampleRate);
    Log::asr().debug([&] {
        std::string pairs;
        for (const auto& [key, value] : previewReuseByPair_)
            pairs += fmt::format("{}{}={}", pairs.empty() ? "" : ",", key, value);
        std::string pump;
        if (deferred) {
            pump =
                fmt::format(", deferredPump(runs={}, peakBacklog={}/45.0s, slowestPass={:.0f}ms, backlogEpisodes={})",
                            pumpRunCount_, peak, pumpSlowestPassMs_, pumpBacklogEpisodes_);
        }
        return fmt::format("📋 [StreamingAsrWorker.finalize:{}] driving profile: windows={}, previews={}, "
                           "previewReuses={} ({}), previewConcurrentDecodes={}, previewGateBudgetFallbacks={}, "
                           "previewWindowCaps={}, samplesReceived={} ({:.1f}s), committedTokens={}{}",
                           src, windowCount_, previewCallCount_, previewReuseCount_, pairs,
                           previewConcurrentDecodeCount_, previewGateBudgetFallbackCount_, previewWindowCapCount_,
                           totalSamplesReceived_, static_cast<double>(totalSamplesReceived_) / kSampleRate,
                           accumulatedTokens_.size(), pump);
    });
    if (deferred && pumpBacklogWarned_) {
        Log::asr().warning(
            fmt::format("⚠️ [deferredPump:{}] ran behind {}× this meeting — peak backlog {} vs 45.0s trim "
                        "floor, slowest pass {:.0f}ms. No audio was trimmed unless a runaway-trim "
                        "warning also appears above.",
                        src, pumpBacklogEpisodes_, peak, pumpSlowestPassMs_),
            true);
    }
    hasFinalized_ = true;
    isFinalizing_ = false;
    buffersFrozen_ = false;
    // A pass still suspended in a decode from before this finalize changes nothing any more.
    ++workGeneration_;
    return StreamingAsrResult{std::move(text), accumulatedTokens_, static_cast<double>(committed) / kSampleRate, true};
}

// ---- the speech-end wait

std::int64_t StreamingAsrWorker::waitForSpeechToEnd(const std::stop_token& stop) {
    auto tail = [&] {
        return onStrand([&] {
            const std::int64_t count = audioBuffer_.size();
            const std::int64_t n = std::min<std::int64_t>(count, 1600);
            return TailState{count, calculateTailRms(audioBuffer_.copy(count - n, n))};
        });
    };
    const TailState initial = tail();
    if (initial.tailRms < kSpeechTailRms) return 0;
    sleepFor(0.1, stop, *clock_);
    TailState previous = tail();
    std::int64_t growth = previous.count - initial.count;
    std::int64_t polls = 0;
    if (previous.count > 0 && previous.tailRms >= kSpeechTailRms) {
        while (true) {
            sleepFor(0.15, stop, *clock_);
            ++polls;
            const TailState now = tail();
            growth = now.count - initial.count;
            const std::int64_t fresh = now.count - previous.count;
            if (fresh < kStoppedGrowingSamples || growth > kEnoughGrowthSamples || polls == 2) break;
            previous = now;
            if (now.tailRms < kSpeechTailRms) break;
        }
    }
    const std::int64_t waited = 100 + 150 * polls;
    Log::asr().debug([&] {
        return fmt::format("⏱️  [VAD:{}] waited {}ms ({} iter) +100ms initial, growth={} samples",
                           sourceName(source_), waited, polls, growth);
    });
    return waited;
}

// ---- the final chunk

namespace {

// The final chunk cut 0.5 s after its last loud block, when that removes more than a second.
std::optional<std::vector<float>> trailingSilenceTrim(const std::vector<float>& audio) {
    const auto n = static_cast<std::int64_t>(audio.size());
    if (n == 0) return std::nullopt;
    for (std::int64_t block = (n - 1) / kFrameSamples * kFrameSamples; block >= 0; block -= kFrameSamples) {
        const std::int64_t end = std::min(block + kFrameSamples, n);
        double squares = 0;
        for (std::int64_t i = block; i < end; ++i)
            squares += static_cast<double>(audio[static_cast<std::size_t>(i)]) * audio[static_cast<std::size_t>(i)];
        if (squares / static_cast<double>(end - block) > kLoudBlockMeanSquare) {
            const std::int64_t cut = std::min(end + kTailKeptSamples, n);
            if (n - cut > kLeastTrimSamples) return std::vector<float>(audio.begin(), audio.begin() + cut);
            return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace

void StreamingAsrWorker::processFinalChunk(const std::vector<float>* buffer, const std::stop_token& stop) {
    const std::vector<float> audio = buffer ? *buffer : onStrand([&] { return audioBuffer_.copyAll(); });
    if (audio.empty()) return;
    const auto n = static_cast<std::int64_t>(audio.size());
    const std::string src = sourceName(source_);
    struct Start {
        std::int64_t windowCount = 0;
        std::int64_t globalFrameOffset = 0;
        std::int64_t lastFrame = -kWarmupGuardFrames;
    };
    const Start start = onStrand([&] {
        Start s{windowCount_, globalFrameOffset_,
                committedFrontierFrame(accumulatedTokens_).value_or(-kWarmupGuardFrames)};
        Log::asr().debug([&] {
            return fmt::format("📦 [FinalChunk:{}] Processing {} samples ({:.1f}s), windowCount={}, globalOffset={}",
                               src, n, static_cast<double>(n) / kSampleRate, s.windowCount, s.globalFrameOffset);
        });
        return s;
    });
    std::optional<std::int64_t> floor;
    if (C::finalizeWarmupEmit()) floor = start.lastFrame + kWarmupGuardFrames - start.globalFrameOffset;

    auto decode = [&](const std::vector<float>& samples, const char* purpose) {
        return processWithLeftContext(samples, purpose, floor, false, true, std::nullopt, std::nullopt,
                                      start.globalFrameOffset, nullptr, stop);
    };
    WindowDecode main = decode(audio, "final chunk");
    std::vector<StreamingToken> tokens = main.tokens;
    float blankRatio = main.blankRatio;
    const double level = rmsDb(audio);
    if (C::finalizeFailureRetry() && tokens.empty() && blankRatio > 0.95F && level > -40.0) {
        const auto trimmed = trailingSilenceTrim(audio);
        Log::asr().debug([&] {
            return trimmed
                       ? fmt::format("🩹 [finalizeRetry:{}] final-chunk decode failure (blankRatio={:.2f}) — probe "
                                     "1: trailing-silence trim {}→{} samples",
                                     src, blankRatio, n, trimmed->size())
                       : fmt::format("🩹 [finalizeRetry:{}] final-chunk decode failure (blankRatio={:.2f}) — no "
                                     "meaningful trailing-silence trim, skipping to cold probe",
                                     src, blankRatio);
        });
        auto recovered = [&](const std::vector<StreamingToken>& found) {
            Log::asr().debug(
                [&] { return fmt::format("🩹 [finalizeRetry:{}] recovered {} tokens", src, found.size()); });
        };
        if (trimmed) {
            try {
                auto probe = decode(*trimmed, "final chunk retry(trim)");
                tokens = probe.tokens;
                blankRatio = probe.blankRatio;
            } catch (const std::exception&) {
                tokens.clear();
            }
            if (!tokens.empty()) recovered(tokens);
        }
        if (tokens.empty()) {
            const std::vector<float>& probed = trimmed ? *trimmed : audio;
            Log::asr().debug([&] {
                return fmt::format("🩹 [finalizeRetry:{}] probe 2: decode without left audio context, {} samples",
                                   src, probed.size());
            });
            try {
                auto probe = processChunk(ChunkAudio{&probed, 0}, 0, true, std::nullopt, true, std::nullopt,
                                          SeamLedger::WindowKind::finalize, start.globalFrameOffset, {}, stop);
                tokens = probe.tokens;
                blankRatio = probe.blankRatio;
            } catch (const std::exception&) {
                tokens.clear();
            }
            if (!tokens.empty()) {
                recovered(tokens);
            } else {
                {
                    std::lock_guard lock(boxMutex_);
                    finalizeFailureKind_ = "finalTail:decoderFailure";
                }
                Log::asr().warning(
                    fmt::format("🩹 [finalizeRetry:{}] both probes empty — tail unrecoverable this pass "
                                "({:.1f}s, rms={:.1f}dB, blankRatio={:.2f}, trimmed={}) — routing to "
                                "the batch WAV re-decode",
                                src, static_cast<double>(n) / kSampleRate, level, blankRatio, trimmed.has_value()),
                    true);
            }
        }
    }

    onStrand([&] {
        if (tokens.empty()) {
            Log::asr().debug([&] { return fmt::format("📦 [FinalChunk:{}] LOCAL: 0 tokens!", src); });
        } else {
            Log::asr().debug([&] {
                const auto [low, high] = frameRange(tokens);
                return fmt::format("📦 [FinalChunk:{}] LOCAL: {} tokens, frames={}-{}", src, tokens.size(), low, high);
            });
            Log::asr().debug([&] {
                return fmt::format("📦 [FinalChunk:{}] LOCAL TOKENS: {}", src, tokenList(tokens, *vocabulary_));
            });
        }
        const auto global = addGlobalOffset(tokens, start.globalFrameOffset);
        if (!global.empty()) {
            Log::asr().debug([&] {
                const auto [low, high] = frameRange(global);
                return fmt::format("📦 [FinalChunk:{}] GLOBAL: {} tokens, frames={}-{} (offset={})", src, global.size(),
                                   low, high, start.globalFrameOffset);
            });
        }
        Log::asr().debug([&] {
            if (accumulatedTokens_.empty())
                return fmt::format("📦 [FinalChunk:{}] ACCUMULATED before merge: empty", src);
            const auto [low, high] = frameRange(accumulatedTokens_);
            return fmt::format("📦 [FinalChunk:{}] ACCUMULATED before merge: {} tokens, frames={}-{}", src,
                               accumulatedTokens_.size(), low, high);
        });
        if (!global.empty()) {
            truncateEndpointPassTokens("final decode replaces the provisional pass");
        } else {
            endpointPassProvisional_.reset();
        }
        std::vector<StreamingToken> before;
        if (SeamLedger::isEnabled()) before = accumulatedTokens_;
        const std::string commitSource = ledger_ ? "w" + std::to_string(ledger_->currentWindowId()) : std::string();
        if (start.windowCount != 0) {
            const std::size_t countBefore = accumulatedTokens_.size();
            auto merged = TimestampMerger::merge(accumulatedTokens_, global, globalFrameOffset_, &vocabulary_->table(),
                                                 ledger_.get(), accumulatedGaps_);
            merged = stripInventedCurrency(merged, windowCount_, "finalMerge").tokens;
            merged = verbalizeDigitRuns(merged, windowCount_, "finalMerge");
            accumulatedTokens_ = verbalizeAllNumbers(merged);
            if (ledger_) ledger_->commitDelta("finalMerge", commitSource, before, accumulatedTokens_, true);
            Log::asr().debug([&] {
                return fmt::format("📦 [FinalChunk:{}] Merged: before={}, newChunk={}, after={}", src, countBefore,
                                   global.size(), accumulatedTokens_.size());
            });
        } else {
            accumulatedTokens_ = verbalizeAllNumbers(verbalizeDigitRuns(global, windowCount_, "finalWindow0"));
            if (ledger_) ledger_->commitDelta("finalWindow0", commitSource, before, accumulatedTokens_, false);
            Log::asr().debug([&] {
                return fmt::format("📦 [FinalChunk:{}] First window, set accumulated={} tokens", src,
                                   accumulatedTokens_.size());
            });
        }
        if (!accumulatedTokens_.empty()) {
            Log::asr().debug([&] {
                const auto [low, high] = frameRange(accumulatedTokens_);
                return fmt::format("📦 [FinalChunk:{}] ACCUMULATED after merge: {} tokens, frames={}-{}", src,
                                   accumulatedTokens_.size(), low, high);
            });
        }
        Log::asr().debug([&] {
            return fmt::format("🪟 [WindowBoundary:{}] kind=final index={} startFrame={} endFrame={} strideFrames={} "
                               "startSample={} endSample={}",
                               src, windowCount_ + 1, globalFrameOffset_, globalFrameOffset_ + n / kFrameSamples,
                               n / kFrameSamples, samplesCommitted_, samplesCommitted_ + n);
        });
        samplesCommitted_ += n;
        ++windowCount_;
        committedTokenHighWater_.store(
            std::max(committedTokenHighWater_.load(), static_cast<std::int64_t>(accumulatedTokens_.size())));
        Log::asr().debug([&] {
            return fmt::format("📦 [Final:{}] tokens={}, accumulated={}", src, global.size(), accumulatedTokens_.size());
        });
    });
}

}  // namespace quillmere
