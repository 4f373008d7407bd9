#include "Audio/Streaming/SeamRepairCoordinator.hpp"

#include "Audio/Streaming/SeamLedger.hpp"
#include "Audio/StreamingAsrConstants.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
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
    s.stretch = [](const std::vector<float>&, double) -> std::optional<Stretched> {
        static std::atomic<bool> logged{false};
        notBuiltOnce(logged, "TimeStretcher.stretch");
        return std::nullopt;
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
    if (!services.stretch) services.stretch = fallback.stretch;
    std::lock_guard lock(servicesMutex());
    // Earlier sets stay alive: a caller may still hold a reference from `current()`.
    static std::vector<std::shared_ptr<const VoicedHoleServices>> retired;
    retired.push_back(installedServices());
    installedServices() = std::make_shared<const VoicedHoleServices>(std::move(services));
}

const char* SeamRepairCoordinator::rawValue(ResidencyRefusal refusal) {
    switch (refusal) {
    case ResidencyRefusal::volatileTail:
        return "volatileTail";
    case ResidencyRefusal::windowBeforeSlice:
        return "windowBeforeSlice";
    case ResidencyRefusal::windowAfterSlice:
        return "windowAfterSlice";
    case ResidencyRefusal::alreadyAttempted:
        return "alreadyAttempted";
    }
    return "";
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
                                            std::int64_t frameSamples, double floorDb) {
    const auto count = static_cast<std::int64_t>(source.count());
    const auto start = std::clamp<std::int64_t>(static_cast<std::int64_t>(from * sampleRate), 0, count);
    const auto end = std::clamp<std::int64_t>(static_cast<std::int64_t>(to * sampleRate), 0, count);
    if (end <= start || frameSamples <= 0) return 0;
    const auto samples = copyRange(source, start, end);
    const double threshold = std::pow(10.0, floorDb / 10.0);
    std::int64_t voiced = 0;
    for (std::size_t at = 0; at < samples.size(); at += static_cast<std::size_t>(frameSamples)) {
        const auto stop = std::min(samples.size(), at + static_cast<std::size_t>(frameSamples));
        double sum = 0;
        for (auto k = at; k < stop; ++k) sum += static_cast<double>(samples[k]) * samples[k];
        if (sum / static_cast<double>(stop - at) > threshold) ++voiced;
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
        double r = std::max(0.0, (hs + he) / 2 - windowSeconds / 2);
        if (alignSearchSeconds > 0) {
            const double lo = std::max(r - alignSearchSeconds, 0.0);
            const double hi = std::min(r + alignSearchSeconds, std::max(hs, 0.0));
            std::optional<double> best;
            double quietest = 0;
            for (std::int64_t k = 0;; ++k) {
                const double s = lo + static_cast<double>(k) * 0.08;
                if (s > hi + 1e-9) break;
                if (s + windowSeconds < std::min(he, hs + windowSeconds)) continue;
                const double probe = voicedSeconds(s, s + 0.08);
                if (!best || probe < quietest) {
                    best = s;
                    quietest = probe;
                }
            }
            if (best) r = *best;
        }
        const double windowEnd = std::min(r + windowSeconds, audioDuration);
        const double windowStart = std::max(windowEnd - windowSeconds, 0.0);
        if (std::any_of(placed.begin(), placed.end(),
                        [&](const auto& p) { return windowStart < p.windowEnd && p.windowStart < windowEnd; })) {
            Log::asr().debug(fmt::format("🕳️ [voicedHole] overlap-skip {:.2f}-{:.2f}s voiced={:.2f}s", hs, he, v));
            continue;
        }
        if (spent + (windowEnd - windowStart) > budget) {
            Log::asr().debug(
                fmt::format("🕳️ [voicedHole] budget-skip {:.2f}-{:.2f}s voiced={:.2f}s spent={:.0f}/{:.0f}s", hs,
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

std::vector<SeamRepairCoordinator::Hole> SeamRepairCoordinator::gapsBetween(const std::vector<TranscriptionWord>& words,
                                                                            double minGap) {
    if (words.empty()) return {};
    auto sorted = words;
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
    std::vector<Hole> holes;
    double runningEnd = sorted.front().end;
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        if (sorted[i].start - runningEnd >= minGap) holes.push_back({runningEnd, sorted[i].start, false, false});
        runningEnd = std::max(runningEnd, sorted[i].end);
    }
    return holes;
}

std::vector<TranscriptionWord> SeamRepairCoordinator::admit(const std::vector<TranscriptionWord>& secondary,
                                                            const std::vector<Hole>& holes, double edgeMargin,
                                                            float minConfidence) {
    auto sorted = secondary;
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
    std::vector<TranscriptionWord> admitted;
    for (const auto& hole : holes) {
        const double lo = hole.lower + (hole.lowerOpen ? 0 : edgeMargin);
        const double hi = hole.upper - (hole.upperOpen ? 0 : edgeMargin);
        std::vector<TranscriptionWord> kept;
        for (const auto& w : sorted) {
            if (w.start < lo || w.end > hi || w.confidence < minConfidence) continue;
            bool keep = true;
            for (auto it = kept.begin(); it != kept.end();) {
                const double overlap = std::min(it->end, w.end) - std::max(it->start, w.start);
                const double shorter = std::min(it->end - it->start, w.end - w.start);
                if (overlap > 0 && overlap >= 0.5 * shorter) {
                    if (w.confidence > it->confidence) {
                        it = kept.erase(it);
                        continue;
                    }
                    keep = false;
                    break;
                }
                ++it;
            }
            if (keep) kept.push_back(w);
        }
        admitted.insert(admitted.end(), kept.begin(), kept.end());
    }
    std::stable_sort(admitted.begin(), admitted.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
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
    const auto admitted =
        admit(secondary, gapsBetween(primary, 0.3), 0.08, StreamingAsrConstants::repairMinWordConfidence());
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
    const auto admitted = admit(wordsOf(secondary, vocabulary), gapsBetween(primary, 0.3), 0.08,
                                StreamingAsrConstants::repairMinWordConfidence());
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

std::optional<std::pair<double, double>>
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
    const auto range = SeamRepairCoordinator::clampedSampleRange(start, std::min(start + tempo * kWindowSpan, end),
                                                                 static_cast<std::int64_t>(samples.count()));
    if (!range) return std::nullopt;
    const auto stretched =
        VoicedHoleServices::current().stretch(copyRange(samples, range->first, range->second), tempo);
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
