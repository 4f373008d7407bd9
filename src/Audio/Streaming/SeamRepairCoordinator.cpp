#include "Audio/Streaming/SeamRepairCoordinator.hpp"

#include "Audio/Streaming/SeamLedger.hpp"
#include "Audio/StreamingAsrConstants.hpp"
#include "Audio/TimeStretcher.hpp"
#include "Core/EnumText.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>

namespace quillmere {

namespace {

constexpr double kWindowSpan = 14.96;  // one decode window, 187 frames of 0.08 s
constexpr double kWindowMargin = 0.064;

void notBuiltOnce(std::atomic<bool>& logged, const char* name) {
    if (!logged.exchange(true)) Log::asr().notice(std::string(name) + ": not built yet");
}

std::mutex& servicesMutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<const VoicedHoleServices>& installedServices() {
    static std::shared_ptr<const VoicedHoleServices> s =
        std::make_shared<const VoicedHoleServices>(VoicedHoleServices::standIns());
    return s;
}

std::vector<float> copyRange(const ChannelAudioSource& source, std::int64_t from, std::int64_t to) {
    return source.window(from, to);
}

// Feeds a fresh worker one second at a time and finalizes it; nothing when it cannot be made or finalized.
std::optional<std::vector<TokenList>> decodeFresh(const std::vector<float>& samples, sonwright::AudioSource source) {
    const auto& services = VoicedHoleServices::current();
    std::unique_ptr<RedecodeWorker> worker;
    try {
        worker = services.createStreamingAsrWorker(source);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!worker) return std::nullopt;
    for (std::size_t at = 0; at < samples.size(); at += 16000) {
        const auto end = std::min(samples.size(), at + 16000);
        try {
            worker->feedAudio(std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                                 samples.begin() + static_cast<std::ptrdiff_t>(end)));
        } catch (const std::exception&) {
            // That second is lost; the rest still goes in.
        }
    }
    try {
        return worker->finalizeAsUtterances();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string coverage(double start, double end, double lo, double hi) {
    if (std::min(end, hi) <= std::max(start, lo)) return "none";
    if (start >= lo && end <= hi) return "full";
    return "partial";
}

}  // namespace

// MARK: Services

VoicedHoleServices VoicedHoleServices::standIns() {
    VoicedHoleServices s;
    s.createStreamingAsrWorker = [](sonwright::AudioSource) -> std::unique_ptr<RedecodeWorker> {
        static std::atomic<bool> logged{false};
        notBuiltOnce(logged, "ModelsManager.createStreamingAsrWorker");
        throw std::runtime_error("ModelsManager.createStreamingAsrWorker: not built yet");
    };
    s.sharedVocabulary = []() -> std::optional<MergeVocabulary> {
        static std::atomic<bool> logged{false};
        notBuiltOnce(logged, "ModelsManager.getSharedVocabulary");
        return std::nullopt;
    };
    s.assembleWords = [](const std::vector<TokenTiming>&) {
        static std::atomic<bool> logged{false};
        notBuiltOnce(logged, "FileImportProcessor.assembleWords");
        return std::vector<TranscriptionWord>{};
    };
    s.gluedTokenStartsNewWord = [](const std::string&, const std::string&) {
        static std::atomic<bool> logged{false};
        notBuiltOnce(logged, "FileImportProcessor.gluedTokenStartsNewWord");
        return false;
    };
    return s;
}

const VoicedHoleServices& VoicedHoleServices::current() {
    std::lock_guard lock(servicesMutex());
    return *installedServices();
}

void VoicedHoleServices::install(VoicedHoleServices services) {
    auto fallback = standIns();
    if (!services.createStreamingAsrWorker) services.createStreamingAsrWorker = fallback.createStreamingAsrWorker;
    if (!services.sharedVocabulary) services.sharedVocabulary = fallback.sharedVocabulary;
    if (!services.assembleWords) services.assembleWords = fallback.assembleWords;
    if (!services.gluedTokenStartsNewWord) services.gluedTokenStartsNewWord = fallback.gluedTokenStartsNewWord;
    std::lock_guard lock(servicesMutex());
    // Earlier sets stay alive: a caller may still hold a reference from `current()`.
    static std::vector<std::shared_ptr<const VoicedHoleServices>> retired;
    retired.push_back(installedServices());
    installedServices() = std::make_shared<const VoicedHoleServices>(std::move(services));
}

const char* SeamRepairCoordinator::rawValue(ResidencyRefusal refusal) {
    static constexpr EnumTextTable<ResidencyRefusal, 4> kTexts{{
        {ResidencyRefusal::volatileTail, "volatileTail"},
        {ResidencyRefusal::windowBeforeSlice, "windowBeforeSlice"},
        {ResidencyRefusal::windowAfterSlice, "windowAfterSlice"},
        {ResidencyRefusal::alreadyAttempted, "alreadyAttempted"},
    }};
    return enumText(kTexts, refusal, "").data();
}

std::optional<SeamRepairCoordinator::ResidencyRefusal> SeamRepairCoordinator::residencyRefusal(std::string_view raw) {
    for (auto r : {ResidencyRefusal::volatileTail, ResidencyRefusal::windowBeforeSlice,
                   ResidencyRefusal::windowAfterSlice, ResidencyRefusal::alreadyAttempted})
        if (raw == rawValue(r)) return r;
    return std::nullopt;
}

// MARK: Helpers

std::optional<std::pair<std::int64_t, std::int64_t>>
SeamRepairCoordinator::clampedSampleRange(double from, double to, std::int64_t sampleCount) {
    if (!std::isfinite(from) || !std::isfinite(to)) return std::nullopt;
    const auto clamp = [&](double seconds) {
        return static_cast<std::int64_t>(std::clamp(seconds * 16000.0, 0.0, static_cast<double>(sampleCount)));
    };
    std::int64_t start = clamp(from), end = clamp(to);
    if (start >= end) return std::nullopt;
    if (end - start > 240000) {
        start = start + end < 240000 ? 0 : (start + end) / 2 - 120000;
        end = std::min(start + 240000, sampleCount);
    }
    return std::pair{start, end};
}

std::vector<TokenTiming> SeamRepairCoordinator::convertToTokenTimings(const TokenList& tokens,
                                                                      const MergeVocabulary& vocabulary) {
    const TokenList spoken = [&] {
        TokenList out;
        for (const auto& t : tokens)
            if (t.tokenId != TimestampMerger::blankId) out.push_back(t);
        return out;
    }();
    std::vector<TokenTiming> out;
    for (std::size_t i = 0; i < spoken.size(); ++i) {
        const auto& t = spoken[i];
        const double start = static_cast<double>(t.frameIndex) * 0.08;
        const double end = i + 1 < spoken.size()
                               ? std::min(start + 0.4, static_cast<double>(spoken[i + 1].frameIndex) * 0.08)
                               : start + 0.08;
        auto it = vocabulary.find(t.tokenId);
        out.push_back({it == vocabulary.end() ? std::string() : it->second, t.tokenId, start, end, t.confidence});
    }
    return out;
}

std::vector<TranscriptionWord> SeamRepairCoordinator::wordsOf(const TokenList& tokens,
                                                              const MergeVocabulary& vocabulary) {
    return VoicedHoleServices::current().assembleWords(convertToTokenTimings(tokens, vocabulary));
}

double SeamRepairCoordinator::voicedSeconds(const ChannelAudioSource& source, double from, double to, double sampleRate,
                                            std::int64_t frameSamples, float floorDb) {
    if (!std::isfinite(from) || !std::isfinite(to) || !(sampleRate > 0) || frameSamples < 1) return 0;
    const auto count = static_cast<double>(source.count());
    // Clamped before the conversion so that no time outside the source can overflow it.
    const auto lo = static_cast<std::int64_t>(std::clamp(from * sampleRate, 0.0, count));
    const auto hi = static_cast<std::int64_t>(std::clamp(to * sampleRate, 0.0, count));
    if (lo >= hi) return 0;
    const float threshold = std::pow(10.0F, floorDb / 10.0F);
    const auto samples = source.samples();
    std::int64_t voiced = 0;
    for (std::int64_t at = lo; at < hi; at += frameSamples) {
        const std::int64_t end = std::min(hi, at + frameSamples);
        float sum = 0;
        for (std::int64_t k = at; k < end; ++k)
            sum += samples[static_cast<std::size_t>(k)] * samples[static_cast<std::size_t>(k)];
        if (sum / static_cast<float>(end - at) > threshold) ++voiced;
    }
    return static_cast<double>(voiced * frameSamples) / sampleRate;
}

// MARK: Targets

std::vector<SeamRepairCoordinator::RepairTarget>
SeamRepairCoordinator::voicedHoleTargets(const std::vector<TranscriptionWord>& words, double audioDuration,
                                         const VoicedMeasure& voicedSeconds, double minHole, double minVoiced,
                                         double windowSeconds, double budgetFraction, double alignSearchSeconds,
                                         std::optional<std::pair<double, double>> sliceRange) {
    if (audioDuration <= 0 || budgetFraction <= 0 || words.size() < 2) return {};
    auto sorted = words;
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
    struct Candidate {
        double start, end, voiced;
    };
    std::vector<Candidate> candidates;
    double runningEnd = sorted.front().end;
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        const auto& w = sorted[i];
        if (w.start - runningEnd >= minHole) {
            const double v = voicedSeconds(runningEnd, w.start);
            if (v >= minVoiced) {
                candidates.push_back({runningEnd, w.start, v});
            } else {
                Log::asr().debug([&] {
                    std::string line = fmt::format("🕳️ [voicedHole] unvoiced {:.2f}-{:.2f}s voiced={:.2f}s < {}s",
                                                   runningEnd, w.start, v, minVoiced);
                    if (sliceRange)
                        line += fmt::format(" slice={:.2f}-{:.2f}s coverage={}", sliceRange->first, sliceRange->second,
                                            coverage(runningEnd, w.start, sliceRange->first, sliceRange->second));
                    return line;
                });
            }
        }
        runningEnd = std::max(runningEnd, w.end);
    }
    if (candidates.empty()) return {};
    std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
        if (a.voiced != b.voiced) return a.voiced > b.voiced;
        return (a.end - a.start) > (b.end - b.start);
    });
    const double budget = budgetFraction * audioDuration;
    double spent = 0;
    std::vector<RepairTarget> placed;
    for (const auto& c : candidates) {
        const double hs = c.start, he = c.end, v = c.voiced;
        if (std::any_of(placed.begin(), placed.end(),
                        [&](const auto& p) { return p.windowStart <= hs && he <= p.windowEnd; })) {
            Log::asr().debug(fmt::format("🕳️ [voicedHole] free-ride {:.2f}-{:.2f}s voiced={:.2f}s", hs, he, v));
            continue;
        }
        double base = std::max(0.0, (hs + he) / 2 - windowSeconds / 2);
        if (alignSearchSeconds > 0) {
            // Start the window on the quietest 80 ms frame near its centred place that still lets
            // it reach far enough into the hole.
            const double lo = std::max(base - alignSearchSeconds, 0.0);
            const double hi = std::min(base + alignSearchSeconds, hs);
            const bool narrow = he - hs < windowSeconds;
            std::optional<double> best;
            double quietest = 0;
            for (double s = lo; s <= hi; s += 0.08) {
                if (narrow ? s + windowSeconds < he : s < hs) continue;
                const double probe = voicedSeconds(s, s + 0.08);
                if (!best || probe < quietest) {
                    best = s;
                    quietest = probe;
                }
            }
            if (best) base = *best;
        }
        const double windowEnd = std::min(base + windowSeconds, audioDuration);
        const double windowStart = std::max(windowEnd - windowSeconds, 0.0);
        if (std::any_of(placed.begin(), placed.end(),
                        [&](const auto& p) { return windowStart < p.windowEnd && p.windowStart < windowEnd; })) {
            Log::asr().debug(fmt::format("🕳️ [voicedHole] overlap-skip {:.2f}-{:.2f}s voiced={:.2f}s", hs, he, v));
            continue;
        }
        if (spent + (windowEnd - windowStart) > budget) {
            Log::asr().debug(
                fmt::format("🕳️ [voicedHole] budget-skip {:.2f}-{:.2f}s voiced={:.2f}s spent={:.1f}/{:.1f}s", hs,
                            he, v, spent, budget));
            continue;
        }
        placed.push_back({hs, he, v, windowStart, windowEnd});
        spent += windowEnd - windowStart;
        Log::asr().debug(fmt::format("🕳️ [voicedHole] placed {:.2f}-{:.2f}s voiced={:.2f}s window={:.2f}-{:.2f}s",
                                     hs, he, v, windowStart, windowEnd));
    }
    std::stable_sort(placed.begin(), placed.end(),
                     [](const auto& a, const auto& b) { return a.windowStart < b.windowStart; });
    return placed;
}

