// The one road by which a decode of any purpose reaches the decoder (`processChunk`), decodes with
// left context from the history, and the per-window digit-run and currency bookkeeping.

#include "Audio/Streaming/StreamingAsrWorker.hpp"

#include "Audio/Streaming/Accelerate/DecoderCurrencyGapStrip.hpp"
#include "Audio/Streaming/SeamLedger.hpp"
#include "Audio/Streaming/StreamingAsrWorkerDetail.hpp"
#include "Audio/Streaming/WindowDecodeCache.hpp"
#include "Audio/StreamingAsrConstants.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace quillmere {

using namespace detail;
using C = StreamingAsrConstants;

namespace {

// Digit runs of this many frames left of a decode still touch it.
constexpr std::int64_t kDigitReachFrames = 53;
// More frames than any decode holds: the digit-run bookkeeping covers the whole decode.
constexpr std::int64_t kWholeDecodeFrames = 1200;
constexpr std::size_t kDigitRecordCap = 4096;

std::string quotedList(const std::vector<std::string>& words) {
    std::string out = "[";
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i) out += ", ";
        out += '"' + words[i] + '"';
    }
    return out + "]";
}

}  // namespace

StreamingAsrWorker::WindowDecode
StreamingAsrWorker::processChunk(const ChunkAudio& audio, std::int64_t decodeStartFrame, bool isLastChunk,
                                 std::optional<std::int64_t> warmupEmitFromFrame, bool boundedGateWait,
                                 std::optional<double> displayGateBudget, SeamLedger::WindowKind ledgerKind,
                                 std::optional<std::int64_t> targetFrameOffset,
                                 const std::vector<std::int64_t>& teacherTokens, const std::stop_token& stop) {
    struct Entry {
        std::int64_t frameOffset = 0;
        std::optional<Clock::TimePoint> t0;
        std::vector<float> copy;  // the buffer's samples, when the cache needs them as an array
    };
    const bool caching = WindowDecodeCache::directory().has_value();
    // Read before the wait: the window was placed on the grid as it stood when asked for.
    Entry entry = onStrand([&] {
        Entry e{targetFrameOffset.value_or(globalFrameOffset_),
                ledger_ ? std::optional<Clock::TimePoint>(clock_->now()) : std::nullopt,
                {}};
        if (caching && !audio.samples) e.copy = audioBuffer_.copy(0, audio.bufferPrefix);
        return e;
    });
    const std::vector<float>* array = audio.samples ? audio.samples : (caching ? &entry.copy : nullptr);
    std::optional<std::string> key;
    std::optional<WindowDecodeCache::Hit> hit;
    if (caching) {
        key = WindowDecodeCache::key(*array, decodeStartFrame, isLastChunk, warmupEmitFromFrame, teacherTokens);
        hit = WindowDecodeCache::load(*key);
    }
    const std::int64_t origin = entry.frameOffset - decodeStartFrame;
    const auto waitStart = clock_->now();
    DecoderGate::Lease lease = gate_.acquireDecoderGate(boundedGateWait, displayGateBudget, stop);

    if (hit) {
        decoder_->restoreCachedPassState(hit->blankRatio, hit->blankRuns, hit->digitRunEvidence);
        WindowDecode decode;
        decode.blankRatio = hit->blankRatio;
        decode.suspiciousRuns = decoder_->lastSuspiciousBlankRuns();
        decode.tokens = onStrand([&] {
            recordDigitRunEvidence(hit->digitRunEvidence, origin);
            const auto evidence = windowEvidence(origin, kWholeDecodeFrames);
            return postProcessChunkTokens(hit->tokens, evidence, entry.frameOffset, ledgerKind, entry.t0, true,
                                          "cache hit");
        });
        return decode;  // the lease hands the gate on here, after the post-processing
    }

    gate_.logGateWaitIfSlow(waitStart);
    std::span<const float> samples;
    if (array) {
        samples = *array;
    } else {
        onStrand([&] {
            decodeScratch_.resize(static_cast<std::size_t>(std::min(audio.bufferPrefix, audioBuffer_.size())));
            audioBuffer_.copy(0, static_cast<std::int64_t>(decodeScratch_.size()), decodeScratch_.data());
        });
        samples = decodeScratch_;
    }
    const auto n = static_cast<std::int64_t>(samples.size());
    decoder_->prepareAudio(samples);
    decoder_->setShadowSkip(onStrand([&] { return shadowSkipSpans(origin, kWholeDecodeFrames); }));

    WindowDecode decode;
    decode.tokens = processChunkPrepared(n, decodeStartFrame, isLastChunk, warmupEmitFromFrame, teacherTokens, samples);
    decode.blankRatio = decoder_->lastBlankRatio();
    decode.suspiciousRuns = decoder_->lastSuspiciousBlankRuns();
    decode.probes = decoder_->lastBlankProbes();
    decode.coldRecovered = decoder_->lastColdRecovered();
    const auto judged = decoder_->lastDigitRunsJudged();
    const auto evidence = decoder_->lastDigitRunEvidence();
    if (key) WindowDecodeCache::store(*key, decode.tokens, decode.blankRatio, decoder_->lastBlankRuns(), evidence);
    const auto windowEv = onStrand([&] {
        recordDigitRunsJudged(judged, origin);
        recordDigitRunEvidence(evidence, origin);
        return windowEvidence(origin, kWholeDecodeFrames);
    });
    lease.release();

    decode.tokens = onStrand([&] {
        return postProcessChunkTokens(decode.tokens, windowEv, entry.frameOffset, ledgerKind, entry.t0, false, "chunk");
    });
    return decode;
}

