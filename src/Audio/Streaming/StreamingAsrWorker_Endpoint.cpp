// Endpoint commits: the plan that decides whether a pause may be committed early, and the pass that
// decodes the buffered audio once and appends the words before the pause.

#include "Audio/Streaming/StreamingAsrWorker.hpp"

#include "Audio/Streaming/SeamLedger.hpp"
#include "Audio/Streaming/StreamingAsrWorkerDetail.hpp"
#include "Audio/StreamingAsrConstants.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace quillmere {

using namespace detail;
using C = StreamingAsrConstants;

namespace {

double meanPowerDb(const std::vector<float>& levels, std::int64_t from, std::int64_t to) {
    double sum = 0;
    for (std::int64_t i = from; i < to; ++i)
        sum += std::pow(10.0, static_cast<double>(levels[static_cast<std::size_t>(i)]) / 10.0);
    const double mean = sum / static_cast<double>(to - from);
    return mean <= 1e-20 ? -200.0 : 10.0 * std::log10(mean);
}

// The frames a pass may trail behind its limit to finish the word the limit cut.
constexpr std::int64_t kSnapMaxFrameStep = 6;
constexpr std::int64_t kSnapMaxTokens = 8;

}  // namespace

// ---- the plan

std::optional<StreamingAsrWorker::EndpointCommitPlan> StreamingAsrWorker::endpointCommitPlan(
    std::int64_t bufferCount, std::int64_t samplesCommitted, const std::vector<float>& probabilities,
    const std::vector<float>& rmsDb, bool previousWindowUsedReducedStride, bool enabled, std::int64_t triggerSamples,
    std::int64_t chunkSize, TailQuietRule tailQuiet, double minSpeechSeconds, const RefusalSink& refusal) {
    auto refuse = [&](auto reason) -> std::optional<EndpointCommitPlan> {
        refusal(std::function<std::string()>(reason));
        return std::nullopt;
    };
    auto fixed = [](const char* text) { return [text] { return std::string(text); }; };
    if (!enabled) return refuse(fixed("disabled"));
    if (previousWindowUsedReducedStride) return refuse(fixed("reducedStrideRetry"));
    const std::int64_t b = bufferCount;
    if (b >= triggerSamples) return refuse(fixed("windowDue"));
    const std::int64_t silence = C::endpointSilenceSamples();
    const std::int64_t strideSamples = (b - silence) / kFrameSamples * kFrameSamples;
    if (strideSamples < C::endpointMinStrideSamples()) return refuse(fixed("strideShort"));

    const float threshold = vadSpeechProbabilityThreshold();
    const auto p = static_cast<std::int64_t>(probabilities.size());
    const auto r = static_cast<std::int64_t>(rmsDb.size());
    const std::int64_t s = samplesCommitted;
    const std::int64_t e = s + b;
    const std::int64_t a = std::max<std::int64_t>(0, (e - silence) / chunkSize);
    const std::int64_t t = std::min((e + chunkSize - 1) / chunkSize, p);

    // Test 1: the tail holds no speech chunk, and the detector's results cover all of it.
    {
        std::int64_t speech = 0;
        float maxProb = 0;
        for (std::int64_t i = a; i < t; ++i) {
            const float prob = probabilities[static_cast<std::size_t>(i)];
            if (prob >= threshold) ++speech;
            maxProb = std::max(maxProb, prob);
        }
        if (p == 0 || a >= t || t - a < silence / chunkSize || speech > 0) {
            return refuse([=] {
                const std::string counts = (p == 0 || a >= t) ? std::string("-") : fmt::format("{}/{}", speech, t - a);
                return fmt::format("tailNotSilent(speechChunks={} maxProb={:.2f})", counts, maxProb);
            });
        }
    }

    // Test 2: enough speech in the span to commit.
    if (strideSamples <= 0) return refuse(fixed("spanUnscorable"));
    const std::int64_t spanFirst = std::max<std::int64_t>(0, s / chunkSize);
    const std::int64_t spanEnd = std::min((s + strideSamples + chunkSize - 1) / chunkSize, p);
    if (spanFirst >= spanEnd) return refuse(fixed("spanUnscorable"));
    const std::int64_t n = spanEnd - spanFirst;
    std::int64_t k = 0;
    for (std::int64_t i = spanFirst; i < spanEnd; ++i) {
        if (probabilities[static_cast<std::size_t>(i)] >= threshold) ++k;
    }
    const std::int64_t need =
        std::max<std::int64_t>(1, static_cast<std::int64_t>(std::trunc(minSpeechSeconds * kSampleRate)) / chunkSize);
    if (k < need || static_cast<float>(k) / static_cast<float>(n) < C::endpointMinSpeechFraction()) {
        return refuse([=] { return fmt::format("speechFloor(speechChunks={}/{} need>={} and>=10%)", k, n, need); });
    }

    // The tail level.
    if (r == 0) return refuse(fixed("noTailRms"));
    const std::int64_t levelEnd = std::min((e + chunkSize - 1) / chunkSize, r);
    if (a >= levelEnd) return refuse(fixed("noTailRms"));
    const double level = meanPowerDb(rmsDb, a, levelEnd);

    const std::int64_t h = std::min({a, p, r});
    const double digitalSilence = C::endpointNoiseFloorDigitalSilenceDb();
    auto acousticSilentLevels = [&](std::int64_t from, std::int64_t to) {
        std::vector<double> levels;
        for (std::int64_t i = from; i < to; ++i) {
            const auto index = static_cast<std::size_t>(i);
            if (probabilities[index] < threshold && rmsDb[index] >= digitalSilence) levels.push_back(rmsDb[index]);
        }
        std::sort(levels.begin(), levels.end());
        return levels;
    };
    const auto minChunks = static_cast<std::size_t>(C::endpointNoiseFloorMinChunks());
    const double ceiling = C::endpointNoiseCeilingDb();

    // Test 3: the tail is quiet by the channel's rule.
    std::optional<double> floor;
    if (tailQuiet.kind == TailQuietRule::Kind::noiseFloorRelative) {
        if (!(level < digitalSilence)) {
            const auto levels = acousticSilentLevels(0, h);
            if (a == 0 || levels.size() < minChunks) {
                return refuse([=] {
                    return fmt::format("noNoiseFloor(fewer than 4 acoustic silent chunks above {}dB yet)",
                                       static_cast<std::int64_t>(digitalSilence));
                });
            }
            const double f = percentileValue(levels, C::vadRmsOverrideNoisePercentile());
            if (!(level <= f + ceiling)) {
                return refuse([=] {
                    return fmt::format("tailAboveNoiseCeiling(tail={:.1f}dB floor={:.1f}dB ceiling=+{:.0f}dB)", level,
                                       f, ceiling);
                });
            }
            floor = f;
        }
    } else if (!(level <= tailQuiet.maxTailDb)) {
        const auto levels = acousticSilentLevels(
            std::max<std::int64_t>(h, C::endpointRecentFloorChunks()) - C::endpointRecentFloorChunks(), h);
        std::optional<double> recent;
        if (a >= 1 && levels.size() >= minChunks) recent = percentileValue(levels, C::vadRmsOverrideNoisePercentile());
        if (recent && level <= *recent + ceiling) {
            floor = recent;
        } else {
            const double maxTail = tailQuiet.maxTailDb;
            return refuse([=] {
                return fmt::format(
                    "tailAboveAbsoluteQuiet(tail={:.1f}dB max={:.0f}dB recentFloor={}dB ceiling=+{:.0f}dB)", level,
                    maxTail, recent ? fmt::format("{:.1f}", *recent) : std::string("none"), ceiling);
            });
        }
    }

    // Test 4: not so loud that the detector may have missed speech.
    std::optional<double> speechLevel;
    if (a >= 1) {
        std::vector<double> speech;
        for (std::int64_t i = 0; i < h; ++i) {
            const auto index = static_cast<std::size_t>(i);
            if (probabilities[index] >= threshold) speech.push_back(rmsDb[index]);
        }
        if (static_cast<std::int64_t>(speech.size()) >= C::vadRmsOverrideRelativeMinSpeechChunks()) {
            std::sort(speech.begin(), speech.end());
            const auto d = static_cast<std::size_t>(
                std::trunc(static_cast<double>(speech.size()) * C::vadRmsOverrideSpeechTrimTopFraction()));
            if (d >= 1 && d < speech.size()) speech.resize(speech.size() - d);
            speechLevel = percentileValue(speech, C::vadRmsOverrideSpeechPercentile());
        }
    }
    const bool granted = level < C::vadRmsOverrideFloorDb() ||
                         (floor && level < *floor + C::vadRmsOverrideNoiseMarginDb()) ||
                         (speechLevel && level < *speechLevel - C::vadRmsOverrideRelativeMarginDb());
    if (!granted) return refuse(fixed("c4SpeechSuspicious"));
    return EndpointCommitPlan{b, strideSamples};
}