// MARK: Admission

std::vector<TranscriptionWord> SeamRepairCoordinator::dualGridAdditions(const std::vector<TranscriptionWord>& primary,
                                                                        const std::vector<TranscriptionWord>& secondary,
                                                                        double minHole, double edgeMargin,
                                                                        float minConfidence,
                                                                        std::optional<Bounds> bounds) {
    if (secondary.empty()) return {};
    const auto byStart = [](const TranscriptionWord& a, const TranscriptionWord& b) { return a.start < b.start; };
    if (primary.empty()) {
        if (!bounds || bounds->second - bounds->first < minHole) return {};
        auto all = secondary;
        std::stable_sort(all.begin(), all.end(), byStart);
        return all;
    }
    auto sorted = primary;
    std::stable_sort(sorted.begin(), sorted.end(), byStart);
    std::vector<GridHole> holes;
    if (bounds && sorted.front().start - bounds->first >= minHole)
        holes.push_back({bounds->first, sorted.front().start, true, false});
    // The running reach, not the previous word's end, bounds a hole: a long word hides the gaps under it.
    double reach = sorted.front().end;
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        if (sorted[i].start - reach >= minHole) holes.push_back({reach, sorted[i].start, false, false});
        reach = std::max(reach, sorted[i].end);
    }
    if (bounds && bounds->second - reach >= minHole) holes.push_back({reach, bounds->second, false, true});
    if (holes.empty()) return {};
    return admit(secondary, holes, edgeMargin, minConfidence);
}