std::vector<StreamingToken> StreamingAsrWorker::processChunkPrepared(std::int64_t sampleCount,
                                                                     std::int64_t decodeStartFrame, bool isLastChunk,
                                                                     std::optional<std::int64_t> warmupEmitFromFrame,
                                                                     const std::vector<std::int64_t>& teacherTokens,
                                                                     std::span<const float> prepared) {
    const auto start = clock_->now();
    auto tokens =
        decoder_->transcribePrepared(sampleCount, decodeStartFrame, isLastChunk, warmupEmitFromFrame, teacherTokens);
    const double ms = millisecondsSince(*clock_, start);
    const double seconds = static_cast<double>(sampleCount) / kSampleRate;
    Log::asr().debug([&] {
        std::string frames = "empty";
        if (!tokens.empty()) {
            const auto [low, high] = frameRange(tokens);
            frames = fmt::format("{}-{}", low, high);
        }
        return fmt::format("⏱️  [processChunk:{}] {} samples ({:.1f}s) -> {} tokens in {:.1f}ms, localFrames={}, "
                           "isLastChunk={}, decodeStartFrame={}",
                           sourceName(source_), sampleCount, seconds, tokens.size(), ms, frames, isLastChunk,
                           decodeStartFrame);
    });
    if (tokens.empty()) {
        const double level = rmsDb(prepared.first(static_cast<std::size_t>(sampleCount)));
        if (level > -40.0) {
            Log::asr().debug([&] {
                return fmt::format(
                    "⚠️  [processChunk:{}] Audio has content (rms={:.1f}dB, {:.1f}s) but ASR returned 0 "
                    "tokens! isLastChunk={}, windowCount={}",
                    sourceName(source_), level, seconds, isLastChunk, onStrand([&] { return windowCount_; }));
            });
        }
    }
    return tokens;
}

std::vector<StreamingToken> StreamingAsrWorker::postProcessChunkTokens(
    const std::vector<StreamingToken>& tokens, const std::vector<DigitRunVerbalizer::Evidence>& evidence,
    std::int64_t baseOffset, SeamLedger::WindowKind ledgerKind, std::optional<Clock::TimePoint> ledgerT0, bool cached,
    const std::string& tag) {
    const std::int64_t window = windowCount_ + 1;
    auto stripped = stripInventedCurrency(tokens, window, "window");
    std::vector<StreamingToken> cleaned = std::move(stripped.tokens);
    if (!evidence.empty()) {
        auto applied = DigitRunVerbalizer::apply(cleaned, evidence, pieceLookup());
        for (const auto& rewrite : applied.rewrites) {
            Log::asr().debug([&] {
                return fmt::format("🔤 [digitShadow:{}] {} window={} rewrote '{}' f{}-{} → {}", sourceName(source_), tag,
                                   window, rewrite.run.digits, rewrite.run.frames.first, rewrite.run.frames.last,
                                   quotedList(rewrite.evidence.spelled));
            });
        }
        cleaned = std::move(applied.tokens);
    }
    cleaned = verbalizeAllNumbers(cleaned);
    if (ledgerT0 && ledger_ && SeamLedger::isEnabled()) {
        std::vector<SeamLedger::StripFiring> firings;
        for (const auto& f : stripped.firings) firings.push_back({f.symbol, f.amount, f.next, f.gapFrames, f.frame});
        ledger_->recordWindow(ledgerKind, cleaned, baseOffset, millisecondsSince(*clock_, *ledgerT0), cached, firings);
    }
    return cleaned;
}

// ---- left context

