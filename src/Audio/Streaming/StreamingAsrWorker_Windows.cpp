// The window processing loop: geometry, the silent- and sparse-window gates, the decoded window's
// token steps, its commit and the advance of the window grid.

#include "Audio/Streaming/StreamingAsrWorker.hpp"

#include "Audio/Streaming/CommitCensus.hpp"
#include "Audio/Streaming/PrimaryWindowAligner.hpp"
#include "Audio/Streaming/SeamLedger.hpp"
#include "Audio/Streaming/StreamingAsrError.hpp"
#include "Audio/Streaming/StreamingAsrWorkerDetail.hpp"
#include "Audio/Streaming/TimestampMerger.hpp"
#include "Audio/StreamingAsrConstants.hpp"
#include "Audio/StreamingTunables.hpp"
#include "Core/Cancellation.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace quillmere {

using namespace detail;
using C = StreamingAsrConstants;

namespace {

std::string seconds1(std::int64_t samples) { return fmt::format("{:.1f}", static_cast<double>(samples) / kSampleRate); }

std::string optionalDb(const std::optional<double>& value) {
    return value ? fmt::format("{:.1f}", *value) : std::string("nil");
}

// The mean power of dB levels, in dB (-200 when the mean is at most 1e-20).
double meanPowerDb(const std::vector<float>& levels, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += std::pow(10.0, static_cast<double>(levels[i]) / 10.0);
    const double mean = sum / static_cast<double>(to - from);
    return mean <= 1e-20 ? -200.0 : 10.0 * std::log10(mean);
}

}  // namespace

// The level of a span beside the channel's own speech and noise levels before it.
struct StreamingAsrWorker::Calibration {
    std::optional<double> level;
    std::optional<double> speech;  // S
    std::optional<double> noise;   // N

    // The RMS override: the span is loud enough, above the noise and near the speech level.
    bool overrideFires() const {
        return C::vadRmsOverride() && level && *level >= C::vadRmsOverrideFloorDb() &&
               (!noise || *level >= *noise + C::vadRmsOverrideNoiseMarginDb()) &&
               (!speech || *level >= *speech - C::vadRmsOverrideRelativeMarginDb());
    }
    // "rms=..dB S=.. N=.." with the two differences when `withDifferences`.
    std::string text(bool withDifferences) const {
        const double l = level.value_or(-200.0);
        std::string out = fmt::format("rms={:.1f}dB S={} N={}", l, optionalDb(speech), optionalDb(noise));
        if (withDifferences) {
            out += " rms-S=" + (speech ? fmt::format("{:.1f}", l - *speech) : std::string("nil"));
            out += " rms-N=" + (noise ? fmt::format("{:.1f}", l - *noise) : std::string("nil"));
        }
        return out;
    }
};

// Clears `isProcessingChunks` on every way out of a pass.
struct StreamingAsrWorker::PassGuard {
    StreamingAsrWorker& worker;
    ~PassGuard() {
        try {
            worker.onStrand([&] { worker.isProcessingChunks_ = false; });
        } catch (...) {
            // The strand only refuses work while the worker is torn down; nothing is left to clear.
        }
    }
};

[[noreturn]] void StreamingAsrWorker::rethrowStop(const std::stop_token& callerStop) {
    if (callerStop.stop_requested()) throw CancellationError();
    throw StreamingAsrError::processingFailed("Worker stopped");
}

// ---- the loop