std::vector<TranscriptionWord> SeamRepairCoordinator::admit(const std::vector<TranscriptionWord>& secondary,
                                                            const std::vector<GridHole>& holes, double edgeMargin,
                                                            float minConfidence) {
    auto sorted = secondary;
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
    std::vector<TranscriptionWord> admitted;
    std::size_t hole = 0;
    std::optional<std::size_t> lastHole;  // the hole of the last admitted word
    for (const auto& w : sorted) {
        while (hole < holes.size() && holes[hole].hi < w.start) ++hole;
        if (hole >= holes.size()) break;
        const auto& h = holes[hole];
        const double lower = h.openLo ? h.lo : h.lo + edgeMargin;
        const double upper = h.openHi ? h.hi : h.hi - edgeMargin;
        if (w.start < lower || w.end > upper || w.confidence < minConfidence) continue;
        if (lastHole == hole) {
            // Two readings of one word in the same hole: the more confident one stays, the earlier on a tie.
            auto& last = admitted.back();
            const double overlap = std::min(w.end, last.end) - w.start;
            const double shorter = std::min(w.end - w.start, last.end - last.start);
            if (overlap > 0 && shorter > 0 && overlap >= 0.5 * shorter) {
                if (w.confidence > last.confidence) last = w;
                continue;
            }
        }
        admitted.push_back(w);
        lastHole = hole;
    }
    return admitted;
}