StreamingAsrWorker::WindowDecode
StreamingAsrWorker::processWithLeftContext(std::span<const float> targetAudio, const std::string& purpose,
                                           std::optional<std::int64_t> warmupEmitFloorTargetFrame, bool teacherWarmup,
                                           bool boundedGateWait, std::optional<double> displayGateBudget,
                                           std::optional<std::int64_t> leftContextOverride,
                                           std::optional<std::int64_t> targetFrameOffset,
                                           const std::vector<float>* historyOverride, const std::stop_token& stop) {
    const auto t = static_cast<std::int64_t>(targetAudio.size());
    WindowDecode result;
    if (t == 0) return result;
    const SeamLedger::WindowKind kind = purpose.rfind("seamRepair", 0) == 0 ? SeamLedger::WindowKind::seamRepair
                                        : purpose == "preview"              ? SeamLedger::WindowKind::preview
                                        : purpose == "endpointPass"         ? SeamLedger::WindowKind::recovery
                                                                            : SeamLedger::WindowKind::finalize;
    const std::string src = sourceName(source_);
    const std::int64_t maxSamples = C::maxEncoderSamples();

    // The context, read before the decode waits for the gate.
    struct Context {
        std::vector<float> combined;
        std::int64_t historyCount = 0;
        std::int64_t frameBase = 0;  // the target's global frame
        std::vector<StreamingToken> committed;
        bool needsCommitted = false;
    };
    Context ctx = onStrand([&] {
        Context c;
        c.historyCount = historyOverride ? static_cast<std::int64_t>(historyOverride->size()) : historyBuffer_.size();
        c.frameBase = targetFrameOffset.value_or(globalFrameOffset_);
        return c;
    });
    const std::int64_t h = ctx.historyCount;

    if (h == 0) {
        std::int64_t n = t;
        if (t > maxSamples) {
            n = maxSamples;
            Log::asr().error(
                fmt::format("⚠️  [processWithLeftContext:{}] Target audio ({} samples) exceeds encoder "
                            "limit ({}) with no history, truncated to the first {} samples for {}",
                            src, t, maxSamples, n, purpose));
        }
        Log::asr().debug([&] {
            return fmt::format("⏱️  [processWithLeftContext:{}] No history for {}, processing {} samples directly",
                               src, purpose, n);
        });
        const std::vector<float> samples(targetAudio.begin(), targetAudio.begin() + n);
        result = processChunk(ChunkAudio{&samples, 0}, 0, true, std::nullopt, boundedGateWait, displayGateBudget, kind,
                              targetFrameOffset, {}, stop);
        return result;
    }

    std::int64_t l = 0;
    std::span<const float> target = targetAudio;
    if (h + t <= maxSamples) {
        l = h;
    } else {
        const std::int64_t room = maxSamples - t;
        if (room <= 0) {
            if (t > maxSamples) {
                // The last full decode of the target, without context; its frames still count from the
                // first target sample.
                target = targetAudio.last(static_cast<std::size_t>(maxSamples));
                Log::asr().error(
                    fmt::format("⚠️  [processWithLeftContext:{}] Target audio ({} samples) exceeds encoder "
                                "limit ({}), truncated to {} samples for {}",
                                src, t, maxSamples, maxSamples, purpose));
            } else {
                Log::asr().debug([&] {
                    return fmt::format(
                        "⚠️  [processWithLeftContext:{}] Target audio ({} samples) leaves no room for "
                        "history, processing {} without context",
                        src, t, purpose);
                });
            }
        } else {
            l = std::min({h, room, leftContextOverride.value_or(C::finalChunkLeftContextSamples())});
            l = std::max<std::int64_t>(l, 0);
            Log::asr().debug([&] {
                return fmt::format("⏱️  [processWithLeftContext:{}] Using {:.1f}s context ({} samples) for {} from "
                                   "{:.1f}s history buffer",
                                   src, static_cast<double>(l) / kSampleRate, l, purpose,
                                   static_cast<double>(h) / kSampleRate);
            });
        }
    }
    const std::int64_t skipped = t - static_cast<std::int64_t>(target.size());
    const std::int64_t frames = l / kFrameSamples;

    // Warm-up emit floor and teacher tokens.
    std::optional<std::int64_t> warmupEmitFromFrame;
    bool mayTeach = true;
    if (warmupEmitFloorTargetFrame) {
        const std::int64_t s = frames + *warmupEmitFloorTargetFrame;
        if (s < 0) {
            if (l >= kFrameSamples) warmupEmitFromFrame = 0;
            mayTeach = false;
        } else if (s < frames) {
            warmupEmitFromFrame = s;
            mayTeach = false;
        }
    }
    std::vector<std::int64_t> teacherTokens;
    if (teacherWarmup && mayTeach && l >= kFrameSamples && C::teacherWarmupEnabled()) {
        const std::int64_t maxGap = C::teacherWarmupMaxGapFrames();
        std::int64_t silentLead = 0;
        const std::int64_t scan = std::min(maxGap, t / kFrameSamples);
        for (std::int64_t f = 0; f < scan; ++f) {
            const auto frame = targetAudio.subspan(static_cast<std::size_t>(f * kFrameSamples), kFrameSamples);
            double squares = 0;
            for (const float v : frame) squares += static_cast<double>(v) * v;
            if (std::sqrt(squares / static_cast<double>(kFrameSamples)) >= 0.005) break;
            ++silentLead;
        }
        onStrand([&] {
            std::int64_t edge = ctx.frameBase;
            bool first = true;
            for (auto it = accumulatedTokens_.rbegin(); it != accumulatedTokens_.rend(); ++it) {
                if (it->frameIndex >= ctx.frameBase || it->tokenId == kBlankId) continue;
                std::int64_t gap = std::max<std::int64_t>(0, edge - it->latestFrame());
                if (first) gap += silentLead;
                first = false;
                if (gap >= maxGap) break;
                teacherTokens.push_back(it->tokenId);
                edge = it->frameIndex;
                if (static_cast<std::int64_t>(teacherTokens.size()) >= C::teacherWarmupMaxTokens()) break;
            }
        });
        std::reverse(teacherTokens.begin(), teacherTokens.end());
    }

    // The combined audio: the end of the history, then the target.
    std::vector<float> combined;
    combined.reserve(static_cast<std::size_t>(l + static_cast<std::int64_t>(target.size())));
    if (l > 0) {
        if (historyOverride) {
            combined.insert(combined.end(), historyOverride->end() - l, historyOverride->end());
        } else {
            combined = onStrand([&] { return historyBuffer_.copy(historyBuffer_.size() - l, l); });
        }
    }
    combined.insert(combined.end(), target.begin(), target.end());
    Log::asr().debug([&] {
        return fmt::format("⏱️  [processWithLeftContext:{}] Processing {} with left context: history={} samples "
                           "({:.1f}s, {} frames), target={} samples ({:.1f}s), combined={} samples",
                           src, purpose, l, static_cast<double>(l) / kSampleRate, frames, t,
                           static_cast<double>(t) / kSampleRate, combined.size());
    });

    const auto start = clock_->now();
    result = processChunk(ChunkAudio{&combined, 0}, frames, true, warmupEmitFromFrame, boundedGateWait,
                          displayGateBudget, kind, targetFrameOffset, teacherTokens, stop);
    Log::asr().debug([&] {
        return fmt::format("⏱️  [processWithLeftContext:{}] ASR completed for {}: {:.0f}ms, {} tokens "
                           "(decodeStartFrame={})",
                           src, purpose, millisecondsSince(*clock_, start), result.tokens.size(), frames);
    });
    const std::int64_t shift = -frames + skipped / kFrameSamples;
    result.tokens = addGlobalOffset(result.tokens, shift);
    return result;
}