void StreamingAsrWorker::processBufferedChunks(bool allowDuringFinalize, const std::stop_token& stop) {
    const auto generation = onStrand([&]() -> std::optional<std::uint64_t> {
        if (isProcessingChunks_ || (isFinalizing_ && !allowDuringFinalize) || hasFinalized_) {
            Log::asr().debug([&] {
                return fmt::format("[processBufferedChunks:{}] Skipped (processing={}, finalizing={}, finalized={}, "
                                   "allowDuringFinalize={})",
                                   sourceName(source_), isProcessingChunks_, isFinalizing_, hasFinalized_,
                                   allowDuringFinalize);
            });
            return std::nullopt;
        }
        isProcessingChunks_ = true;
        Log::asr().debug([&] {
            return fmt::format("📦 [processBufferedChunks:{}] ENTRY: buffer={} samples ({}s), trigger={} "
                               "(fixedWindow={}), windowCount={}",
                               sourceName(source_), audioBuffer_.size(), seconds1(audioBuffer_.size()),
                               C::processingTriggerSamples(), C::fixedWindowCommit(), windowCount_);
        });
        return workGeneration_;
    });
    if (!generation) return;
    PassGuard guard{*this};
    const StopLink link(stop, workerStopToken());

    while (true) {
        const auto window = onStrand([&] { return nextWindowToDecode(*generation); });
        if (!window) break;
        const ChunkAudio audio{nullptr, window->length};
        WindowDecode decode;
        try {
            decode = processChunk(audio, 0, false, std::nullopt, false, std::nullopt, SeamLedger::WindowKind::primary,
                                  std::nullopt, {}, link.token());
        } catch (const CancellationError&) {
            rethrowStop(stop);
        } catch (const std::exception& error) {
            Log::asr().warning(fmt::format("⚠️  [Window {}:{}] decode failed ({}) — retrying once",
                                           window->number(), sourceName(source_), error.what()),
                               true);
            try {
                decode = processChunk(audio, 0, false, std::nullopt, false, std::nullopt,
                                      SeamLedger::WindowKind::primary, std::nullopt, {}, link.token());
            } catch (const CancellationError&) {
                rethrowStop(stop);
            }
        }

        WindowSteps steps;
        const bool current = onStrand([&] {
            if (workGeneration_ != *generation) return false;
            steps = windowTokenSteps(*window, decode);
            commitWindow(*window, steps);
            return true;
        });
        if (!current) return;
        if (steps.repairSeam) repairSeamIfNeeded(*window, steps, *generation, link.token());
        const bool finished = onStrand([&] {
            if (workGeneration_ != *generation) return false;
            finishWindow(*window, steps, decode);
            return true;
        });
        if (!finished) return;
    }

    if (C::endpointCommit()) runEndpointCommitPassIfEligible(*generation, link.token());
    onStrand([&] {
        if (workGeneration_ == *generation) publishCommittedFrontierSnapshot();
    });
}

std::optional<StreamingAsrWorker::WindowStart> StreamingAsrWorker::nextWindowToDecode(std::uint64_t generation) {
    while (workGeneration_ == generation && audioBuffer_.size() >= C::processingTriggerSamples()) {
        WindowStart window;
        window.length = std::min(audioBuffer_.size(), C::windowSamples());
        window.windowCount = windowCount_;
        window.samplesCommitted = samplesCommitted_;
        window.globalFrameOffset = globalFrameOffset_;
        Log::asr().debug([&] {
            return fmt::format("📦 [Window {}:{}] Processing {} samples ({}s), isFirstWindow={}", window.number(),
                               sourceName(source_), window.length, seconds1(window.length), window.isFirst());
        });
        const std::int64_t speech = std::exchange(vadSpeechChunkCount_, 0);
        const std::int64_t total = std::exchange(vadTotalChunkCount_, 0);
        if (total >= 1) lastWindowVadSpeechFraction_ = static_cast<float>(speech) / static_cast<float>(total);
        if (silentWindowGate(window, speech, total)) return window;
    }
    return std::nullopt;
}

// ---- the silent-window gate