std::int64_t SeamRepairCoordinator::admittedCount(const RepairTarget& target,
                                                  const std::vector<TranscriptionWord>& words) {
    return std::count_if(words.begin(), words.end(),
                         [&](const auto& w) { return target.holeStart <= w.start && w.end <= target.holeEnd; });
}

std::vector<SeamRepairCoordinator::RepairTarget> SeamRepairCoordinator::underYieldingTargets(
    const std::vector<RepairTarget>& targets, const std::vector<TranscriptionWord>& primary,
    const std::vector<TranscriptionWord>& secondary, double minWordsPerVoicedSecond) {
    if (minWordsPerVoicedSecond <= 0 || targets.empty()) return {};
    const auto admitted = dualGridAdditions(primary, secondary, 0.3, 0.08,
                                            StreamingAsrConstants::repairMinWordConfidence(), std::nullopt);
    std::vector<RepairTarget> out;
    for (const auto& t : targets)
        if (t.voicedSeconds > 0 &&
            minWordsPerVoicedSecond * t.voicedSeconds > static_cast<double>(admittedCount(t, admitted)))
            out.push_back(t);
    return out;
}

std::int64_t SeamRepairCoordinator::admittedTokenCount(const std::vector<TranscriptionWord>& primary,
                                                       const TokenList& secondary, const RepairTarget& target,
                                                       const MergeVocabulary& vocabulary) {
    const auto admitted = dualGridAdditions(primary, wordsOf(secondary, vocabulary), 0.3, 0.08,
                                            StreamingAsrConstants::repairMinWordConfidence(), std::nullopt);
    return admittedCount(target, admitted);
}

