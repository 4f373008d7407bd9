// Previews: the committed tokens followed by a provisional decode of the uncommitted tail, the reuse of
// a recent provisional decode, and the bounded history of earlier previews.

#include "Audio/Streaming/StreamingAsrWorker.hpp"

#include "Audio/Streaming/StreamingAsrWorkerDetail.hpp"
#include "Audio/Streaming/TimestampMerger.hpp"
#include "Audio/StreamingAsrConstants.hpp"
#include "Core/Cancellation.hpp"
#include "Utilities/AsyncSerialGate.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

namespace quillmere {

using namespace detail;
using C = StreamingAsrConstants;

namespace {

constexpr float kSilentFraction = 0.05F;
constexpr std::int64_t kPreviewOverlapFrames = 12;
constexpr std::int64_t kReservationGuardFrames = 12;

std::int64_t msOf(Clock::Duration duration) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

}  // namespace

// ---- requests

StreamingAsrResult StreamingAsrWorker::preview(PreviewCaller caller, const std::stop_token& stop) {
    auto merged = previewMergedTokens(std::nullopt, caller, stop);
    std::string text = detokenize(merged.tokens);
    Log::asr().debug([&] { return fmt::format("[preview:{}] mergedText={}", sourceName(source_), text); });
    return StreamingAsrResult{std::move(text), std::move(merged.tokens), merged.durationSeconds, false};
}

StreamingAsrWorker::MergedPreview StreamingAsrWorker::previewMergedTokens(std::optional<double> windowSeconds,
                                                                          PreviewCaller caller,
                                                                          const std::stop_token& stop) {
    const std::string src = sourceName(source_);
    const std::string callerName(rawValue(caller));

    // What the request starts from, and whether it needs a decode.
    struct Tail {
        std::vector<StreamingToken> tokens;
        std::int64_t frameOffset = 0;
        std::optional<double> decodeEdge;
    };
    struct Entry {
        std::optional<MergedPreview> finished;
        Clock::TimePoint start;
        std::int64_t gridAtEntry = 0;
        std::int64_t frameOffsetAtEntry = 0;
        std::uint64_t generation = 0;
        bool silent = false;
        Tail tail;
        bool tailReady = false;  // reused: straight to the merge (or the hold when empty)
        std::optional<EphemeralDecodeKey> key;
        std::vector<float> snapshot;
    };
    Entry entry = onStrand([&] {
        Entry e;
        if (isFinalizing_ || hasFinalized_) {
            const double received = static_cast<double>(totalSamplesReceived_) / kSampleRate;
            e.finished = MergedPreview{windowedTail(accumulatedTokens_, windowSeconds), received, received, received,
                                       std::nullopt};
            return e;
        }
        e.start = clock_->now();
        ++previewCallCount_;
        const std::int64_t b = audioBuffer_.size();
        Log::asr().debug([&] {
            return fmt::format("⏱️  [preview:{}] ENTRY: totalReceived={} ({:.1f}s), buffer={} ({:.1f}s), "
                               "accumulated={}, windowCount={}, caller={}",
                               src, totalSamplesReceived_, static_cast<double>(totalSamplesReceived_) / kSampleRate, b,
                               static_cast<double>(b) / kSampleRate, accumulatedTokens_.size(), windowCount_,
                               callerName);
        });
        if (!accumulatedTokens_.empty()) {
            Log::asr().debug(
                [&] { return fmt::format("[preview:{}] accumulatedText={}", src, detokenize(accumulatedTokens_)); });
        }
        e.gridAtEntry = samplesCommitted_;
        e.frameOffsetAtEntry = globalFrameOffset_;
        e.generation = workGeneration_;
        e.tail.frameOffset = globalFrameOffset_;

        // Silence.
        std::string reason;
        if (vad_) {
            if (C::vadSpanGate()) {
                if (auto stats = vadSpanStats(samplesCommitted_, samplesCommitted_ + b)) {
                    e.silent = static_cast<float>(stats->speech) / static_cast<float>(stats->total) < kSilentFraction;
                    reason = fmt::format("{}/{} chunks, span-aligned", stats->speech, stats->total);
                }
            } else if (vadTotalChunkCount_ >= 1) {
                e.silent = static_cast<float>(vadSpeechChunkCount_) / static_cast<float>(vadTotalChunkCount_) <
                           kSilentFraction;
                reason = fmt::format("{}/{} chunks", vadSpeechChunkCount_, vadTotalChunkCount_);
            } else if (lastWindowVadSpeechFraction_) {
                e.silent = *lastWindowVadSpeechFraction_ < kSilentFraction;
                reason = fmt::format("lastWindowFraction={:.2f}", *lastWindowVadSpeechFraction_);
            }
        }
        if (e.silent) {
            Log::asr().debug(
                [&] { return fmt::format("⏱️  [preview:{}] VAD: silent ({}), skipping inference", src, reason); });
            return e;
        }
        if (b == 0) return e;

        std::optional<std::int64_t> clipped;
        if (C::previewVadRightClipping()) clipped = previewClippedSampleCount(b);
        const std::int64_t clippedCount = clipped.value_or(b);
        const std::int64_t length = std::clamp<std::int64_t>(clippedCount, 0, C::windowSamples());
        const EphemeralDecodeKey key{samplesCommitted_, endpointCommittedThroughSamples_, globalFrameOffset_,
                                     static_cast<std::int64_t>(accumulatedTokens_.size()), samplesCommitted_ + length};
        if (auto reused = reuseDecision(key, caller)) {
            e.tail = Tail{reused->tokens, reused->frameOffset, reused->decodeEdgeSeconds};
            e.tailReady = true;
            return e;
        }
        e.key = key;
        e.snapshot = audioBuffer_.copy(0, length);
        if (clipped) {
            Log::asr().debug([&] {
                return fmt::format("🎯 [preview:{}] VAD right-clipping buffer {} → {} samples ({:.2f}s → {:.2f}s)", src,
                                   b, *clipped, static_cast<double>(b) / kSampleRate,
                                   static_cast<double>(*clipped) / kSampleRate);
            });
        }
        if (length < clippedCount) {
            ++previewWindowCapCount_;
            Log::asr().debug([&] {
                return fmt::format("🎯 [preview:{}] WINDOW CAP: buffer {} samples ({:.2f}s) is past the window trigger "
                                   "with the commit still in flight — decoding the oldest {} samples, caller={} (#{})",
                                   src, b, static_cast<double>(b) / kSampleRate, length, callerName,
                                   previewWindowCapCount_);
            });
        }
        if (debugRecorded()) {
            if (!previewDecodesInFlight_.empty()) {
                ++previewConcurrentDecodeCount_;
                Log::asr().debug([&] {
                    std::string others;
                    for (auto c : previewDecodesInFlight_)
                        others += (others.empty() ? "" : "+") + std::string(rawValue(c));
                    return fmt::format(
                        "⏱️  [preview:{}] CONCURRENT: {} entering the encoder while {} is still on it "
                        "(#{})",
                        src, callerName, others, previewConcurrentDecodeCount_);
                });
            }
            previewDecodesInFlight_.push_back(caller);
        }
        return e;
    });
    if (entry.finished) return *entry.finished;

    bool fresh = false;
    if (entry.key) {
        std::optional<EphemeralPreview> result;
        std::exception_ptr failure;
        bool timedOut = false;
        try {
            result = generateEphemeralPreview(&entry.snapshot, caller, stop);
        } catch (const AsyncSerialGate::TimedOut&) {
            timedOut = true;
        } catch (...) {
            failure = std::current_exception();
        }
        const bool current = onStrand([&] {
            auto it = std::find(previewDecodesInFlight_.begin(), previewDecodesInFlight_.end(), caller);
            if (it != previewDecodesInFlight_.end()) previewDecodesInFlight_.erase(it);
            if (failure) return false;
            // A reset while the decode ran: the tail was decoded on a stream that no longer exists.
            if (workGeneration_ != entry.generation) return false;
            if (result) {
                lastEphemeralDecode_ = EphemeralDecodeRecord{
                    *entry.key, result->tokens, result->frameOffset, result->decodeEdgeSeconds, clock_->now(), caller};
                entry.tail = Tail{result->tokens, result->frameOffset, result->decodeEdgeSeconds};
                fresh = !result->tokens.empty();
            } else if (timedOut) {
                const EphemeralDecodeKey post{samplesCommitted_, endpointCommittedThroughSamples_, globalFrameOffset_,
                                              static_cast<std::int64_t>(accumulatedTokens_.size()),
                                              samplesCommitted_ + audioBuffer_.size()};
                if (lastEphemeralDecode_ && shouldServeCachedOnGateBudgetExpiry(lastEphemeralDecode_->key, post)) {
                    const auto& record = *lastEphemeralDecode_;
                    entry.tail = Tail{record.tokens, record.liftedFrameOffset, record.decodeEdgeSeconds};
                    ++previewGateBudgetFallbackCount_;
                    Log::asr().debug([&] {
                        return fmt::format("⏱️  [preview:{}] GATE BUDGET: display refresh gave up behind another "
                                           "decode; holding the last decode ({} tok, {} samples behind), caller={}",
                                           src, record.tokens.size(), post.bufferEnd - record.key.bufferEnd,
                                           callerName);
                    });
                } else {
                    Log::asr().debug([&] {
                        return fmt::format("⏱️  [preview:{}] GATE BUDGET: display refresh gave up behind another "
                                           "decode with no usable decode ({}); render holds, caller={}",
                                           src, post == *entry.key ? "nothing cached" : "a commit landed while parked",
                                           callerName);
                    });
                }
            }
            return true;
        });
        if (failure) std::rethrow_exception(failure);
        if (!current) entry.tail = Tail{{}, entry.frameOffsetAtEntry, std::nullopt};
    }

    return onStrand([&] {
        Tail tail = std::move(entry.tail);
        const bool stillCurrent = workGeneration_ == entry.generation;
        if (fresh && stillCurrent) {
            // The previous non-empty preview joins the history, which is cut back at once.
            if (!lastNonEmptyPreviewTokens_.empty()) {
                previewHistory_.push_back(lastNonEmptyPreviewTokens_);
                const auto frontier =
                    committedFrontierFrame(accumulatedTokens_).value_or(std::numeric_limits<std::int64_t>::min());
                const auto before = previewHistory_;
                previewHistory_ =
                    evictPreviewHistory(previewHistory_, frontier, C::blankGapPreviewHistoryDepth(),
                                        C::blankGapPreviewCoverageEviction(), C::blankGapPreviewCoverageBinFrames());
                if (debugRecorded() && previewHistory_.size() < before.size()) {
                    logHistoryEviction(before, frontier);
                }
            }
            lastNonEmptyPreviewTokens_ = tail.tokens;
            lastNonEmptyPreviewFrameOffset_ = tail.frameOffset;
            lastNonEmptyPreviewDecodeEdge_ = tail.decodeEdge;
            lastNonEmptyPreviewAtReceivedSamples_ = totalSamplesReceived_;
        } else if (tail.tokens.empty() && !entry.silent) {
            // Hold the last non-empty preview over a blank decode.
            const std::int64_t age = totalSamplesReceived_ - lastNonEmptyPreviewAtReceivedSamples_;
            const auto committedMax =
                committedFrontierFrame(accumulatedTokens_).value_or(std::numeric_limits<std::int64_t>::min());
            if (C::previewHoldOnBlank() && !lastNonEmptyPreviewTokens_.empty() &&
                committedMax < lastNonEmptyPreviewTokens_.back().frameIndex && age <= C::previewHoldMaxSamples()) {
                tail =
                    Tail{lastNonEmptyPreviewTokens_, lastNonEmptyPreviewFrameOffset_, lastNonEmptyPreviewDecodeEdge_};
                Log::asr().debug([&] {
                    return fmt::format(
                        "⏱️  [preview:{}] blank decode — holding last preview ({} tok, age={:.1f}s)", src,
                        tail.tokens.size(), static_cast<double>(age) / kSampleRate);
                });
            }
        }
        return mergePreviewTail(tail.tokens, tail.frameOffset, tail.decodeEdge, windowSeconds, entry.gridAtEntry,
                                entry.start);
    });
}

StreamingAsrWorker::MergedPreview
StreamingAsrWorker::mergePreviewTail(std::vector<StreamingToken> tail, std::int64_t frameOffset,
                                     std::optional<double> decodeEdge, std::optional<double> windowSeconds,
                                     std::int64_t gridAtEntry, Clock::TimePoint start) {
    const std::string src = sourceName(source_);
    const std::size_t tailCount = tail.size();
    if (!tail.empty()) {
        Log::asr().debug([&] {
            const auto [low, high] = frameRange(tail);
            return fmt::format("⏱️  [preview] previewFrames={}-{}, globalFrameOffset={}, previewFrameOffset={}, "
                               "samplesCommitted={}, windowCount={}, source={}",
                               low, high, globalFrameOffset_, frameOffset, samplesCommitted_, windowCount_, src);
        });
        if (samplesCommitted_ != gridAtEntry) {
            Log::asr().debug([&] {
                return fmt::format("🔀 [preview:{}] commit landed mid-decode: preview grid {} → live grid {}", src,
                                   frameOffset, globalFrameOffset_);
            });
        }
    }
    const std::int64_t frontierSamples = std::max(samplesCommitted_, endpointCommittedThroughSamples_);
    const std::int64_t gridSamples = samplesCommitted_;
    const auto window = windowedTail(accumulatedTokens_, windowSeconds);
    const std::int64_t windowTailFrame = committedFrontierFrame(window).value_or(0);
    const bool stale = samplesCommitted_ != gridAtEntry || frameOffset < globalFrameOffset_;
    std::int64_t overlapStart = frameOffset - kPreviewOverlapFrames;
    if (stale && !window.empty() && !tail.empty()) {
        const std::int64_t floor = std::max(windowTailFrame, globalFrameOffset_) - kPreviewOverlapFrames;
        const std::size_t total = tail.size();
        std::erase_if(tail, [&](const auto& token) { return token.frameIndex < floor; });
        if (tail.size() < total) {
            Log::asr().debug([&] {
                return fmt::format("🔀 [preview:{}] stale preview clipped to the committed frontier: kept {}/{} tok "
                                   "from f{}",
                                   src, tail.size(), total, floor);
            });
        }
        overlapStart = floor;
    }
    MergedPreview result;
    if (tail.empty()) {
        result.tokens = window;
    } else if (window.empty()) {
        result.tokens = tail;
        result.previewDecodeEdgeSeconds = decodeEdge;
    } else {
        auto merged = TimestampMerger::merge(window, tail, overlapStart, &vocabulary_->table(), ledger_.get());
        result.tokens = stripInventedCurrency(merged, windowCount_, "previewMerge").tokens;
        result.previewDecodeEdgeSeconds = decodeEdge;
    }
    Log::asr().debug([&] {
        return fmt::format("⏱️  [StreamingAsrWorker.preview:{}] {:.1f}ms, accumulated={}, preview={}, merged={}",
                           src, millisecondsSince(*clock_, start), accumulatedTokens_.size(), tailCount,
                           result.tokens.size());
    });
    result.durationSeconds = static_cast<double>(totalSamplesReceived_) / kSampleRate;
    result.committedFrontierSeconds = static_cast<double>(frontierSamples) / kSampleRate;
    result.committedGridSeconds = static_cast<double>(gridSamples) / kSampleRate;
    return result;
}

std::optional<StreamingAsrWorker::EphemeralPreview> StreamingAsrWorker::reuseDecision(const EphemeralDecodeKey& key,
                                                                                      PreviewCaller caller) {
    const auto& record = lastEphemeralDecode_;
    std::int64_t bar = C::previewReuseMaxNewSamples();
    if (record && record->caller == PreviewCaller::refresh) {
        if (caller == PreviewCaller::assistantPoll) bar = C::previewReuseMaxNewSamplesAssistantPoll();
        if (caller == PreviewCaller::embedScheduler) bar = C::previewReuseMaxNewSamplesEmbedScheduler();
    }
    if (!record) return std::nullopt;
    const auto age = clock_->now() - record->decodedAt;
    const std::int64_t growth = key.bufferEnd - record->key.bufferEnd;
    const bool sameContext = record->key.sameContext(key);
    const bool withinBar = bar >= 1 && sameContext && growth >= 0 && growth <= bar;
    const bool youngEnough = growth == 0 || age <= Clock::seconds(static_cast<double>(bar) / kSampleRate);
    const std::string src = sourceName(source_);
    const std::string callerName(rawValue(caller));
    const std::string recordCaller(rawValue(record->caller));
    if (withinBar && youngEnough) {
        ++previewReuseCount_;
        if (debugRecorded()) ++previewReuseByPair_[recordCaller + "→" + callerName];
        Log::asr().debug([&] {
            return fmt::format(
                "⏱️  [preview:{}] REUSE: last decode is {} samples behind the buffer ({} tok, {}ms old, "
                "by {}), skipping inference, caller={} bar={} samples",
                src, growth, record->tokens.size(), msOf(age), recordCaller, callerName, bar);
        });
        return EphemeralPreview{record->tokens, record->liftedFrameOffset, record->decodeEdgeSeconds};
    }
    if (withinBar) {
        Log::asr().debug([&] {
            return fmt::format(
                "⏱️  [preview:{}] STALL: last decode is {} samples behind a buffer that stopped growing "
                "{}ms ago, decoding (by {}, caller={}, bar={} samples)",
                src, growth, msOf(age), recordCaller, callerName, bar);
        });
    } else if (sameContext) {
        Log::asr().debug([&] {
            return fmt::format(
                "⏱️  [preview:{}] DECODE: last decode (by {}, {}ms old) is {} samples behind, past the "
                "{}-sample bar, caller={}",
                src, recordCaller, msOf(age), growth, bar, callerName);
        });
    } else {
        Log::asr().debug([&] {
            return fmt::format("⏱️  [preview:{}] DECODE: last decode (by {}, {}ms old) is on a different committed "
                               "context (a commit landed), caller={}",
                               src, recordCaller, msOf(age), callerName);
        });
    }
    return std::nullopt;
}

void StreamingAsrWorker::logHistoryEviction(const std::vector<std::vector<StreamingToken>>& before,
                                            std::int64_t frontier) const {
    auto describe = [&](const std::vector<StreamingToken>& entry) {
        auto beyond = std::find_if(entry.begin(), entry.end(), [&](const auto& t) { return t.frameIndex > frontier; });
        return fmt::format("{}tok@{}", entry.size(),
                           beyond == entry.end() ? std::string("-") : std::to_string(beyond->frameIndex));
    };
    std::string kept;
    std::vector<std::size_t> keptCounts;
    for (const auto& entry : previewHistory_) {
        kept += (kept.empty() ? "" : " ") + describe(entry);
        keptCounts.push_back(entry.size());
    }
    const std::size_t depth = static_cast<std::size_t>(C::blankGapPreviewHistoryDepth());
    std::string fifo;
    std::vector<std::size_t> fifoCounts;
    for (std::size_t i = before.size() > depth ? before.size() - depth : 0; i < before.size(); ++i) {
        fifo += (fifo.empty() ? "" : " ") + describe(before[i]);
        fifoCounts.push_back(before[i].size());
    }
    const std::string frontierText = accumulatedTokens_.empty() ? std::string("none") : std::to_string(frontier);
    Log::asr().debug(fmt::format("📦 [preview:{}] ring evict → kept {}{} frontier={}", sourceName(source_), kept,
                                 keptCounts == fifoCounts ? std::string(" (same as FIFO)") : " (FIFO: " + fifo + ")",
                                 frontierText));
}

// ---- the provisional decode

StreamingAsrWorker::EphemeralPreview
StreamingAsrWorker::generateEphemeralPreview(const std::vector<float>* bufferSnapshot, PreviewCaller caller,
                                             const std::stop_token& stop) {
    struct Entry {
        std::vector<float> copy;
        std::int64_t frameOffset = 0;
        std::int64_t committedMax = 0;
        bool hasCommitted = false;
        std::vector<float> leftContext;
        std::int64_t historyCount = 0;
    };
    Entry entry = onStrand([&] {
        Entry e;
        if (!bufferSnapshot) e.copy = audioBuffer_.copyAll();
        e.frameOffset = globalFrameOffset_;
        e.hasCommitted = !accumulatedTokens_.empty();
        e.committedMax = committedFrontierFrame(accumulatedTokens_).value_or(0);
        e.historyCount = historyBuffer_.size();
        return e;
    });
    const std::vector<float>& snapshot = bufferSnapshot ? *bufferSnapshot : entry.copy;
    const auto n = static_cast<std::int64_t>(snapshot.size());
    if (n == 0) return EphemeralPreview{{}, entry.frameOffset, static_cast<double>(entry.frameOffset) * 0.08};
    const std::string src = sourceName(source_);
    const auto start = clock_->now();
    const double level = rmsDb(snapshot);

    std::span<const float> target(snapshot);
    std::int64_t targetOffset = entry.frameOffset;
    const std::vector<float>* historyOverride = nullptr;
    std::vector<float> reserved;
    if (C::previewHistoryReservationEnabled()) {
        const std::int64_t d = C::maxEncoderSamples() - C::previewMinLeftContextSamples();
        if (n > d && entry.hasCommitted && entry.frameOffset < entry.committedMax) {
            const std::int64_t available = entry.committedMax - entry.frameOffset - kReservationGuardFrames;
            if (available >= 1) {
                const std::int64_t needed = (n - d + kFrameSamples - 1) / kFrameSamples;
                const std::int64_t dropped = std::min(available, needed) * kFrameSamples;
                target = target.subspan(static_cast<std::size_t>(dropped));
                targetOffset = entry.frameOffset + dropped / kFrameSamples;
                const std::int64_t remaining = n - dropped;
                const std::int64_t l = std::max<std::int64_t>(0, std::min(entry.historyCount + dropped,
                                                                          C::maxEncoderSamples() - remaining)) /
                                       kFrameSamples * kFrameSamples;
                if (l <= dropped) {
                    reserved.assign(snapshot.begin() + (dropped - l), snapshot.begin() + dropped);
                } else {
                    reserved = onStrand([&] {
                        const std::int64_t fromHistory = std::min(l - dropped, historyBuffer_.size());
                        return historyBuffer_.copy(historyBuffer_.size() - fromHistory, fromHistory);
                    });
                    reserved.insert(reserved.end(), snapshot.begin(), snapshot.begin() + dropped);
                }
                historyOverride = &reserved;
                Log::asr().debug([&] {
                    return fmt::format("🎯 [preview:{}] HISTORY RESERVE (Arm B): dropping {} samples ({} frames) from "
                                       "buffer front to reserve left context, target={} samples, targetOffset={} "
                                       "(committedMax={})",
                                       src, dropped, dropped / kFrameSamples, remaining, targetOffset,
                                       entry.committedMax);
                });
            }
        }
    }

    const std::optional<double> budget =
        caller == PreviewCaller::refresh ? std::optional<double>(C::previewDisplayGateBudgetSeconds()) : std::nullopt;
    const StopLink link(stop, workerStopToken());
    auto decoded = processWithLeftContext(target, "preview", std::nullopt, true, false, budget, std::nullopt,
                                          targetOffset, historyOverride, link.token());
    std::vector<StreamingToken> tokens = addGlobalOffset(decoded.tokens, targetOffset);
    if (!tokens.empty()) {
        Log::asr().debug([&] {
            const auto [low, high] = frameRange(tokens);
            return fmt::format("⏱️  [EphemeralPreview] frames={}-{}, globalOffset={}, source={}", low, high,
                               targetOffset, src);
        });
    }
    Log::asr().debug([&] { return fmt::format("[EphemeralPreview:{}] previewText={}", src, detokenize(tokens)); });
    Log::asr().debug([&] {
        return fmt::format("⏱️  [EphemeralPreview:{}] {} samples ({:.1f}s) -> {} tokens in {:.1f}ms, rms={:.1f}dB, "
                           "caller={}",
                           src, n, static_cast<double>(n) / kSampleRate, tokens.size(),
                           millisecondsSince(*clock_, start), level, rawValue(caller));
    });
    if (tokens.empty() && level > -40.0) {
        Log::asr().debug([&] {
            return fmt::format("⚠️  [EphemeralPreview:{}] Buffer has audio (rms={:.1f}dB) but produced 0 tokens!",
                               src, level);
        });
    }
    return EphemeralPreview{std::move(tokens), targetOffset,
                            static_cast<double>(entry.frameOffset) * 0.08 + static_cast<double>(n) / kSampleRate};
}

std::optional<std::int64_t> StreamingAsrWorker::previewClippedSampleCount(std::int64_t bufferCount) const {
    const auto count = static_cast<std::int64_t>(vadChunkProbabilities_.size());
    if (!vad_ || bufferCount <= 0 || count == 0) return std::nullopt;
    const std::int64_t end = samplesCommitted_ + bufferCount;
    if ((count + 1) * kVadChunkSamples < end) return std::nullopt;
    const std::int64_t first = samplesCommitted_ / kVadChunkSamples;
    if (first >= count) return std::nullopt;
    const std::int64_t last = std::min(count - 1, (end - 1) / kVadChunkSamples);
    if (last < first) return std::nullopt;
    std::optional<std::int64_t> found;
    for (std::int64_t c = last; c >= first; --c) {
        if (vadChunkProbabilities_[static_cast<std::size_t>(c)] >= C::previewVadSpeechThreshold()) {
            found = c;
            break;
        }
    }
    if (!found || *found == last) return std::nullopt;
    std::int64_t keep = (*found + 1) * kVadChunkSamples - samplesCommitted_ + C::previewVadRightPadSamples();
    keep = std::max<std::int64_t>(keep, kFrameSamples);
    keep = std::min(keep, bufferCount);
    keep = (keep + kFrameSamples - 1) / kFrameSamples * kFrameSamples;
    if (keep < bufferCount) return keep;
    return std::nullopt;
}

float StreamingAsrWorker::calculateTailRms(const std::vector<float>& samples) {
    if (samples.empty()) return 0;
    const std::size_t count = std::min<std::size_t>(samples.size(), 1600);
    double squares = 0;
    for (std::size_t i = samples.size() - count; i < samples.size(); ++i)
        squares += static_cast<double>(samples[i]) * samples[i];
    const double rms = std::sqrt(squares / static_cast<double>(count));
    if (std::isnan(rms)) return 1.0F;
    return static_cast<float>(std::clamp(rms, 0.0, 1.0));
}

// ---- static parts

bool StreamingAsrWorker::shouldServeCachedOnGateBudgetExpiry(const EphemeralDecodeKey& cached,
                                                             const EphemeralDecodeKey& postAwait) {
    if (!cached.sameContext(postAwait)) return false;
    const std::int64_t growth = postAwait.bufferEnd - cached.bufferEnd;
    return growth >= 0 && growth <= C::previewGateBudgetFallbackMaxSamples();
}

std::vector<std::vector<StreamingToken>>
StreamingAsrWorker::evictPreviewHistory(const std::vector<std::vector<StreamingToken>>& history,
                                        std::int64_t committedFrontier, std::int64_t depth, bool coverageEviction,
                                        std::int64_t binFrames) {
    if (static_cast<std::int64_t>(history.size()) <= depth) return history;
    if (!coverageEviction) {
        const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(depth, 0));
        return {history.end() - static_cast<std::ptrdiff_t>(keep), history.end()};
    }
    const std::int64_t bin = std::max<std::int64_t>(binFrames, 1);
    std::vector<std::unordered_set<std::int64_t>> bins(history.size());
    for (std::size_t i = 0; i < history.size(); ++i) {
        for (const auto& token : history[i]) {
            if (token.frameIndex > committedFrontier) bins[i].insert(token.frameIndex / bin);
        }
    }
    if (depth < 1) return {};
    std::vector<bool> selected(history.size(), false);
    std::unordered_set<std::int64_t> covered;
    for (std::int64_t chosen = 0; chosen < depth; ++chosen) {
        std::optional<std::size_t> best;
        std::int64_t bestScore = 0;
        for (std::size_t i = 0; i < history.size(); ++i) {
            if (selected[i]) continue;
            std::int64_t score = 0;
            for (const std::int64_t b : bins[i]) {
                if (!covered.count(b) && !covered.count(b - 1) && !covered.count(b + 1)) ++score;
            }
            if (!best || score > bestScore || (score == bestScore && bins[i].size() >= bins[*best].size())) {
                best = i;
                bestScore = score;
            }
        }
        if (!best) break;
        selected[*best] = true;
        covered.insert(bins[*best].begin(), bins[*best].end());
    }
    std::vector<std::vector<StreamingToken>> kept;
    for (std::size_t i = 0; i < history.size(); ++i) {
        if (selected[i]) kept.push_back(history[i]);
    }
    return kept;
}

std::vector<StreamingToken> StreamingAsrWorker::windowedTail(const std::vector<StreamingToken>& tokens,
                                                             std::optional<double> windowSeconds) {
    if (!windowSeconds || !(*windowSeconds > 0) || tokens.empty()) return tokens;
    const double window = std::max(*windowSeconds, 60.0);
    const double cutoff = static_cast<double>(tokens.back().frameIndex) * 0.08 - window;
    if (cutoff <= 0) return tokens;
    std::optional<std::pair<double, std::size_t>> later;
    for (std::size_t i = tokens.size(); i-- > 0;) {
        if (tokens[i].tokenId == kBlankId) continue;
        const double time = static_cast<double>(tokens[i].frameIndex) * 0.08;
        if (later && later->first <= cutoff && later->first - time > C::previewWindowSnapGapSeconds()) {
            if (later->second == 0) return tokens;
            return {tokens.begin() + static_cast<std::ptrdiff_t>(later->second), tokens.end()};
        }
        later = {time, i};
    }
    return tokens;
}

}  // namespace quillmere