bool StreamingAsrWorker::silentWindowGate(WindowStart& window, std::int64_t speech, std::int64_t total) {
    const std::string label = std::to_string(window.number());
    if (previousWindowUsedReducedStride_ && C::recoveryNeverSkipVadGate()) {
        Log::asr().debug([&] {
            return fmt::format("📦 [Window {}:{}] VAD gate bypassed (blank-recovery retry after reduced stride) — "
                               "forcing inference",
                               label, sourceName(source_));
        });
        return true;
    }
    if (!vad_) return true;
    const std::int64_t from = window.samplesCommitted;
    const std::int64_t to = from + window.length;
    auto noChunks = [&] {
        Log::asr().debug([&] {
            return fmt::format("📦 [Window {}:{}] VAD: no chunks counted, running inference", label,
                               sourceName(source_));
        });
        return true;
    };
    if (C::vadSpanGate()) {
        const auto stats = vadSpanStats(from, to);
        if (!stats) return noChunks();
        speech = stats->speech;
        total = stats->total;
    } else if (total < 1) {
        return noChunks();
    }
    const double pct = static_cast<double>(speech) / static_cast<double>(total) * 100.0;

    if (!C::vadSpanIsSilent(speech, total)) {
        window.sparseSpan = sparseWindowSpanIfGated(speech, total, from, to, label);
        return true;
    }
    const Calibration calibration = rmsCalibration(from, to);
    if (calibration.overrideFires()) {
        Log::asr().debug([&] {
            return fmt::format("📦 [Window {}:{}] VAD: silent by speech fraction ({:.0f}%, {}/{} chunks) but RMS "
                               "override fired (🧮CALIB {}) — forcing inference",
                               label, sourceName(source_), pct, speech, total, calibration.text(true));
        });
        return true;
    }

    // Skipped: the window is consumed without a decode.
    Log::asr().debug([&] {
        return fmt::format("📦 [Window {}:{}] VAD: silent ({:.0f}% speech, {}/{} chunks{}), skipping inference "
                           "(🧮CALIB {})",
                           label, sourceName(source_), pct, speech, total, C::vadSpanGate() ? ", span-aligned" : "",
                           calibration.text(true));
    });
    if (endpointPassProvisional_ && !endpointPassProvisional_->empty()) {
        endpointPassProvisional_.reset();
        Log::asr().debug([&] {
            return fmt::format("🔚 [endpointPass:{}] pass tokens made permanent — covering window was VAD-skipped",
                               sourceName(source_));
        });
    }
    const std::int64_t stride = alignedStride(window.length);
    if (stride != C::strideSamples()) {
        Log::asr().debug([&] {
            return fmt::format("🎯 [Window {}:{}] skip-align stride {} → {}", label, sourceName(source_),
                               C::strideSamples(), stride);
        });
    }
    consumeStride(stride, false);
    Log::asr().debug([&] {
        return fmt::format("🪟 [WindowBoundary:{}] kind=skipped index={} startFrame={} endFrame={} strideFrames={} "
                           "startSample={} endSample={}",
                           sourceName(source_), windowCount_, window.globalFrameOffset,
                           window.globalFrameOffset + stride / kFrameSamples, stride / kFrameSamples,
                           window.samplesCommitted, window.samplesCommitted + stride);
    });
    return false;
}

std::int64_t StreamingAsrWorker::alignedStride(std::int64_t windowLength) const {
    const auto search = static_cast<std::int64_t>(C::primaryWindowAlignSearchSeconds() * kSampleRate);
    return PrimaryWindowAligner::alignedStride(audioBuffer_.prefix(windowLength), C::strideSamples(), search,
                                               C::overlapFrames() / 2 * kFrameSamples, kFrameSamples,
                                               &vadChunkProbabilities_, kVadChunkSamples, samplesCommitted_,
                                               C::primaryWindowAlignVadValleyThreshold());
}

void StreamingAsrWorker::consumeStride(std::int64_t stride, bool failure) {
    appendPrefixToHistory(stride);
    audioBuffer_.dropFront(stride);
    samplesCommitted_ += stride;
    globalFrameOffset_ += stride / kFrameSamples;
    ++windowCount_;
    previousWindowUsedReducedStride_ = failure;
    previousActualStrideFrames_ = stride / kFrameSamples;
}

// ---- voice-activity statistics and the sparse-window gate