std::optional<StreamingAsrWorker::EndpointCommitPlan> StreamingAsrWorker::currentEndpointCommitPlan() {
    if (!vad_) return std::nullopt;
    const bool microphone = source_ == sonwright::AudioSource::microphone;
    const RefusalSink sink =
        debugRecorded()
            ? RefusalSink([this](const std::function<std::string()>& reason) { noteEndpointRefusal(reason()); })
            : RefusalSink([](const std::function<std::string()>&) {});
    auto plan = endpointCommitPlan(
        audioBuffer_.size(), samplesCommitted_, vadChunkProbabilities_, vadChunkRMSDb_,
        previousWindowUsedReducedStride_, C::endpointCommit(), C::processingTriggerSamples(), kVadChunkSamples,
        microphone ? TailQuietRule::absolute(C::endpointMicTailQuietDb()) : TailQuietRule::noiseFloorRelative(),
        microphone ? C::endpointMinSpeechSecondsMic() : C::endpointMinSpeechSeconds(), sink);
    if (plan && lastEndpointRefusal_) {
        lastEndpointRefusal_.reset();
        Log::asr().debug([&] {
            return fmt::format("🔚 [endpointPlan:{}] admitted at {:.1f}s", sourceName(source_),
                               static_cast<double>(samplesCommitted_ + audioBuffer_.size()) / kSampleRate);
        });
    }
    return plan;
}