// ---- currency and digit runs

DecoderCurrencyGapStrip::Result StreamingAsrWorker::stripInventedCurrency(const std::vector<StreamingToken>& tokens,
                                                                          std::int64_t window,
                                                                          const std::string& stage) const {
    if (!DecoderCurrencyGapStrip::isEnabled()) return {tokens, {}};
    const bool timed = debugRecorded();
    const auto start = timed ? std::optional<Clock::TimePoint>(clock_->now()) : std::nullopt;
    auto result = DecoderCurrencyGapStrip::apply(tokens, currencyTokenIds_, pieceLookup(), spaceTokenId_,
                                                 DecoderCurrencyGapStrip::maxGapFrames());
    if (start) {
        const double ms = millisecondsSince(*clock_, *start);
        if (ms >= 0.5 || !result.firings.empty()) {
            Log::asr().debug([&] {
                return fmt::format("⏱️  [currencyGap:{}] {} {} tokens in {:.2f}ms, firings={}", sourceName(source_),
                                   stage, tokens.size(), ms, result.firings.size());
            });
        }
    }
    for (const auto& firing : result.firings) {
        Log::asr().debug([&] {
            return fmt::format("💲 [currencyGap:{}] {}={} stripped '{}' before '{}' (next '{}' gap={}f ≤ {}f) at f{}",
                               sourceName(source_), stage, window, firing.symbol, firing.amount, firing.next,
                               firing.gapFrames, DecoderCurrencyGapStrip::maxGapFrames(), firing.frame);
        });
    }
    return result;
}