std::optional<StreamingAsrWorker::SpanStats> StreamingAsrWorker::vadSpanStats(std::int64_t fromSample,
                                                                              std::int64_t toSample) const {
    if (!vad_ || fromSample >= toSample || vadChunkProbabilities_.empty()) return std::nullopt;
    const std::int64_t first = std::max<std::int64_t>(fromSample / kVadChunkSamples, 0);
    const std::int64_t end = std::min<std::int64_t>((toSample + kVadChunkSamples - 1) / kVadChunkSamples,
                                                    static_cast<std::int64_t>(vadChunkProbabilities_.size()));
    if (first >= end) return std::nullopt;
    const float threshold = vadSpeechProbabilityThreshold();
    SpanStats stats{0, end - first};
    for (std::int64_t i = first; i < end; ++i) {
        if (vadChunkProbabilities_[static_cast<std::size_t>(i)] >= threshold) ++stats.speech;
    }
    return stats;
}

StreamingAsrWorker::Calibration StreamingAsrWorker::rmsCalibration(std::int64_t fromSample,
                                                                   std::int64_t toSample) const {
    Calibration calibration;
    const std::int64_t first = std::max<std::int64_t>(fromSample / kVadChunkSamples, 0);
    const std::int64_t end = std::min<std::int64_t>((toSample + kVadChunkSamples - 1) / kVadChunkSamples,
                                                    static_cast<std::int64_t>(vadChunkRMSDb_.size()));
    if (fromSample < toSample && first < end) {
        calibration.level = meanPowerDb(vadChunkRMSDb_, static_cast<std::size_t>(first), static_cast<std::size_t>(end));
    }
    const std::size_t history =
        static_cast<std::size_t>(std::min({first, static_cast<std::int64_t>(vadChunkRMSDb_.size()),
                                           static_cast<std::int64_t>(vadChunkProbabilities_.size())}));
    std::vector<double> speech;
    std::vector<double> noise;
    const float threshold = vadSpeechProbabilityThreshold();
    for (std::size_t i = 0; i < history; ++i) {
        (vadChunkProbabilities_[i] >= threshold ? speech : noise).push_back(vadChunkRMSDb_[i]);
    }
    if (static_cast<std::int64_t>(speech.size()) >= C::vadRmsOverrideRelativeMinSpeechChunks()) {
        std::sort(speech.begin(), speech.end());
        const auto k =
            static_cast<std::size_t>(static_cast<double>(speech.size()) * C::vadRmsOverrideSpeechTrimTopFraction());
        if (k > 0 && k < speech.size()) speech.resize(speech.size() - k);
        calibration.speech = percentileValue(speech, C::vadRmsOverrideSpeechPercentile());
    }
    if (static_cast<std::int64_t>(noise.size()) >= C::vadRmsOverrideRelativeMinNoiseChunks()) {
        std::sort(noise.begin(), noise.end());
        calibration.noise = percentileValue(noise, C::vadRmsOverrideNoisePercentile());
    }
    return calibration;
}

std::optional<StreamingAsrWorker::SampleSpan>
StreamingAsrWorker::sparseWindowSpanIfGated(std::int64_t speech, std::int64_t total, std::int64_t fromSample,
                                            std::int64_t toSample, const std::string& windowLabel) {
    if (!C::vadSpanGate() || !C::sparseWindowTokenGate() || total <= 0 || speech <= 0) return std::nullopt;
    if (!(static_cast<float>(speech) / static_cast<float>(total) < 0.05F)) return std::nullopt;
    const Calibration calibration = rmsCalibration(fromSample, toSample);
    const double pct = static_cast<double>(speech) / static_cast<double>(total) * 100.0;
    if (calibration.overrideFires()) {
        Log::asr().debug([&] {
            return fmt::format("📦 [Window {}:{}] SPARSE-WINDOW: {}/{} chunks ({:.0f}%) but RMS override fired "
                               "(🧮CALIB {}) — tokens NOT gated",
                               windowLabel, sourceName(source_), speech, total, pct, calibration.text(false));
        });
        return std::nullopt;
    }
    Log::asr().debug([&] {
        return fmt::format("📦 [Window {}:{}] SPARSE-WINDOW: {}/{} chunks ({:.0f}%) — decoded for the chunk cap, "
                           "tokens will be gated to Silero speech (🧮CALIB {})",
                           windowLabel, sourceName(source_), speech, total, pct, calibration.text(false));
    });
    return SampleSpan{fromSample, toSample};
}

