// The seam repair hook: after a window is merged, the seam it shares with the window before is
// decoded once more (within a probe budget) and what the probe proves is landed in the committed
// tokens and gaps.

#include "Audio/Streaming/StreamingAsrWorker.hpp"

#include "Audio/Streaming/SeamRepairCoordinator.hpp"
#include "Audio/Streaming/StreamingAsrWorkerDetail.hpp"
#include "Audio/Streaming/TimestampMerger.hpp"
#include "Audio/StreamingAsrConstants.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace quillmere {

using namespace detail;
using C = StreamingAsrConstants;
using Coordinator = SeamRepairCoordinator;

namespace {

constexpr std::int64_t kRepairMargin = 12;
constexpr std::size_t kTailShownTokens = 30;
constexpr std::size_t kKindShownCharacters = 30;

std::optional<std::string> probeOverride() {
    const char* value = std::getenv("QUILLMERE_ASR_SEAM_PROBES");
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// The case name of a target's kind, then its payload.
std::string kindDescription(const Coordinator::Target& target) {
    if (const auto* stump = std::get_if<Coordinator::Target::Stump>(&target.kind))
        return fmt::format("stump(keptAlnum: \"{}\", keptTokens: {})", stump->keptAlnum, stump->keptTokens.size());
    if (const auto* dispute = std::get_if<Coordinator::Target::ValueDispute>(&target.kind))
        return fmt::format("valueDispute(keptValue: \"{}\", altValue: \"{}\")", dispute->keptValue, dispute->altValue);
    return "energyGap";
}

}  // namespace

struct StreamingAsrWorker::SeamProbe {
    std::int64_t seamStart = 0;
    std::int64_t seamEnd = 0;
    std::int64_t budget = 0;
    std::int64_t sampleCount = 0;  // n: the probe's length before the buffer cut it
    std::vector<Coordinator::Target> eligible;
    std::int64_t frameOffset = 0;
    std::vector<float> audio;
    std::vector<AmbiguityGap> newGaps;
    // The seam as the coordinator takes it: the closed range of its frames.
    Coordinator::FrameRange seamFrames() const { return {seamStart, seamEnd - 1}; }
};

void StreamingAsrWorker::repairSeamIfNeeded(const WindowStart& window, const WindowSteps& steps,
                                            std::uint64_t generation, const std::stop_token& stop) {
    const std::string src = sourceName(source_);
    const auto& table = vocabulary_->table();
    const std::int64_t overlapStartFrame = window.globalFrameOffset;
    const auto tailText = [this](const std::vector<StreamingToken>& tokens) {
        const auto from = tokens.size() > kTailShownTokens ? tokens.end() - kTailShownTokens : tokens.begin();
        return detokenize(std::vector<StreamingToken>(from, tokens.end()));
    };

    // Targets, budget and the probe's audio, as the seam stands after the merge.
    auto probe = onStrand([&]() -> std::optional<SeamProbe> {
        if (workGeneration_ != generation) return std::nullopt;
        SeamProbe p;
        p.seamStart = overlapStartFrame;
        p.seamEnd = overlapStartFrame + std::max<std::int64_t>(0, C::windowFrames() - previousActualStrideFrames_);
        p.newGaps.assign(accumulatedGaps_.begin() + static_cast<std::ptrdiff_t>(steps.gapsBefore),
                         accumulatedGaps_.end());
        p.budget = C::seamRepairMaxProbes(static_cast<double>(p.seamEnd) * 0.08, probeOverride());
        auto record = [&](const std::string& skip, const std::string& note) {
            if (!ledger_ || !SeamLedger::isEnabled()) return;
            SeamLedger::RepairRecord r;
            r.cls = "seam";
            r.outcome = "skipped";
            r.f0 = p.seamStart;
            r.f1 = p.seamEnd;
            r.skip = skip;
            r.budget = p.budget - seamRepairProbesUsed_;
            r.note = note;
            ledger_->repair(r);
        };
        if (seamRepairProbesUsed_ >= p.budget) {
            record("budgetExhausted", fmt::format("{}/{} probes used", seamRepairProbesUsed_, p.budget));
            Log::asr().debug([&] {
                return fmt::format("🩹 [seamRepair:{}] budget exhausted: {}/{} probes used, skipping seam {}...{}",
                                   src, seamRepairProbesUsed_, p.budget, p.seamStart, p.seamEnd);
            });
            return std::nullopt;
        }
        // The level of the buffered audio over closed frame ranges: frames lower through upper.
        const Coordinator::Loudness level = [this](Coordinator::FrameRange frames) -> std::optional<double> {
            const std::int64_t s = (frames.lower - globalFrameOffset_) * kFrameSamples;
            const std::int64_t e = (frames.upper + 1 - globalFrameOffset_) * kFrameSamples;
            if (s < 0 || s >= e || audioBuffer_.size() < e) return std::nullopt;
            double squares = 0;
            for (const float x : audioBuffer_.copy(s, e - s)) squares += static_cast<double>(x) * x;
            const double r = std::clamp(std::sqrt(squares / static_cast<double>(e - s)), 0.0, 1.0);
            return 20.0 * std::log10(std::max(r, 1e-10));
        };
        const auto targets = Coordinator::findTargets(accumulatedTokens_, p.newGaps, p.seamFrames(), table, kBlankId,
                                                      C::seamRepairMinGapFrames(), C::seamRepairCandidatePadFrames(),
                                                      C::seamValueDispute(), level);
        const bool disputesOnly = std::all_of(targets.begin(), targets.end(), [](const auto& t) {
            return std::holds_alternative<Coordinator::Target::ValueDispute>(t.kind);
        });
        if (!(disputesOnly && seamRepairProbesUsed_ + 2 >= p.budget)) p.eligible = targets;
        if (p.eligible.empty()) {
            record(targets.empty() ? "noTargets" : "disputeOnlyNoBudget",
                   fmt::format("{} found, 0 eligible", targets.size()));
            return std::nullopt;
        }
        ++seamRepairProbesUsed_;
        std::int64_t last = p.eligible.front().frameRange.upper;
        for (const auto& t : p.eligible) last = std::max(last, t.frameRange.upper);
        const std::int64_t samples = (last + C::seamRepairRightPadFrames() + 1 - globalFrameOffset_) * kFrameSamples;
        if (samples < 0) return std::nullopt;
        p.sampleCount = std::min(samples, window.length);
        if (p.sampleCount <= 0) return std::nullopt;
        p.frameOffset = globalFrameOffset_;
        p.audio = audioBuffer_.copy(0, std::min(p.sampleCount, audioBuffer_.size()));
        return p;
    });
    if (!probe) return;
    const auto start = clock_->now();

    auto decodeProbe = [&](const std::vector<float>& audio, const char* purpose,
                           std::optional<std::int64_t> contextOverride) -> std::optional<std::vector<StreamingToken>> {
        if (audio.empty()) return std::vector<StreamingToken>{};
        try {
            auto decoded = processWithLeftContext(audio, purpose, std::nullopt, false, false, std::nullopt,
                                                  contextOverride, probe->frameOffset, nullptr, stop);
            return addGlobalOffset(decoded.tokens, probe->frameOffset);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    const auto first = decodeProbe(probe->audio, "seamRepair", std::nullopt);
    if (!first) return;

    std::vector<Coordinator::Harvest> harvests;
    auto collectHarvests = [&](const std::vector<StreamingToken>& tokens) {
        for (const auto& target : probe->eligible) {
            auto h = Coordinator::harvest(tokens, target, accumulatedTokens_, table, kBlankId, kRepairMargin,
                                          C::seamHomophoneGuard());
            if (!h) continue;
            const std::string kind = kindDescription(target).substr(0, kKindShownCharacters);
            Log::asr().debug([&] {
                if (const auto* insert = std::get_if<Coordinator::Harvest::Insert>(&h->value)) {
                    return fmt::format("🩹 [seamRepair:{}] harvest INSERT «{}» into {}...{} (kind={})", src,
                                       detokenize(insert->tokens), target.frameRange.lower, target.frameRange.upper,
                                       kind);
                }
                if (const auto* replace = std::get_if<Coordinator::Harvest::Replace>(&h->value)) {
                    return fmt::format("🩹 [seamRepair:{}] harvest REPLACE «{}» → «{}» in {}...{}", src,
                                       detokenize(replace->remove), detokenize(replace->tokens),
                                       target.frameRange.lower, target.frameRange.upper);
                }
                const auto& marker = std::get<Coordinator::Harvest::Marker>(h->value);
                return fmt::format("🩹 [seamRepair:{}] harvest MARKER alt «{}» over {}...{} (kind={})", src,
                                   detokenize(marker.altTokens), marker.frameStart, marker.frameEnd, kind);
            });
            harvests.push_back(std::move(*h));
        }
    };

    // The alignment retry: the same seam after a context that starts at a quiet point.
    struct Retry {
        std::vector<float> audio;
        std::int64_t nominal = 0;
        std::int64_t chosen = 0;
    };
    auto retry = onStrand([&]() -> std::optional<Retry> {
        if (workGeneration_ != generation) return std::nullopt;
        collectHarvests(*first);
        if (!harvests.empty() || !C::seamRepairAlignmentRetry() || seamRepairProbesUsed_ >= probe->budget)
            return std::nullopt;
        const std::int64_t n = probe->sampleCount;
        std::int64_t nominal =
            n <= C::maxEncoderSamples() ? std::min(C::maxEncoderSamples() - n, C::finalChunkLeftContextSamples()) : 0;
        nominal = std::min(nominal, historyBuffer_.size());
        const auto reach = static_cast<std::int64_t>(C::seamRepairRetrySearchSeconds() * kSampleRate);
        const std::int64_t tail = std::min(nominal + reach, historyBuffer_.size());
        const auto chosen = Coordinator::quietestContextLength(historyBuffer_.copy(historyBuffer_.size() - tail, tail),
                                                               nominal, reach, kFrameSamples);
        if (!chosen) return std::nullopt;
        const std::int64_t m = n - std::max<std::int64_t>(0, *chosen - nominal);
        if (m <= C::seamRepairMinGapFrames() * kFrameSamples) return std::nullopt;
        const auto kept =
            static_cast<std::ptrdiff_t>(std::min<std::size_t>(static_cast<std::size_t>(m), probe->audio.size()));
        return Retry{std::vector<float>(probe->audio.begin(), probe->audio.begin() + kept), nominal, *chosen};
    });
    std::optional<std::vector<StreamingToken>> retried;
    if (retry) retried = decodeProbe(retry->audio, "seamRepairRetry", retry->chosen);

    onStrand([&] {
        if (workGeneration_ != generation) return;
        if (retry && retried) {
            ++seamRepairProbesUsed_;
            collectHarvests(*retried);
            Log::asr().debug([&] {
                return fmt::format("🩹 [seamRepair:{}] alignment retry: context {:.2f}s → {:.2f}s, {} harvest(s)",
                                   src, static_cast<double>(retry->nominal) / kSampleRate,
                                   static_cast<double>(retry->chosen) / kSampleRate, harvests.size());
            });
        }
        const double ms = millisecondsSince(*clock_, start);
        const float probeConf = TimestampMerger::meanConfidence(*first, kBlankId);
        const bool recording = ledger_ && SeamLedger::isEnabled();
        auto repairRecord = [&](const std::string& cls, const std::string& outcome, std::int64_t f0, std::int64_t f1) {
            SeamLedger::RepairRecord r;
            r.cls = cls;
            r.outcome = outcome;
            r.f0 = f0;
            r.f1 = f1;
            r.budget = probe->budget - seamRepairProbesUsed_;
            r.probe = SeamLedger::TokenRun(*first);
            r.probeConf = probeConf;
            return r;
        };

        const auto markers = Coordinator::markerGaps(harvests);
        accumulatedGaps_.insert(accumulatedGaps_.end(), markers.begin(), markers.end());
        std::vector<Coordinator::Harvest> toApply;
        for (const auto& h : harvests) {
            if (!std::holds_alternative<Coordinator::Harvest::Marker>(h.value)) toApply.push_back(h);
        }

        std::int64_t swaps = 0;
        if (C::seamRepairArbitrate()) {
            for (const auto& swap :
                 Coordinator::arbitrate(*first, probe->newGaps, accumulatedTokens_, probe->seamFrames(), table,
                                        kBlankId, kRepairMargin, C::seamHomophoneGuard())) {
                const auto* replace = std::get_if<Coordinator::Harvest::Replace>(&swap.harvest.value);
                if (!replace) continue;
                auto held = std::find(accumulatedGaps_.begin(), accumulatedGaps_.end(), swap.originalGap);
                if (held != accumulatedGaps_.end()) {
                    *held = swap.newGap;
                } else {
                    accumulatedGaps_.push_back(swap.newGap);
                }
                const auto before = recording ? accumulatedTokens_ : std::vector<StreamingToken>{};
                accumulatedTokens_ = Coordinator::apply({swap.harvest}, accumulatedTokens_, table, kBlankId);
                if (recording) {
                    auto r =
                        repairRecord("arbitrate", "applied", swap.originalGap.frameStart, swap.originalGap.frameEnd);
                    r.before = SeamLedger::TokenRun(replace->remove);
                    r.after = SeamLedger::TokenRun(replace->tokens);
                    r.note = "arbitrate";
                    ledger_->repair(r);
                    ledger_->commitDelta("repairArbitrate", "seam" + std::to_string(overlapStartFrame), before,
                                         accumulatedTokens_, false);
                }
                committedTokenHighWater_.store(
                    std::max(committedTokenHighWater_.load(), static_cast<std::int64_t>(accumulatedTokens_.size())));
                ++swaps;
                Log::asr().debug([&] {
                    return fmt::format("🩹 [seamRepair:{}] ARBITRATE «{}» → «{}» at {}...{}", src,
                                       detokenize(replace->remove), detokenize(replace->tokens),
                                       swap.originalGap.frameStart, swap.originalGap.frameEnd);
                });
            }
        }

        const auto targets = probe->eligible.size();
        if (toApply.empty()) {
            if (recording) {
                auto r = repairRecord("seam", "empty", probe->seamStart, probe->seamEnd);
                r.skip = "nothingProvable";
                r.note = fmt::format("{} target(s), {} marker(s)", targets, markers.size());
                ledger_->repair(r);
            }
            Log::asr().debug([&] {
                return fmt::format(
                    "🩹 [seamRepair:{}] probe {}/{} ({:.0f}ms): {} target(s), {} arbitration swap(s), {}", src,
                    seamRepairProbesUsed_, probe->budget, ms, targets, swaps,
                    markers.empty() ? std::string("nothing else provable — no change")
                                    : fmt::format("{} marker(s) recorded — no transcript change", markers.size()));
            });
            return;
        }
        const std::string tailBefore = tailText(accumulatedTokens_);
        const auto before = recording ? accumulatedTokens_ : std::vector<StreamingToken>{};
        accumulatedTokens_ = Coordinator::apply(toApply, accumulatedTokens_, table, kBlankId);
        if (recording) {
            auto r = repairRecord("seam", "applied", probe->seamStart, probe->seamEnd);
            r.before = SeamLedger::TokenRun(before);
            r.after = SeamLedger::TokenRun(accumulatedTokens_);
            std::string kinds;
            for (const auto& t : probe->eligible) kinds += (kinds.empty() ? "" : ",") + kindDescription(t);
            r.note = kinds;
            ledger_->repair(r);
            ledger_->commitDelta("repairSeam", "seam" + std::to_string(overlapStartFrame), before, accumulatedTokens_,
                                 false);
        }
        committedTokenHighWater_.store(
            std::max(committedTokenHighWater_.load(), static_cast<std::int64_t>(accumulatedTokens_.size())));
        Log::asr().debug([&] {
            return fmt::format("🩹 [seamRepair:{}] probe {}/{} ({:.0f}ms): applied {} repair(s) (+{} arbitration "
                               "swap(s)) over {} target(s); tail before: «{}» after: «{}»",
                               src, seamRepairProbesUsed_, probe->budget, ms, toApply.size(), swaps, targets,
                               tailBefore, tailText(accumulatedTokens_));
        });
    });
}

}  // namespace quillmere