void StreamingAsrWorker::noteEndpointRefusal(const std::string& reason) {
    const auto open = reason.find('(');
    std::string kind = open == std::string::npos ? reason : reason.substr(0, open);
    if (kind.empty()) kind = reason;
    const std::int64_t position = samplesCommitted_ + audioBuffer_.size();
    bool repeat = false;
    if (lastEndpointRefusal_ && *lastEndpointRefusal_ == kind) {
        if (position - lastEndpointRefusalLoggedAtSample_ <= C::endpointSilenceSamples() - 1) return;
        repeat = true;
    }
    lastEndpointRefusal_ = kind;
    lastEndpointRefusalLoggedAtSample_ = position;
    Log::asr().debug([&] {
        return fmt::format("🔚 [endpointPlan:{}] refused{}: {} at {:.1f}s buffer={}", sourceName(source_),
                           repeat ? " (still)" : "", reason, static_cast<double>(position) / kSampleRate,
                           audioBuffer_.size());
    });
}

void StreamingAsrWorker::truncateEndpointPassTokens(const std::string& reason) {
    if (!endpointPassProvisional_) return;
    const std::vector<StreamingToken> provisional = std::move(*endpointPassProvisional_);
    endpointPassProvisional_.reset();
    if (provisional.empty()) return;
    const auto start = clock_->now();
    auto dropped = dropProvisionalTokens(accumulatedTokens_, provisional);
    if (dropped.removed == 0) return;
    std::vector<StreamingToken> before;
    if (SeamLedger::isEnabled()) before = accumulatedTokens_;
    accumulatedTokens_ = std::move(dropped.tokens);
    if (ledger_) ledger_->commitDelta("endpointTruncate", "endpoint", before, accumulatedTokens_, false);
    Log::asr().debug([&] {
        return fmt::format("🔚 [endpointPass:{}] dropping {} of {} provisional token(s) by identity — {}",
                           sourceName(source_), dropped.removed, provisional.size(), reason);
    });
    Log::asr().debug([&] {
        return fmt::format("⏱️  [truncateEndpointPassTokens:{}] {:.2f}ms", sourceName(source_),
                           millisecondsSince(*clock_, start));
    });
}