// ---- a decoded window's tokens

StreamingAsrWorker::WindowSteps StreamingAsrWorker::windowTokenSteps(const WindowStart& window,
                                                                     const WindowDecode& decode) {
    const std::string n = std::to_string(window.number());
    const std::string src = sourceName(source_);
    const auto& raw = decode.tokens;
    const std::vector<StreamingDecoder::BlankRun> runs =
        C::blankGapFill() ? decode.suspiciousRuns : std::vector<StreamingDecoder::BlankRun>{};
    if (!runs.empty()) {
        Log::asr().debug([&] {
            std::string list;
            for (const auto& run : runs) {
                if (!list.empty()) list += ' ';
                list += detectedRunText(run);
            }
            return fmt::format("📦 [Window {}:{}] blank-gap DETECTED {} suspicious run(s): {}", n, src, runs.size(),
                               list);
        });
    }
    for (const auto& probe : decode.probes) logColdProbe(n, probe, window.globalFrameOffset);
    if (raw.empty()) {
        Log::asr().debug([&] { return fmt::format("📦 [Window {}:{}] RAW: 0 tokens!", n, src); });
    } else {
        Log::asr().debug([&] {
            const auto [low, high] = frameRange(raw);
            return fmt::format("📦 [Window {}:{}] RAW: {} tokens, LOCAL frames={}-{}", n, src, raw.size(), low, high);
        });
        Log::asr().debug(
            [&] { return fmt::format("📦 [Window {}:{}] RAW TOKENS: {}", n, src, tokenList(raw, *vocabulary_)); });
    }

    WindowSteps steps;
    steps.stable = TimestampMerger::filterToStableRegion(raw, window.isFirst());
    if (!decode.coldRecovered.empty()) {
        std::unordered_set<std::int64_t> coldFrames;
        for (const auto& token : decode.coldRecovered) coldFrames.insert(token.frameIndex);
        auto trimmed = trimRecoveredWordFragments(steps.stable, coldFrames, subwordContinuations_);
        steps.stable = std::move(trimmed.tokens);
        if (source_ == sonwright::AudioSource::system) {
            const std::size_t before = steps.stable.size();
            auto checked = rejectHallucinatedColdRuns(steps.stable, coldFrames, vocabulary_->table());
            if (!checked.rejected.empty()) {
                Log::asr().debug([&] {
                    std::string phrases;
                    for (const auto& phrase : checked.rejected) {
                        if (!phrases.empty()) phrases += " | ";
                        phrases += phrase;
                    }
                    return fmt::format("🧊 [Window {}:{}] cold-recover HALLUC-GATE: rejected {} token(s) «{}»", n,
                                       src, before - checked.tokens.size(), phrases);
                });
                steps.stable = std::move(checked.tokens);
            }
        }
        std::unordered_set<std::int64_t> stableFrames;
        for (const auto& token : steps.stable) stableFrames.insert(token.frameIndex);
        std::vector<StreamingToken> survivors;
        for (const auto& token : decode.coldRecovered) {
            if (stableFrames.count(token.frameIndex)) survivors.push_back(token);
        }
        Log::asr().debug([&] {
            return fmt::format("🧊 [Window {}:{}] cold-recover POST-GATE: {}/{} spliced token(s) survived (stable "
                               "filter + {} word-fragment) «{}»",
                               n, src, survivors.size(), decode.coldRecovered.size(), trimmed.dropped,
                               detokenize(survivors));
        });
    }
    if (!steps.stable.empty()) {
        Log::asr().debug([&] {
            const auto [low, high] = frameRange(steps.stable);
            return fmt::format("📦 [Window {}:{}] STABLE: {} tokens, LOCAL frames={}-{} (kept {}/{})", n, src,
                               steps.stable.size(), low, high, steps.stable.size(), raw.size());
        });
        Log::asr().debug([&] {
            return fmt::format("📦 [Window {}:{}] STABLE TOKENS: {}", n, src, tokenList(steps.stable, *vocabulary_));
        });
    }
    steps.global = addGlobalOffset(steps.stable, window.globalFrameOffset);

    if (SeamLedger::isEnabled() && ledger_ && steps.stable.size() != raw.size()) {
        std::unordered_set<TokenIdentity> kept;
        for (const auto& token : steps.stable) kept.insert(TokenIdentity(token));
        std::vector<StreamingToken> removed;
        for (const auto& token : raw) {
            if (!kept.count(TokenIdentity(token))) removed.push_back(token.shifted(window.globalFrameOffset));
        }
        ledger_->gate(SeamLedger::GateRecord("stableRegion", removed, {}, {}, {}, {}, std::nullopt,
                                             "window " + n + " stable filter"));
    }

    if (window.sparseSpan) {
        if (steps.global.empty()) {
            makeProvisionalPermanent("sparse covering window decoded nothing");
        } else {
            auto gated = sparseWindowTokenFilter(steps.global, vadChunkProbabilities_, window.sparseSpan->from,
                                                 window.sparseSpan->to, C::sparseWindowHangoverChunks(),
                                                 subwordContinuations_, kVadChunkSamples,
                                                 StreamingTunables::current().postMeetingVadThreshold, kFrameSamples);
            if (gated.dropped.empty()) {
                Log::asr().debug([&] {
                    return fmt::format("📦 [Window {}:{}] SPARSE-WINDOW gate: all {} token(s) within ±{} chunk(s) of "
                                       "Silero speech — kept",
                                       n, src, steps.global.size(), C::sparseWindowHangoverChunks());
                });
            } else {
                Log::asr().debug([&] {
                    return fmt::format("📦 [Window {}:{}] SPARSE-WINDOW gate: kept {}/{} token(s) within ±{} chunk(s) "
                                       "of Silero speech — dropped «{}» kept «{}»",
                                       n, src, gated.kept.size(), steps.global.size(), C::sparseWindowHangoverChunks(),
                                       detokenize(gated.dropped), detokenize(gated.kept));
                });
                if (SeamLedger::isEnabled() && ledger_) {
                    ledger_->gate(SeamLedger::GateRecord("sparseWindow", gated.dropped, {}, {}, {}, {}, std::nullopt,
                                                         "window " + n + " sparse-window token gate"));
                }
                steps.global = std::move(gated.kept);
                if (steps.global.empty())
                    makeProvisionalPermanent("covering window was emptied by the sparse-window gate");
            }
        }
    }

    if (!runs.empty()) spliceWindowBlankGaps(window, runs, steps.global);
    return steps;
}