// MARK: Stretched retries

std::optional<double> SeamRepairCoordinator::stretchTempo(double holeWidth, std::vector<double> ladder) {
    if (!(holeWidth > 0)) return std::nullopt;
    std::sort(ladder.begin(), ladder.end());
    for (double t : ladder)
        if (t > 0 && t < 1 && holeWidth <= t * kWindowSpan - kWindowMargin) return t;
    return std::nullopt;
}

std::optional<SeamRepairCoordinator::Bounds>
SeamRepairCoordinator::stretchedRetryWindow(const RepairTarget& target, double audioDuration, double tempo) {
    const double span = tempo * kWindowSpan;
    const double usable = span - kWindowMargin;
    if (!(usable > 0) || !(audioDuration > 0) || !(target.holeStart < target.holeEnd) ||
        target.holeEnd - target.holeStart > usable)
        return std::nullopt;
    const double s0 = (target.holeStart + target.holeEnd) / 2 - usable / 2;
    const double end = std::min(std::max(s0, 0.0) + span, audioDuration);
    const double start = std::max(end - span, 0.0);
    if (!(start < end) || target.holeStart < start || target.holeEnd > end - kWindowMargin) return std::nullopt;
    return std::pair{start, end};
}

namespace {

struct StretchedRun {
    std::int64_t rangeStart = 0;
    double effectiveTempo = 1;
    std::vector<TokenList> utterances;
};

std::optional<StretchedRun> runStretched(const ChannelAudioSource& samples, sonwright::AudioSource source, double start,
                                         double end, double tempo) {
    const auto range =
        SeamRepairCoordinator::clampedSampleRange(start, end, static_cast<std::int64_t>(samples.count()));
    if (!range) return std::nullopt;
    const auto stretched =
        TimeStretcher::stretch(samples.samples().subspan(static_cast<std::size_t>(range->first),
                                                         static_cast<std::size_t>(range->second - range->first)),
                               tempo);
    if (!stretched) return std::nullopt;
    auto utterances = decodeFresh(stretched->samples, source);
    if (!utterances) return std::nullopt;
    return StretchedRun{range->first, stretched->effectiveTempo, std::move(*utterances)};
}

}  // namespace

std::optional<TokenList> SeamRepairCoordinator::stretchedTokenDecode(const ChannelAudioSource& samples,
                                                                     sonwright::AudioSource source, double start,
                                                                     double end, double tempo) {
    const auto run = runStretched(samples, source, start, end, tempo);
    if (!run) return std::nullopt;
    const auto base = std::llround(static_cast<double>(run->rangeStart) / 16000.0 / 0.08);
    const auto map = [&](std::int64_t frame) {
        return base + std::llround(run->effectiveTempo * static_cast<double>(frame));
    };
    TokenList out;
    for (const auto& utterance : run->utterances)
        for (auto t : utterance) {
            t.frameIndex = map(t.frameIndex);
            if (t.decoderFrame) t.decoderFrame = map(*t.decoderFrame);
            out.push_back(t);
        }
    return out;
}

