// Blank-gap splicing: words a preview heard inside a run of blanks the window's decode left are
// landed back, when other previews do not contradict them and they do not repeat their neighbours.

#include "Audio/Streaming/StreamingAsrWorker.hpp"

#include "Audio/Streaming/SeamRepairCoordinator.hpp"

#include "Audio/Streaming/SeamLedger.hpp"
#include "Audio/Streaming/StreamingAsrWorkerDetail.hpp"
#include "Audio/Streaming/TimestampMerger.hpp"
#include "Audio/StreamingAsrConstants.hpp"
#include "Core/Text.hpp"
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

constexpr std::int64_t kVouchReachFrames = 13;  // a vouching word starts less than this far away
constexpr std::int64_t kSilentMarginFrames = 12;
constexpr std::int64_t kSilentRunWords = 3;

// Lower case, letters and numbers only ("There's!" reads "theres").
std::string normalized(std::string_view word) {
    std::u32string out;
    for (const char32_t c : text::scalars(text::lowercased(word))) {
        if (text::isLetter(c) || text::isNumber(c)) out += c;
    }
    return text::fromScalars(out);
}

bool isContentWord(std::string_view word) {
    for (const char32_t c : text::scalars(word)) {
        if (text::isLetter(c) || text::isNumber(c)) return true;
    }
    return false;
}

using AlnumWord = SeamRepairCoordinator::AlnumWordSpan;

// The alphanumeric words of a token list with the closed frame range of their non-blank tokens;
// words that come out empty are left out.
std::vector<AlnumWord> alnumWordSpans(const std::vector<StreamingToken>& tokens,
                                      const sonwright::Vocabulary& vocabulary) {
    return SeamRepairCoordinator::alnumWordSpans(tokens, vocabulary, kBlankId);
}

// The closed range of a word's non-blank token frames.
std::optional<std::pair<std::int64_t, std::int64_t>> wordFrames(const std::vector<StreamingToken>& tokens,
                                                                const TimestampMerger::SurfaceWordSpan& span) {
    std::optional<std::pair<std::int64_t, std::int64_t>> frames;
    for (std::int64_t i = span.tokenStart; i <= span.tokenEnd; ++i) {
        const auto& token = tokens[static_cast<std::size_t>(i)];
        if (token.tokenId == kBlankId) continue;
        if (!frames) frames = std::pair{token.frameIndex, token.frameIndex};
        frames->first = std::min(frames->first, token.frameIndex);
        frames->second = std::max(frames->second, token.frameIndex);
    }
    return frames;
}

bool sameLetters(std::string a, std::string b) {
    auto x = text::scalars(a);
    auto y = text::scalars(b);
    std::sort(x.begin(), x.end());
    std::sort(y.begin(), y.end());
    return x == y;
}

// What happens to one word of a fill next to the committed words around its gap.
StreamingAsrWorker::Fate wordFate(const std::string& word,
                                  const std::optional<std::pair<std::int64_t, std::int64_t>>& frames,
                                  const std::unordered_set<std::string>& neighbourWords,
                                  const std::vector<AlnumWord>& neighbourSpans) {
    using Fate = StreamingAsrWorker::Fate;
    const std::string c = normalized(word);
    if (c.empty()) return Fate::dropAtEdge;
    if (neighbourWords.count(c)) return Fate::dropAnywhere;
    const auto length = static_cast<std::int64_t>(text::characterCount(c));
    if (frames) {
        for (const auto& neighbour : neighbourSpans) {
            if (!(neighbour.frameRange.upper + 12 >= frames->first &&
                  frames->second + 12 >= neighbour.frameRange.lower))
                continue;
            const auto otherLength = static_cast<std::int64_t>(text::characterCount(neighbour.alnum));
            if (length < 3 || otherLength < 3 || c == neighbour.alnum) continue;
            if (std::abs(length - otherLength) <= 1 && TimestampMerger::editDistance(c, neighbour.alnum) <= 1)
                return Fate::dropAnywhere;
            if (length == otherLength && sameLetters(c, neighbour.alnum)) return Fate::dropAnywhere;
        }
    }
    if (length < 3) return Fate::dropAtEdge;
    return TimestampMerger::isContentShard(c, neighbourWords) ? Fate::dropAnywhere : Fate::keep;
}

std::string rangeText(std::int64_t start, std::int64_t end) { return fmt::format("f{}-{}", start, end - 1); }