void StreamingAsrWorker::makeProvisionalPermanent(const char* why) {
    if (!endpointPassProvisional_ || endpointPassProvisional_->empty()) return;
    endpointPassProvisional_.reset();
    Log::asr().debug(
        [&] { return fmt::format("🔚 [endpointPass:{}] pass tokens made permanent — {}", sourceName(source_), why); });
}

// ---- committing a decoded window

void StreamingAsrWorker::commitWindow(const WindowStart& window, WindowSteps& steps) {
    const std::string n = std::to_string(window.number());
    const std::string src = sourceName(source_);
    const auto& w = steps.global;
    if (!w.empty()) {
        Log::asr().debug([&] {
            const auto [low, high] = frameRange(w);
            return fmt::format("📦 [Window {}:{}] GLOBAL: frames={}-{} (offset={}, tokens={})", n, src, low, high,
                               window.globalFrameOffset, w.size());
        });
    }
    if (CommitCensus::commitCensusEnabled()) steps.censusBaseline = accumulatedTokens_;
    if (!w.empty()) truncateEndpointPassTokens("covering window decode replaces the provisional pass");
    std::vector<StreamingToken> before;
    if (SeamLedger::isEnabled()) before = accumulatedTokens_;
    const std::string commitSource = ledger_ ? "w" + std::to_string(ledger_->currentWindowId()) : std::string();

    if (window.isFirst() && accumulatedTokens_.empty()) {
        accumulatedTokens_ = w;
        if (ledger_) ledger_->commitDelta("window0", commitSource, before, accumulatedTokens_, false);
        Log::asr().debug([&] {
            return fmt::format("📦 [Window {}:{}] First window, accumulated={} tokens", n, src,
                               accumulatedTokens_.size());
        });
    } else if (previousWindowUsedReducedStride_) {
        // The window starts one overlap after a failed one: append what lies past the frontier.
        const std::int64_t frontier = committedFrontierFrame(accumulatedTokens_).value_or(0);
        std::unordered_set<std::int64_t> idsAtFrontier;
        for (const auto& token : accumulatedTokens_) {
            if (token.frameIndex == frontier) idsAtFrontier.insert(token.tokenId);
        }
        const std::size_t countBefore = accumulatedTokens_.size();
        std::int64_t appended = 0;
        for (const auto& token : w) {
            if (token.frameIndex > frontier || (token.frameIndex == frontier && !idsAtFrontier.count(token.tokenId))) {
                accumulatedTokens_.push_back(token);
                ++appended;
            }
        }
        if (ledger_) ledger_->commitDelta("postRecoveryConcat", commitSource, before, accumulatedTokens_, false);
        Log::asr().debug([&] {
            return fmt::format("📦 [Window {}:{}] Post-recovery concat: before={}, newChunk={}, appended={}, after={}, "
                               "lastAccFrame={}",
                               n, src, countBefore, w.size(), appended, accumulatedTokens_.size(), frontier);
        });
    } else {
        steps.gapsBefore = static_cast<std::int64_t>(accumulatedGaps_.size());
        const std::size_t countBefore = accumulatedTokens_.size();
        auto merged = TimestampMerger::merge(accumulatedTokens_, w, window.globalFrameOffset, &vocabulary_->table(),
                                             ledger_.get(), accumulatedGaps_);
        accumulatedTokens_ = stripInventedCurrency(merged, window.number(), "merge").tokens;
        if (ledger_) ledger_->commitDelta("merge", commitSource, before, accumulatedTokens_, true);
        Log::asr().debug([&] {
            return fmt::format("📦 [Window {}:{}] Merged: before={}, newChunk={}, after={}", n, src, countBefore,
                               w.size(), accumulatedTokens_.size());
        });
        steps.repairSeam = !window.sparseSpan && C::seamRepair() && !window.isFirst();
    }
}