DigitRunVerbalizer::Piece StreamingAsrWorker::pieceLookup() const {
    return [vocabulary = vocabulary_](std::int64_t id) -> std::optional<std::string> {
        if (const std::string* piece = (*vocabulary)[id]) return *piece;
        return std::nullopt;
    };
}

void StreamingAsrWorker::recordDigitRunsJudged(const std::vector<DigitRunVerbalizer::JudgedSpan>& spans,
                                               std::int64_t offset) {
    for (const auto& span : spans) {
        auto global = span.shifted(offset);
        if (std::find(digitRunJudged_.begin(), digitRunJudged_.end(), global) == digitRunJudged_.end()) {
            digitRunJudged_.push_back(std::move(global));
        }
    }
    if (digitRunJudged_.size() > kDigitRecordCap) {
        digitRunJudged_.erase(digitRunJudged_.begin(),
                              digitRunJudged_.begin() +
                                  static_cast<std::ptrdiff_t>(digitRunJudged_.size() - kDigitRecordCap));
    }
}

namespace {
template <class T>
bool touches(const T& item, std::int64_t offset, std::int64_t frameCount) {
    return item.frames.last >= offset - kDigitReachFrames && item.frames.first <= offset + frameCount;
}
}  // namespace

std::vector<DigitRunVerbalizer::JudgedSpan> StreamingAsrWorker::shadowSkipSpans(std::int64_t offset,
                                                                                std::int64_t frameCount) const {
    std::vector<DigitRunVerbalizer::JudgedSpan> spans;
    for (const auto& span : digitRunJudged_) {
        if (touches(span, offset, frameCount)) spans.push_back(span.shifted(-offset));
    }
    return spans;
}

std::vector<DigitRunVerbalizer::Evidence> StreamingAsrWorker::windowEvidence(std::int64_t offset,
                                                                             std::int64_t frameCount) const {
    std::vector<DigitRunVerbalizer::Evidence> selected;
    for (const auto& evidence : digitRunEvidence_) {
        if (touches(evidence, offset, frameCount)) selected.push_back(evidence.shifted(-offset));
    }
    return selected;
}

void StreamingAsrWorker::recordDigitRunEvidence(const std::vector<DigitRunVerbalizer::Evidence>& evidence,
                                                std::int64_t offset) {
    for (const auto& item : evidence) {
        auto global = item.shifted(offset);
        const bool known = std::any_of(digitRunEvidence_.begin(), digitRunEvidence_.end(), [&](const auto& held) {
            return held.digits == global.digits && global.frames.last >= held.frames.first - 3 &&
                   held.frames.last >= global.frames.first - 3;
        });
        if (!known) digitRunEvidence_.push_back(std::move(global));
    }
    if (digitRunEvidence_.size() > kDigitRecordCap) {
        const std::size_t n = digitRunEvidence_.size() - kDigitRecordCap;
        Log::asr().warning(fmt::format("🔤 [digitShadow] evidence cap reached — dropping {} oldest entr{}; those runs "
                                       "will not be judged at finalization",
                                       n, n == 1 ? "y" : "ies"),
                           true);
        digitRunEvidence_.erase(digitRunEvidence_.begin(), digitRunEvidence_.begin() + static_cast<std::ptrdiff_t>(n));
    }
}

std::vector<StreamingToken> StreamingAsrWorker::verbalizeDigitRuns(const std::vector<StreamingToken>& tokens,
                                                                   std::int64_t window,
                                                                   const std::string& stage) const {
    if (!DigitRunVerbalizer::isEnabled() || digitRunEvidence_.empty()) return tokens;
    auto applied = DigitRunVerbalizer::apply(tokens, digitRunEvidence_, pieceLookup());
    for (const auto& rewrite : applied.rewrites) {
        Log::asr().debug([&] {
            return fmt::format("🔤 [digitShadow:{}] {}={} rewrote '{}' f{}-{} → {}", sourceName(source_), stage, window,
                               rewrite.run.digits, rewrite.run.frames.first, rewrite.run.frames.last,
                               quotedList(rewrite.evidence.spelled));
        });
    }
    return std::move(applied.tokens);
}

std::vector<StreamingToken> StreamingAsrWorker::verbalizeAllNumbers(const std::vector<StreamingToken>& tokens) const {
    const auto vocabulary = vocabulary_;
    DigitRunVerbalizer::NumberVocabulary view{
        pieceLookup(), &vocabulary->numberOrCurrencyTokenIds(),
        [vocabulary](const std::string& word) { return vocabulary->tokenIds(word); }};
    return DigitRunVerbalizer::verbalizeAllNumbers(tokens, view);
}

}  // namespace quillmere