std::string pieces(const std::vector<StreamingToken>& tokens, const sonwright::Vocabulary& vocabulary) {
    std::string out;
    for (const auto& token : tokens) {
        if (auto it = vocabulary.find(token.tokenId); it != vocabulary.end()) out += it->second;
    }
    return out;
}

}  // namespace

std::optional<StreamingAsrWorker::CorroborationRead>
StreamingAsrWorker::CorroborationRead::make(const std::vector<StreamingToken>& tokens,
                                            const sonwright::Vocabulary& vocabulary) {
    std::optional<std::pair<std::int64_t, std::int64_t>> span;
    for (const auto& token : tokens) {
        if (token.tokenId == kBlankId) continue;
        if (!span) span = std::pair{token.frameIndex, token.frameIndex};
        span->first = std::min(span->first, token.frameIndex);
        span->second = std::max(span->second, token.frameIndex);
    }
    if (!span) return std::nullopt;
    CorroborationRead read;
    for (auto& word : alnumWordSpans(tokens, vocabulary))
        read.words.push_back({word.alnum, word.frameRange.lower, word.frameRange.upper});
    read.spanFirst = span->first;
    read.spanLast = span->second;
    return read;
}

std::vector<StreamingAsrWorker::SubRun> StreamingAsrWorker::blankSubRuns(std::int64_t gapStart, std::int64_t gapEnd,
                                                                         const std::vector<StreamingToken>& occupiedBy,
                                                                         std::int64_t committedFrontier) {
    std::set<std::int64_t> occupied;
    for (const auto& token : occupiedBy) {
        if (token.tokenId != kBlankId && token.frameIndex >= gapStart && token.frameIndex < gapEnd &&
            token.frameIndex > committedFrontier)
            occupied.insert(token.frameIndex);
    }
    if (occupied.empty()) return {{gapStart, gapEnd}};
    std::vector<SubRun> runs;
    std::int64_t cursor = gapStart;
    for (const std::int64_t frame : occupied) {
        if (cursor < frame) runs.push_back({cursor, frame});
        cursor = frame + 1;
    }
    if (cursor < gapEnd) runs.push_back({cursor, gapEnd});
    return runs;
}

StreamingAsrWorker::Corroborated
StreamingAsrWorker::corroboratedWords(const std::vector<StreamingToken>& fill, std::int64_t chosenCandidate,
                                      const std::vector<std::optional<CorroborationRead>>& reads,
                                      const sonwright::Vocabulary& vocabulary) {
    std::vector<const CorroborationRead*> others;
    for (std::size_t i = 0; i < reads.size(); ++i) {
        if (static_cast<std::int64_t>(i) != chosenCandidate && reads[i]) others.push_back(&*reads[i]);
    }
    if (others.size() < 2) return {fill, 0};
    const auto words = TimestampMerger::surfaceWordSpans(fill, vocabulary);
    if (words.empty()) return {fill, 0};

    enum class Verdict { unjudged, vouched, decodedOther, silent };
    // verdicts[word][read]; words without a form or a frame get none
    std::vector<std::optional<std::vector<Verdict>>> verdicts(words.size());
    std::vector<std::vector<bool>> claimed;
    for (const auto* read : others) claimed.emplace_back(read->words.size(), false);
    for (std::size_t w = 0; w < words.size(); ++w) {
        const std::string form = normalized(words[w].word);
        const auto frames = wordFrames(fill, words[w]);
        if (form.empty() || !frames) continue;
        const auto [a, b] = *frames;
        auto& row = verdicts[w].emplace(others.size(), Verdict::unjudged);
        for (std::size_t r = 0; r < others.size(); ++r) {
            const auto& read = *others[r];
            bool vouched = false;
            for (std::size_t k = 0; k < read.words.size() && !vouched; ++k) {
                if (!claimed[r][k] && read.words[k].text == form &&
                    std::abs(read.words[k].first - a) < kVouchReachFrames) {
                    claimed[r][k] = true;
                    vouched = true;
                }
            }
            if (vouched) {
                row[r] = Verdict::vouched;
            } else if (std::any_of(read.words.begin(), read.words.end(),
                                   [&](const auto& other) { return other.first <= b && other.last >= a; })) {
                row[r] = Verdict::decodedOther;
            } else if (a >= read.spanFirst + kSilentMarginFrames && b <= read.spanLast - kSilentMarginFrames) {
                row[r] = Verdict::silent;
            }
        }
    }
    // A read that missed a whole phrase does not count against its words.
    for (std::size_t r = 0; r < others.size(); ++r) {
        std::vector<std::size_t> run;
        auto flush = [&] {
            if (static_cast<std::int64_t>(run.size()) >= kSilentRunWords) {
                for (const std::size_t w : run) (*verdicts[w])[r] = Verdict::unjudged;
            }
            run.clear();
        };
        for (std::size_t w = 0; w < words.size(); ++w) {
            if (!verdicts[w]) continue;
            const Verdict v = (*verdicts[w])[r];
            if (v == Verdict::silent || v == Verdict::unjudged) {
                run.push_back(w);
            } else {
                flush();
            }
        }
        flush();
    }
    std::vector<bool> contradicted(words.size(), false);
    std::int64_t count = 0;
    for (std::size_t w = 0; w < words.size(); ++w) {
        if (!verdicts[w]) continue;
        const auto& row = *verdicts[w];
        const bool vouched = std::find(row.begin(), row.end(), Verdict::vouched) != row.end();
        const auto judging = std::count_if(row.begin(), row.end(), [](Verdict v) { return v != Verdict::unjudged; });
        if (!vouched && judging > 1) {
            contradicted[w] = true;
            ++count;
        }
    }
    if (count == 0) return {fill, 0};
    std::vector<bool> dropToken(fill.size(), false);
    for (std::size_t w = 0; w < words.size(); ++w) {
        if (!contradicted[w]) continue;
        for (std::int64_t i = words[w].tokenStart; i <= words[w].tokenEnd; ++i)
            dropToken[static_cast<std::size_t>(i)] = true;
    }
    std::vector<StreamingToken> kept;
    for (std::size_t i = 0; i < fill.size(); ++i) {
        if (!dropToken[i]) kept.push_back(fill[i]);
    }
    return {std::move(kept), count};
}