void StreamingAsrWorker::finishWindow(const WindowStart& window, const WindowSteps& steps, const WindowDecode& decode) {
    const std::string src = sourceName(source_);
    if (CommitCensus::commitCensusEnabled()) {
        CommitCensus::logCommitCensus(steps.censusBaseline, accumulatedTokens_, window.number(), "acc", source_,
                                      *vocabulary_);
        CommitCensus::logCommitCensus(steps.global, accumulatedTokens_, window.number(), "new", source_, *vocabulary_);
    }
    committedTokenHighWater_.store(
        std::max(committedTokenHighWater_.load(), static_cast<std::int64_t>(accumulatedTokens_.size())));

    const auto stats = vadSpanStats(samplesCommitted_, samplesCommitted_ + window.length);
    std::optional<float> fraction;
    if (stats)
        fraction = static_cast<float>(stats->speech) / static_cast<float>(std::max<std::int64_t>(stats->total, 1));
    const bool failure =
        detectDecoderFailure(decode.tokens, audioBuffer_.prefix(window.length), decode.blankRatio, fraction);
    std::int64_t stride = C::strideSamples();
    if (failure) {
        stride = C::overlapSamples();
        Log::asr().debug([&] {
            return fmt::format(
                "⚠️  [Window {}:{}] Decoder failure detected (blankRatio={:.2f}), reducing stride to {} "
                "samples ({}s)",
                window.number(), src, decode.blankRatio, stride, seconds1(stride));
        });
    } else if (static_cast<std::int64_t>(C::primaryWindowAlignSearchSeconds() * kSampleRate) >= 1) {
        stride = alignedStride(window.length);
        if (stride != C::strideSamples()) {
            Log::asr().debug([&] {
                return fmt::format("🎯 [Window {}:{}] primary-align stride {} → {} ({:+.2f}s)", window.number(), src,
                                   C::strideSamples(), stride,
                                   static_cast<double>(stride - C::strideSamples()) / kSampleRate);
            });
        }
    }
    if (SeamLedger::isEnabled() && ledger_) {
        ledger_->advance({window.number(), failure ? "layer2" : (stride != C::strideSamples() ? "aligned" : "nominal"),
                          C::strideSamples(), stride, globalFrameOffset_});
    }
    consumeStride(stride, failure);
    Log::asr().debug([&] {
        return fmt::format("📦 [Window {}:{}] raw={}, stable={}, accumulated={}, buffer={} samples, stride={} ({}s), "
                           "history={} samples ({}s)",
                           windowCount_, src, decode.tokens.size(), steps.stable.size(), accumulatedTokens_.size(),
                           audioBuffer_.size(), stride, seconds1(stride), historyBuffer_.size(),
                           seconds1(historyBuffer_.size()));
    });
    Log::asr().debug([&] {
        return fmt::format("🪟 [WindowBoundary:{}] kind={} index={} startFrame={} endFrame={} strideFrames={} "
                           "startSample={} endSample={}",
                           src, failure ? "reduced" : "normal", windowCount_, window.globalFrameOffset,
                           window.globalFrameOffset + window.length / kFrameSamples, stride / kFrameSamples,
                           window.samplesCommitted, window.samplesCommitted + window.length);
    });
}