// ---- the pass

void StreamingAsrWorker::runEndpointCommitPassIfEligible(std::uint64_t generation, const std::stop_token& stop) {
    const std::int64_t second = static_cast<std::int64_t>(kSampleRate);
    struct Start {
        EndpointCommitPlan plan;
        std::int64_t commitThrough = 0;
        std::int64_t frameOrigin = 0;
        std::vector<float> target;
        Clock::TimePoint time;
    };
    auto start = onStrand([&]() -> std::optional<Start> {
        if (workGeneration_ != generation) return std::nullopt;
        const std::int64_t n = audioBuffer_.size();
        if (n >= C::processingTriggerSamples()) return std::nullopt;
        if (samplesCommitted_ + n - C::endpointSilenceSamples() < endpointPassAttemptedThroughSamples_ + second)
            return std::nullopt;
        const auto plan = currentEndpointCommitPlan();
        if (!plan) return std::nullopt;
        const std::int64_t commitThrough = samplesCommitted_ + plan->strideSamples;
        if (commitThrough < endpointPassAttemptedThroughSamples_ + second) return std::nullopt;
        endpointPassAttemptedThroughSamples_ = commitThrough;
        return Start{*plan, commitThrough, globalFrameOffset_, audioBuffer_.copy(0, std::min(n, plan->chunkCount)),
                     clock_->now()};
    });
    if (!start) return;
    const std::string src = sourceName(source_);
    auto blank = [&] {
        Log::asr().debug(
            [&] { return fmt::format("🔚 [endpointPass:{}] blank decode — nothing to commit early", src); });
    };
    if (start->target.empty()) return blank();

    std::vector<StreamingToken> decoded;
    try {
        decoded = processWithLeftContext(start->target, "endpointPass", std::nullopt, false, false, std::nullopt,
                                         std::nullopt, start->frameOrigin, nullptr, stop)
                      .tokens;
    } catch (const std::exception& error) {
        Log::asr().debug([&] {
            return fmt::format("🔚 [endpointPass:{}] decode failed ({}) — skipped; the regular window covers this "
                               "audio anyway",
                               src, error.what());
        });
        return;
    }
    if (decoded.empty()) return blank();
    decoded = addGlobalOffset(decoded, start->frameOrigin);

    onStrand([&] {
        // A reset, a salvaging finalize or stop() while the decode ran: this pass no longer belongs.
        if (workGeneration_ != generation) return;
        const std::int64_t lastAccFrame = committedFrontierFrame(accumulatedTokens_).value_or(-1);
        std::unordered_set<std::int64_t> idsAtFrontier;
        for (const auto& token : accumulatedTokens_) {
            if (token.frameIndex == lastAccFrame) idsAtFrontier.insert(token.tokenId);
        }
        const std::int64_t passFrameLimit =
            globalFrameOffset_ + (start->commitThrough - samplesCommitted_) / kFrameSamples;
        std::vector<StreamingToken> newOnly;
        for (const auto& token : decoded) {
            if (token.frameIndex < passFrameLimit &&
                (token.frameIndex > lastAccFrame ||
                 (token.frameIndex == lastAccFrame && !idsAtFrontier.count(token.tokenId)))) {
                newOnly.push_back(token);
            }
        }
        const std::size_t accumulatedBefore = accumulatedTokens_.size();
        Log::asr().debug([&] {
            const auto [low, high] = frameRange(decoded);
            return fmt::format("🔚 [endpointPass:{}] FRONTIER lastAccFrame={} passFrameLimit={} decoded={} "
                               "frames=[{}..{}] newOnly={} accumulated={} samplesCommitted={} globalFrameOffset={}",
                               src, lastAccFrame, passFrameLimit, decoded.size(), low, high, newOnly.size(),
                               accumulatedBefore, samplesCommitted_, globalFrameOffset_);
        });
        if (newOnly.empty()) {
            Log::asr().debug([&] {
                return fmt::format("🔚 [endpointPass:{}] decode adds nothing past the committed frontier", src);
            });
            return;
        }

        // Word alignment, leading side: pieces that would fuse onto the committed tail.
        std::size_t peel = 0;
        while (peel < newOnly.size() && subwordContinuations_.count(newOnly[peel].tokenId)) ++peel;
        if (peel > 0) {
            std::string ids;
            for (std::size_t i = 0; i < peel; ++i) ids += (i ? ", " : "") + std::to_string(newOnly[i].tokenId);
            newOnly.erase(newOnly.begin(), newOnly.begin() + static_cast<std::ptrdiff_t>(peel));
            endpointFragmentPeelCount_ += static_cast<std::int64_t>(peel);
            Log::asr().debug([&] {
                return fmt::format("🔚 [endpointPass:{}] WORD-ALIGN peeled {} leading continuation piece(s) [{}] that "
                                   "would have fused onto the committed tail (session total {})",
                                   src, peel, ids, endpointFragmentPeelCount_);
            });
            if (newOnly.empty()) {
                Log::asr().debug([&] {
                    return fmt::format("🔚 [endpointPass:{}] nothing left after word-align — the covering window "
                                       "decodes this span anyway",
                                       src);
                });
                advanceFrontierOnProvenNoop(EndpointNoopExit::wordAlign, decoded, lastAccFrame, passFrameLimit,
                                            start->commitThrough);
                return;
            }
        }

        // Word alignment, trailing side: finish the word the limit cut.
        const auto& last = newOnly.back();
        auto lastIt = std::find_if(decoded.rbegin(), decoded.rend(), [&](const auto& token) {
            return token.tokenId == last.tokenId && token.frameIndex == last.frameIndex;
        });
        std::int64_t snapped = 0;
        if (lastIt != decoded.rend()) {
            std::size_t index = static_cast<std::size_t>(std::distance(decoded.begin(), lastIt.base()));
            std::int64_t previousFrame = last.frameIndex;
            while (index < decoded.size() && snapped < kSnapMaxTokens) {
                const auto& token = decoded[index];
                if (token.frameIndex < previousFrame || token.frameIndex > previousFrame + kSnapMaxFrameStep ||
                    !subwordContinuations_.count(token.tokenId))
                    break;
                newOnly.push_back(token);
                previousFrame = token.frameIndex;
                ++snapped;
                ++index;
            }
        }
        if (snapped > 0) {
            Log::asr().debug([&] {
                return fmt::format("🔚 [endpointPass:{}] WORD-ALIGN snapped forward {} trailing continuation token(s) "
                                   "to complete word before silence",
                                   src, snapped);
            });
        }

        std::vector<StreamingToken> admitted = newOnly;
        if (C::endpointWordDedup()) {
            std::vector<StreamingToken> passPreCut;
            for (const auto& token : decoded) {
                if (token.frameIndex <= lastAccFrame) passPreCut.push_back(token);
            }
            auto dedup = dedupEndpointWordsAgainstCommittedTail(newOnly, accumulatedTokens_, vocabulary_->table(), 12,
                                                                C::endpointDedupMaxFrameGap(), passPreCut);
            if (dedup.strippedWordCount >= 1) {
                admitted = std::move(dedup.tokens);
                Log::asr().debug([&] {
                    std::string words;
                    for (const auto& word : dedup.strippedWords) words += (words.empty() ? "" : " ") + word;
                    return fmt::format("🔚 [endpointPass:{}] WORD-ALIGN stripped {} leading duplicate word(s) matching "
                                       "committed tail: {}",
                                       src, dedup.strippedWordCount, words);
                });
            }
            if (admitted.empty()) {
                Log::asr().debug([&] {
                    return fmt::format("🔚 [endpointPass:{}] nothing left after word-dedup — the covering window "
                                       "decodes this span anyway",
                                       src);
                });
                advanceFrontierOnProvenNoop(EndpointNoopExit::wordDedup, decoded, lastAccFrame, passFrameLimit,
                                            start->commitThrough);
                return;
            }
        }

        if (!endpointPassProvisional_) endpointPassProvisional_.emplace();
        endpointPassProvisional_->insert(endpointPassProvisional_->end(), admitted.begin(), admitted.end());
        std::vector<StreamingToken> before;
        if (SeamLedger::isEnabled()) before = accumulatedTokens_;
        accumulatedTokens_.insert(accumulatedTokens_.end(), admitted.begin(), admitted.end());
        if (ledger_) ledger_->commitDelta("endpointAppend", "endpoint", before, accumulatedTokens_, false);
        endpointCommittedThroughSamples_ = std::max(endpointCommittedThroughSamples_, start->commitThrough);
        ++endpointPassCommitCount_;
        const std::int64_t strideFrames = (start->commitThrough - samplesCommitted_) / kFrameSamples;
        Log::asr().debug([&] {
            return fmt::format("🔚 [endpointPass:{}] pause-committed through {:.1f}s (decoded {} samples, +{} tokens, "
                               "accumulated {}→{}) ⏱️ {:.0f}ms — grid untouched",
                               src, static_cast<double>(start->commitThrough) / kSampleRate, start->plan.chunkCount,
                               accumulatedTokens_.size() - accumulatedBefore, accumulatedBefore,
                               accumulatedTokens_.size(), millisecondsSince(*clock_, start->time));
        });
        Log::asr().debug([&] {
            return fmt::format("🪟 [WindowBoundary:{}] kind=endpoint index={} pass={} startFrame={} endFrame={} "
                               "strideFrames={} startSample={} endSample={}",
                               src, windowCount_, endpointPassCommitCount_, globalFrameOffset_,
                               globalFrameOffset_ + strideFrames, strideFrames, samplesCommitted_,
                               start->commitThrough);
        });
    });
}