StreamingAsrWorker::SpliceResult StreamingAsrWorker::spliceBlankGaps(
    const std::vector<StreamingToken>& committed, const std::vector<StreamingDecoder::BlankRun>& gaps,
    const std::vector<StreamingToken>& previewTokens, std::int64_t globalFrameOffset, std::int64_t committedFrontier,
    const sonwright::Vocabulary& vocabulary, bool guardsEnabled, bool enabled,
    const std::vector<std::vector<StreamingToken>>& olderPreviews, bool historyEnabled, bool corroborationEnabled,
    double longFillMinDensity, std::int64_t longFillMinVoicedFrames, const VoicedFraction& voicedFraction) {
    if (!enabled || gaps.empty()) return {committed, 0};
    if (previewTokens.empty() && olderPreviews.empty()) return {committed, 0};
    std::vector<const std::vector<StreamingToken>*> candidates;
    if (!previewTokens.empty()) candidates.push_back(&previewTokens);
    if (historyEnabled) {
        for (auto it = olderPreviews.rbegin(); it != olderPreviews.rend(); ++it) {
            if (!it->empty()) candidates.push_back(&*it);
        }
    }
    if (candidates.empty()) return {committed, 0};
    std::vector<std::optional<CorroborationRead>> reads;
    if (corroborationEnabled && candidates.size() >= 3) {
        for (const auto* candidate : candidates) reads.push_back(CorroborationRead::make(*candidate, vocabulary));
    }
    const auto readCount = std::count_if(reads.begin(), reads.end(), [](const auto& r) { return r.has_value(); });

    std::vector<StreamingToken> tokens = committed;
    std::int64_t inserted = 0;
    for (const auto& gap : gaps) {
        const std::int64_t gapStart = globalFrameOffset + gap.startFrame;
        const std::int64_t gapEnd = globalFrameOffset + gap.endFrame;
        if (!(committedFrontier < gapEnd)) continue;
        const auto subRuns = blankSubRuns(gapStart, gapEnd, tokens, committedFrontier);
        const bool split = !(subRuns.size() == 1 && subRuns.front() == SubRun{gapStart, gapEnd});
        if (subRuns.empty()) continue;
        if (split) {
            Log::asr().debug([&] {
                std::string list;
                for (const auto& run : subRuns) list += (list.empty() ? "" : " ") + rangeText(run.start, run.end);
                return fmt::format("📦 [spliceBlankGaps] gap {} already carries committed tokens (cold-recover) — "
                                   "filling only the still-blank {} sub-span(s): {}",
                                   rangeText(gapStart, gapEnd), subRuns.size(), list);
            });
        }
        const auto arm = gap.suspiciousArm();
        for (const auto& [s, e] : subRuns) {
            // The best candidate's fill.
            struct Choice {
                std::int64_t index = -1;
                std::vector<StreamingToken> fill;
                std::vector<StreamingToken> kept;
                std::int64_t contradicted = 0;
            };
            std::optional<Choice> best;
            for (std::size_t ci = 0; ci < candidates.size(); ++ci) {
                const auto& candidate = *candidates[ci];
                std::vector<StreamingToken> fill;
                if (!split) {
                    for (const auto& token : candidate) {
                        if (token.frameIndex >= s && token.frameIndex < e && token.frameIndex > committedFrontier)
                            fill.push_back(token);
                    }
                } else {
                    std::vector<StreamingToken> inGap;
                    for (const auto& token : candidate) {
                        if (token.frameIndex >= gapStart && token.frameIndex < gapEnd &&
                            token.frameIndex > committedFrontier)
                            inGap.push_back(token);
                    }
                    for (const auto& span : TimestampMerger::surfaceWordSpans(inGap, vocabulary)) {
                        std::int64_t low = std::numeric_limits<std::int64_t>::max();
                        std::int64_t high = std::numeric_limits<std::int64_t>::min();
                        for (std::int64_t i = span.tokenStart; i <= span.tokenEnd; ++i) {
                            low = std::min(low, inGap[static_cast<std::size_t>(i)].frameIndex);
                            high = std::max(high, inGap[static_cast<std::size_t>(i)].frameIndex);
                        }
                        if (low >= s && high < e) {
                            fill.insert(fill.end(), inGap.begin() + span.tokenStart, inGap.begin() + span.tokenEnd + 1);
                        }
                    }
                }
                if (fill.empty()) continue;
                Corroborated judged{fill, 0};
                if (readCount >= 3) judged = corroboratedWords(fill, static_cast<std::int64_t>(ci), reads, vocabulary);
                Choice choice{static_cast<std::int64_t>(ci), fill, std::move(judged.kept), judged.contradicted};
                if (!best || choice.contradicted < best->contradicted ||
                    (choice.contradicted == best->contradicted && choice.fill.size() > best->fill.size())) {
                    best = std::move(choice);
                }
            }
            if (!best) continue;
            const auto& fill = best->fill;

            if (arm == StreamingDecoder::BlankGapArm::longVoicedBlank) {
                const std::int64_t from = std::max(s, committedFrontier + 1);
                const std::int64_t span = std::max<std::int64_t>(e - from, 1);
                std::int64_t voiced = span;
                if (voicedFraction) {
                    if (auto f = voicedFraction(from, e)) voiced = std::llround(static_cast<double>(span) * *f);
                }
                if (voiced < longFillMinVoicedFrames) {
                    Log::asr().debug([&] {
                        return fmt::format("📦 [spliceBlankGaps] gap {} REJECTED: arm-3 span too little voiced ({} "
                                           "voiced of {} f, floor {} f; {} tok offered)",
                                           rangeText(s, e), voiced, span, longFillMinVoicedFrames, fill.size());
                    });
                    continue;
                }
                const double density =
                    voiced < 1 ? 0.0 : static_cast<double>(fill.size()) / static_cast<double>(voiced);
                if (density < longFillMinDensity) {
                    Log::asr().debug([&] {
                        return fmt::format("📦 [spliceBlankGaps] gap {} REJECTED: arm-3 block too sparse ({} tok over "
                                           "{} voiced of {} f = {:.2f} tok/f, floor {:.2f})",
                                           rangeText(s, e), fill.size(), voiced, span, density, longFillMinDensity);
                    });
                    continue;
                }
            }
            if (best->contradicted > 0) {
                std::int64_t standing = 0;
                for (const auto& span : TimestampMerger::surfaceWordSpans(best->kept, vocabulary)) {
                    if (isContentWord(span.word)) ++standing;
                }
                Log::asr().debug([&] {
                    return fmt::format("📦 [spliceBlankGaps] gap {} corroboration: {} word(s) contradicted by ≥2 of the "
                                       "other {} read(s), {} standing — {}: «{}»",
                                       rangeText(s, e), best->contradicted, candidates.size() - 1, standing,
                                       standing == 0 ? "whole block denied, gap left unfilled" : "kept whole",
                                       pieces(fill, vocabulary));
                });
                if (standing == 0) continue;
            }

            std::vector<StreamingToken> spliced = fill;
            if (guardsEnabled) {
                std::vector<StreamingToken> neighbours;
                for (const auto& token : tokens) {
                    if ((token.frameIndex >= s - C::blankGapNeighborFrames() && token.frameIndex < s) ||
                        (token.frameIndex >= e && token.frameIndex <= e + C::blankGapNeighborFrames()))
                        neighbours.push_back(token);
                }
                std::unordered_set<std::string> neighbourWords;
                for (const auto& span : TimestampMerger::surfaceWordSpans(neighbours, vocabulary)) {
                    auto form = normalized(span.word);
                    if (!form.empty()) neighbourWords.insert(std::move(form));
                }
                const auto neighbourSpans = alnumWordSpans(neighbours, vocabulary);
                struct Judged {
                    TimestampMerger::SurfaceWordSpan span;
                    Fate fate;
                };
                std::vector<Judged> judged;
                for (const auto& span : TimestampMerger::surfaceWordSpans(fill, vocabulary)) {
                    if (span.orphanHead) continue;
                    judged.push_back(
                        {span, wordFate(span.word, wordFrames(fill, span), neighbourWords, neighbourSpans)});
                }
                auto isAnchor = [](const Judged& j) {
                    return j.fate == Fate::keep && text::characterCount(normalized(j.span.word)) >= 3;
                };
                const auto firstAnchor = std::find_if(judged.begin(), judged.end(), isAnchor);
                if (firstAnchor == judged.end()) {
                    Log::asr().debug([&] {
                        return fmt::format(
                            "📦 [spliceBlankGaps] gap {} REJECTED by content guards ({} tok offered: «{}»)",
                            rangeText(s, e), fill.size(), pieces(fill, vocabulary));
                    });
                    continue;
                }
                const auto lastAnchor = std::find_if(judged.rbegin(), judged.rend(), isAnchor).base() - 1;
                spliced.clear();
                for (auto it = firstAnchor; it <= lastAnchor; ++it) {
                    if (it->fate == Fate::dropAnywhere) continue;
                    spliced.insert(spliced.end(), fill.begin() + it->span.tokenStart,
                                   fill.begin() + it->span.tokenEnd + 1);
                }
                if (spliced.empty()) continue;
                if (spliced.size() < fill.size()) {
                    Log::asr().debug([&] {
                        return fmt::format("📦 [spliceBlankGaps] gap {} guards trimmed {}→{} tok: «{}» → «{}»",
                                           rangeText(s, e), fill.size(), spliced.size(), pieces(fill, vocabulary),
                                           pieces(spliced, vocabulary));
                    });
                }
            }
            if (best->index != 0) {
                Log::asr().debug([&] {
                    const auto newest = std::count_if(candidates[0]->begin(), candidates[0]->end(), [&](const auto& t) {
                        return t.frameIndex >= s && t.frameIndex < e;
                    });
                    return fmt::format("📦 [spliceBlankGaps] gap {} filled from preview history #{} ({} tok) — the "
                                       "newest preview covered {}",
                                       rangeText(s, e), best->index, fill.size(), newest);
                });
            }
            const auto at =
                std::find_if(tokens.begin(), tokens.end(), [&](const auto& t) { return t.frameIndex >= e; });
            const auto before = static_cast<std::int64_t>(tokens.size());
            tokens = TimestampMerger::landSplice(spliced, tokens, at - tokens.begin(), &vocabulary, false);
            inserted += static_cast<std::int64_t>(tokens.size()) - before;
        }
    }
    return {std::move(tokens), inserted};
}