// ---- log texts of blank runs and probes

std::string StreamingAsrWorker::detectedRunText(const StreamingDecoder::BlankRun& run) {
    std::string next;
    for (const float confidence : run.followingTokenConfs) {
        if (!next.empty()) next += ' ';
        next += fmt::format("{:.2f}", confidence);
    }
    const auto arm = run.suspiciousArm();
    return fmt::format("L{}-{}@{:.1f}dB/conf{:.2f}/next[{}][{}]", run.startFrame, run.endFrame, run.peakRmsDb,
                       run.minBlankConf, next, arm ? std::string(AccelerateTdtDecoder::rawValue(*arm)) : "?");
}

std::string StreamingAsrWorker::missedRunText(const StreamingDecoder::BlankRun& run, std::int64_t offset) {
    const auto arm = run.suspiciousArm();
    return fmt::format("f{}-{}[{}]", run.startFrame + offset, run.endFrame + offset - 1,
                       arm ? std::string(AccelerateTdtDecoder::rawValue(*arm)) : "?");
}

void StreamingAsrWorker::logColdProbe(const std::string& window, const StreamingDecoder::BlankProbe& probe,
                                      std::int64_t offset) const {
    Log::asr().debug([&] {
        const auto recovered = probe.recoveredFrames();
        const auto arm = probe.run.suspiciousArm();
        std::string outcome = " → ENCODER (cold state blanks too)";
        if (!recovered.empty()) {
            std::vector<StreamingToken> tokens;
            std::string frames;
            for (const auto& frame : recovered) {
                tokens.push_back({frame.tokenId, frame.frame + offset, frame.confidence, std::nullopt});
                if (!frames.empty()) frames += ' ';
                frames += fmt::format("f{}:{:.2f}", frame.frame, frame.confidence);
            }
            outcome = fmt::format(" → LOCK-IN «{}» [{}]", detokenize(tokens), frames);
        }
        return fmt::format("🧊 [Window {}:{}] cold-probe L{}-{} [{}] live=blank({:.2f}) cold={}/{} frames emitted{}",
                           window, sourceName(source_), probe.run.startFrame, probe.run.endFrame - 1,
                           arm ? std::string(AccelerateTdtDecoder::rawValue(*arm)) : "?", probe.run.minBlankConf,
                           recovered.size(), probe.coldFrames.size(), outcome);
    });
}

}  // namespace quillmere