void StreamingAsrWorker::advanceFrontierOnProvenNoop(EndpointNoopExit exit, const std::vector<StreamingToken>& decoded,
                                                     std::int64_t lastAccFrame, std::int64_t passFrameLimit,
                                                     std::int64_t commitThrough) {
    if (!C::endpointNoopAdvance()) return;
    std::optional<std::int64_t> speechStart;
    const std::int64_t gapStart = (lastAccFrame + 1) * kFrameSamples;
    const std::int64_t gapEnd = passFrameLimit * kFrameSamples;
    if (gapStart < gapEnd) {
        const std::int64_t first = gapStart / kVadChunkSamples;
        const std::int64_t end = std::min<std::int64_t>((gapEnd + kVadChunkSamples - 1) / kVadChunkSamples,
                                                        static_cast<std::int64_t>(vadChunkProbabilities_.size()));
        const float threshold = vadSpeechProbabilityThreshold();
        for (std::int64_t i = end - 1; i >= first && i >= 0; --i) {
            if (vadChunkProbabilities_[static_cast<std::size_t>(i)] >= threshold) {
                speechStart = (i * kVadChunkSamples + kFrameSamples - 1) / kFrameSamples;
                break;
            }
        }
    }
    const bool allowed = endpointNoopAdvanceAllowed(exit, decoded, lastAccFrame, passFrameLimit, speechStart,
                                                    subwordContinuations_, vocabulary_->table());
    if (allowed) {
        endpointCommittedThroughSamples_ = std::max(endpointCommittedThroughSamples_, commitThrough);
        Log::asr().debug([&] {
            return fmt::format("🔚 [endpointPass:{}] frontier advanced on a proven no-op ({}) through {:.1f}s",
                               sourceName(source_), rawValue(exit), static_cast<double>(commitThrough) / kSampleRate);
        });
    } else {
        Log::asr().debug([&] {
            return fmt::format("🔚 [endpointPass:{}] no-op advance REFUSED ({}) — span not proven covered",
                               sourceName(source_), rawValue(exit));
        });
    }
}

}  // namespace quillmere