// ---- the window loop's splice step

void StreamingAsrWorker::spliceWindowBlankGaps(const WindowStart& window,
                                               const std::vector<StreamingDecoder::BlankRun>& runs,
                                               std::vector<StreamingToken>& global) {
    const std::string n = std::to_string(window.number());
    const std::string src = sourceName(source_);
    const std::int64_t offset = window.globalFrameOffset;
    auto missed = [&] {
        std::string list;
        for (const auto& run : runs) list += (list.empty() ? "" : " ") + missedRunText(run, offset);
        return list;
    };
    if (window.sparseSpan || (lastNonEmptyPreviewTokens_.empty() && previewHistory_.empty())) {
        Log::asr().debug([&] {
            return fmt::format("📦 [Window {}:{}] blank-gap NOT filled: {} gap(s) detected but NO preview retained at "
                               "all (preview path not running?) {}",
                               n, src, runs.size(), missed());
        });
        return;
    }
    Log::asr().debug([&] {
        std::string history;
        for (const auto& entry : previewHistory_)
            history += (history.empty() ? "" : "/") + std::to_string(entry.size());
        return fmt::format("📦 [Window {}:{}] blank-gap sources: newest={} tok, history={} (depth {})", n, src,
                           lastNonEmptyPreviewTokens_.size(), history, previewHistory_.size());
    });
    const auto start = clock_->now();
    const VoicedFraction voicedFraction = [this](std::int64_t from, std::int64_t to) -> std::optional<double> {
        const auto stats = vadSpanStats(from * kFrameSamples, to * kFrameSamples);
        if (!stats || stats->total <= 0) return std::nullopt;
        return static_cast<double>(stats->speech) / static_cast<double>(stats->total);
    };
    const std::vector<StreamingToken> before = global;
    auto spliced = spliceBlankGaps(
        global, runs, lastNonEmptyPreviewTokens_, offset,
        committedFrontierFrame(accumulatedTokens_).value_or(std::numeric_limits<std::int64_t>::min()),
        vocabulary_->table(), C::blankGapGuards(), C::blankGapFill(), previewHistory_, C::blankGapPreviewHistory(),
        C::blankGapCorroboration(), C::blankGapLongMinFillDensity(), C::blankGapLongMinVoicedFrames(), voicedFraction);
    Log::asr().debug([&] {
        return fmt::format("⏱️  [spliceBlankGaps:{}] {:.1f}ms ({} gap(s), {} read(s) incl. corroboration)", src,
                           millisecondsSince(*clock_, start), runs.size(), previewHistory_.size() + 1);
    });

    SeamLedger::RepairRecord record;
    const bool recording = SeamLedger::isEnabled() && ledger_;
    if (recording) {
        record.cls = "blankGap";
        std::int64_t f0 = std::numeric_limits<std::int64_t>::max(), f1 = std::numeric_limits<std::int64_t>::min();
        float rms = -std::numeric_limits<float>::infinity();
        for (const auto& run : runs) {
            f0 = std::min(f0, run.startFrame + offset);
            f1 = std::max(f1, run.endFrame + offset);
            rms = std::max(rms, run.peakRmsDb);
        }
        record.f0 = runs.empty() ? -1 : f0;
        record.f1 = runs.empty() ? -1 : f1;
        if (!runs.empty()) record.rms = rms;
    }
    if (spliced.insertedCount < 1) {
        if (recording) {
            record.outcome = "empty";
            record.skip = "noRetainedPreviewCoversSpan";
            record.before = SeamLedger::TokenRun(global);
            record.after = SeamLedger::TokenRun(global);
            record.note = fmt::format("{} gap(s) detected", runs.size());
            ledger_->repair(record);
        }
        Log::asr().debug([&] {
            return fmt::format("📦 [Window {}:{}] blank-gap NOT filled: {} gap(s) detected, no retained preview covers "
                               "the span {}",
                               n, src, runs.size(), missed());
        });
        return;
    }
    global = std::move(spliced.tokens);
    std::unordered_set<TokenIdentity> old;
    for (const auto& token : before) old.insert(TokenIdentity(token));
    std::vector<StreamingToken> insertedTokens;
    for (const auto& token : global) {
        if (!old.count(TokenIdentity(token))) insertedTokens.push_back(token);
    }
    if (recording) {
        record.outcome = "applied";
        record.before = SeamLedger::TokenRun(before);
        record.after = SeamLedger::TokenRun(global);
        record.probe = SeamLedger::TokenRun(insertedTokens);
        record.note = fmt::format("spliced {} tok into {} gap(s)", spliced.insertedCount, runs.size());
        ledger_->repair(record);
    }
    Log::asr().debug([&] {
        std::string arms;
        for (const auto& run : runs) {
            const auto arm = run.suspiciousArm();
            arms += fmt::format("{}{} conf {:.2f}", arms.empty() ? "" : ",",
                                arm ? std::string(AccelerateTdtDecoder::rawValue(*arm)) : "?", run.minBlankConf);
        }
        return fmt::format("📦 [Window {}:{}] blank-gap fill: spliced {} tok into {} gap(s) [{}]: «{}» in context: {}",
                           n, src, spliced.insertedCount, runs.size(), arms, detokenize(insertedTokens),
                           detokenize(global));
    });
}

}  // namespace quillmere