SeamRepairCoordinator::WordRedecoder
SeamRepairCoordinator::makeStretchedRedecoder(std::shared_ptr<const ChannelAudioSource> samples,
                                              sonwright::AudioSource source, MergeVocabulary vocabulary, double tempo) {
    return [samples = std::move(samples), source, vocabulary = std::move(vocabulary),
            tempo](double start, double end) -> std::optional<std::vector<RedecodeProbe::Word>> {
        const auto run = runStretched(*samples, source, start, end, tempo);
        if (!run) return std::nullopt;
        std::vector<TokenTiming> timings;
        for (const auto& utterance : run->utterances) {
            auto t = convertToTokenTimings(utterance, vocabulary);
            timings.insert(timings.end(), t.begin(), t.end());
        }
        const double offset = static_cast<double>(run->rangeStart) / 16000.0;
        std::vector<RedecodeProbe::Word> out;
        for (const auto& w : VoicedHoleServices::current().assembleWords(timings))
            out.push_back(
                {w.word, w.confidence, offset + run->effectiveTempo * w.start, offset + run->effectiveTempo * w.end});
        return out;
    };
}

// MARK: Isolated re-decoders

std::optional<std::int64_t> SeamRepairCoordinator::quietestContextLength(std::span<const float> history,
                                                                         std::int64_t nominal,
                                                                         std::int64_t searchSamples,
                                                                         std::int64_t frameSamples) {
    const auto available = static_cast<std::int64_t>(history.size());
    if (frameSamples <= 0 || searchSamples <= 0 || nominal <= 0 || available <= frameSamples) return std::nullopt;
    const std::int64_t first = std::max(frameSamples, nominal - searchSamples);
    const std::int64_t last = std::min(nominal + searchSamples, available);
    if (first > last) return std::nullopt;
    std::int64_t best = nominal;
    float bestLevel = std::numeric_limits<float>::max();
    for (std::int64_t length = first; length <= last; length += frameSamples) {
        // The context would begin `length` samples before the end; its first frame is what the decoder meets first.
        const float* frame = history.data() + (available - length);
        float sum = 0;
        for (std::int64_t k = 0; k < frameSamples; ++k) sum += frame[k] * frame[k];
        float level = std::sqrt(sum / static_cast<float>(frameSamples));
        level = std::isnan(level) ? 1.0F : std::clamp(level, 0.0F, 1.0F);
        if (level < bestLevel) {
            best = length;
            bestLevel = level;
        }
    }
    if (best == nominal) return std::nullopt;
    return best;
}

SeamRepairCoordinator::TokenRedecoder
SeamRepairCoordinator::makeIsolatedTokenRedecoder(std::shared_ptr<const ChannelAudioSource> samples,
                                                  sonwright::AudioSource source) {
    return [samples = std::move(samples), source](double start, double end) -> std::optional<TokenList> {
        const auto range = clampedSampleRange(start, end, static_cast<std::int64_t>(samples->count()));
        if (!range) return std::nullopt;
        const auto utterances = decodeFresh(copyRange(*samples, range->first, range->second), source);
        if (!utterances) return std::nullopt;
        const auto shift = std::llround(static_cast<double>(range->first) / 16000.0 / 0.08);
        TokenList out;
        for (const auto& utterance : *utterances)
            for (const auto& t : utterance) out.push_back(t.shifted(shift));
        return out;
    };
}

SeamRepairCoordinator::WordRedecoder
SeamRepairCoordinator::makeIsolatedRedecoder(std::shared_ptr<const ChannelAudioSource> samples,
                                             sonwright::AudioSource source, MergeVocabulary vocabulary) {
    return [samples = std::move(samples), source, vocabulary = std::move(vocabulary)](
               double start, double end) -> std::optional<std::vector<RedecodeProbe::Word>> {
        const auto range = clampedSampleRange(start, end, static_cast<std::int64_t>(samples->count()));
        if (!range) return std::nullopt;
        const auto utterances = decodeFresh(copyRange(*samples, range->first, range->second), source);
        if (!utterances) return std::nullopt;
        std::vector<TokenTiming> timings;
        for (const auto& utterance : *utterances) {
            auto t = convertToTokenTimings(utterance, vocabulary);
            timings.insert(timings.end(), t.begin(), t.end());
        }
        const double offset = static_cast<double>(range->first) / 16000.0;
        std::vector<RedecodeProbe::Word> out;
        for (const auto& w : VoicedHoleServices::current().assembleWords(timings))
            out.push_back({w.word, w.confidence, w.start + offset, w.end + offset});
        return out;
    };
}

}  // namespace quillmere
