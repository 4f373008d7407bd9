#include "Audio/Streaming/MergeNeighbours.hpp"
#include "Audio/Streaming/MergeText.hpp"
#include "Audio/Streaming/TimestampMerger.hpp"
#include "Audio/StreamingAsrConstants.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quillmere {

using namespace mergetext;

namespace {

std::string pieceOr(const MergeVocabulary* vocabulary, const StreamingToken& token, const char* missing) {
    const std::string* p = piece(vocabulary, token.tokenId);
    return p ? *p : std::string(missing);
}

}  // namespace

// MARK: Seam punctuation

TokenList TimestampMerger::dropBadSeamPunct(const TokenList& tokens, const std::vector<std::int64_t>& candidates,
                                            const MergeVocabulary* vocabulary,
                                            const std::set<std::int64_t>* removableIndices) {
    if (!vocabulary || candidates.empty()) return tokens;
    const auto count = static_cast<std::int64_t>(tokens.size());
    std::vector<std::int64_t> sorted;
    for (auto c : candidates)
        if (c >= 0 && c < count) sorted.push_back(c);
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    if (sorted.empty()) return tokens;
    const auto flags = intraNumberMarkFlags(tokens, vocabulary);
    std::unordered_set<std::int64_t> removed;
    const auto at = [&](std::int64_t i) -> const StreamingToken& { return tokens[static_cast<std::size_t>(i)]; };
    const auto textOf = [&](std::int64_t i) { return pieceOr(vocabulary, at(i), "?"); };
    const auto priorityOf = [&](std::int64_t i) {
        const std::string* p = piece(vocabulary, at(i).tokenId);
        return markPriority(p ? std::string_view(*p) : std::string_view());
    };

    const auto collapseRun = [&](const std::vector<std::int64_t>& run) {
        if (run.size() < 2) return;
        std::vector<std::int64_t> remaining;
        for (auto i : run) {
            if (flags[static_cast<std::size_t>(i)]) {
                Log::asr().debug([&] {
                    return fmt::format("🔱 [TimestampMerger] seam punct KEPT '{}' at frame {} (intra-number mark exempt "
                                       "from adjacent-run collapse)",
                                       textOf(i), at(i).frameIndex);
                });
            } else {
                remaining.push_back(i);
            }
        }
        if (remaining.size() < 2) return;
        std::int64_t keeper = remaining.front();
        for (auto i : remaining)
            if (priorityOf(i) < priorityOf(keeper)) keeper = i;
        for (auto i : remaining) {
            if (i == keeper) continue;
            removed.insert(i);
            Log::asr().debug([&] {
                return fmt::format("🔱 [TimestampMerger] seam punct dropped '{}' at frame {} (adjacent-run collapse, "
                                   "kept '{}')",
                                   textOf(i), at(i).frameIndex, textOf(keeper));
            });
        }
    };
    std::vector<std::int64_t> run;
    for (auto c : sorted) {
        bool joins = !run.empty();
        for (auto k = run.empty() ? c : run.back() + 1; joins && k < c; ++k) joins = at(k).tokenId == kBlank;
        if (!joins) {
            collapseRun(run);
            run.clear();
        }
        run.push_back(c);
    }
    collapseRun(run);

    const bool lowercaseRule = StreamingAsrConstants::mergeLowercaseLandingPunctDrop();
    const auto maxGap = StreamingAsrConstants::mergeLowercaseLandingMaxGapFrames();
    const bool questionBang = StreamingAsrConstants::mergeLandingDropsQuestionBang();
    const auto usable = [&](std::int64_t i) {
        if (at(i).tokenId == kBlank || removed.count(i)) return false;
        const std::string* p = piece(vocabulary, at(i).tokenId);
        return p && !p->empty();
    };
    const auto neighbour = [&](std::int64_t from, int step) -> std::optional<std::int64_t> {
        for (auto i = from + step; i >= 0 && i < count; i += step)
            if (usable(i)) return i;
        return std::nullopt;
    };
    const auto plainDrop = [&](std::int64_t c, std::optional<std::int64_t> prev, std::optional<std::int64_t> next) {
        removed.insert(c);
        Log::asr().debug([&] {
            return fmt::format("🔱 [TimestampMerger] seam punct dropped '{}' at frame {} (prev={}, next={})", textOf(c),
                               at(c).frameIndex, prev ? textOf(*prev) : "∅", next ? textOf(*next) : "∅");
        });
    };
    for (auto c : sorted) {
        if (removed.count(c)) continue;
        if (flags[static_cast<std::size_t>(c)]) {
            Log::asr().debug([&] {
                return fmt::format("🔱 [TimestampMerger] seam punct KEPT '{}' at frame {} (intra-number mark exempt "
                                   "from landing checks)",
                                   textOf(c), at(c).frameIndex);
            });
            continue;
        }
        const auto next = neighbour(c, 1);
        const auto prev = neighbour(c, -1);
        const bool nextStartsWord = !next || isWordInitial(textOf(*next));
        const int p = priorityOf(c);
        bool prevIsPunct = false;
        if (prev) {
            const std::string prevPiece = textOf(*prev);
            prevIsPunct = isPunctuationPiece(prevPiece);
            const std::string trimmedPrev =
                trimScalars(text::lowercased(prevPiece), MergeNeighbours::isFillerBoundaryTrim);
            if (MergeNeighbours::filledPauses().count(trimmedPrev) && (p == 2 || p == 3)) {
                removed.insert(c);
                Log::asr().debug([&] {
                    return fmt::format(
                        "🔱 [TimestampMerger] seam punct dropped '{}' at frame {} (filler-landing after '{}')",
                        textOf(c), at(c).frameIndex, prevPiece);
                });
                continue;
            }
        }
        if (!nextStartsWord) {
            plainDrop(c, prev, next);
            continue;
        }
        if (!prev && !lowercaseRule) continue;
        if (lowercaseRule && next && (p == 2 || p == 3 || ((p == 0 || p == 1) && questionBang))) {
            const std::string nextPiece = textOf(*next);
            std::optional<char32_t> first;
            for (char32_t ch : text::scalars(nextPiece)) {
                if (ch == U' ' || ch == U'\u2581') continue;
                first = ch;
                break;
            }
            if (first && text::isLowercase(*first) && prev) {
                const auto gap = at(*next).frameIndex - at(*prev).frameIndex;
                const bool funcWord = isSentenceContinuationWord(textOf(*prev));
                if (gap <= maxGap || funcWord) {
                    removed.insert(c);
                    Log::asr().debug([&] {
                        return fmt::format("🔱 [TimestampMerger] seam punct dropped '{}' at frame {} (lowercase landing "
                                           "before '{}', gap={}f, funcWord={})",
                                           textOf(c), at(c).frameIndex, nextPiece, gap, funcWord);
                    });
                    continue;
                }
            }
        }
        if (prev && prevIsPunct && (p == 0 || p == 1) && p < priorityOf(*prev)) {
            if (removableIndices && !removableIndices->count(*prev)) {
                plainDrop(c, prev, next);
                continue;
            }
            const auto beforePrev = neighbour(*prev, -1);
            if (!(beforePrev && isPunctuationPiece(textOf(*beforePrev)))) {
                removed.insert(*prev);
                Log::asr().debug([&] {
                    return fmt::format("🔱 [TimestampMerger] seam punct displaced '{}' at frame {} (mark-priority: kept "
                                       "'{}')",
                                       textOf(*prev), at(*prev).frameIndex, textOf(c));
                });
                continue;
            }
        }
        if (prev && prevIsPunct) plainDrop(c, prev, next);
    }
    if (removed.empty()) return tokens;
    TokenList out;
    out.reserve(tokens.size() - removed.size());
    for (std::int64_t i = 0; i < count; ++i)
        if (!removed.count(i)) out.push_back(at(i));
    return out;
}

// MARK: Continuation joins and orphan heads

bool TimestampMerger::isBareContinuationPiece(std::string_view p) {
    return !p.empty() && !isWordInitial(p) && !isPunctuationPiece(p) && hasLetterOrNumber(p);
}

TimestampMerger::JoinResult TimestampMerger::dropInventedContinuationJoins(const TokenList& tokens,
                                                                           std::int64_t protectedPrefix,
                                                                           const TokenList& accumulated,
                                                                           const TokenList& newChunk,
                                                                           const MergeVocabulary* vocabulary) {
    if (!vocabulary || tokens.empty()) return {tokens, {}};
    const auto count = static_cast<std::int64_t>(tokens.size());
    const auto at = [&](std::int64_t i) -> const StreamingToken& { return tokens[static_cast<std::size_t>(i)]; };
    const auto bare = [&](const StreamingToken& t) {
        const std::string* p = piece(vocabulary, t.tokenId);
        return p && isBareContinuationPiece(*p);
    };
    const auto followedBy = [](const TokenList& list, std::int64_t firstId, std::int64_t secondId) {
        for (std::size_t k = 0; k < list.size(); ++k) {
            if (list[k].tokenId != firstId) continue;
            for (std::size_t m = k + 1; m < list.size(); ++m) {
                if (list[m].tokenId == kBlank) continue;
                if (list[m].tokenId == secondId) return true;
                break;
            }
        }
        return false;
    };
    std::vector<std::int64_t> removed;
    std::int64_t i = std::max<std::int64_t>(0, protectedPrefix);
    while (i < count) {
        if (at(i).tokenId == kBlank || !bare(at(i))) {
            ++i;
            continue;
        }
        std::vector<std::int64_t> runTokens;
        std::string joined;
        std::optional<std::int64_t> stopper;
        std::int64_t runEnd = i;
        for (std::int64_t j = i; j < count; ++j) {
            if (at(j).tokenId == kBlank) continue;
            if (!bare(at(j))) {
                stopper = j;
                break;
            }
            runTokens.push_back(j);
            joined += *piece(vocabulary, at(j).tokenId);
            runEnd = j;
        }
        const std::int64_t resumeAt = runEnd + 1;
        const auto qualifies = [&] {
            if (!allLetters(joined) || text::characterCount(joined) > 4) return false;
            if (stopper) {
                const std::string* sp = piece(vocabulary, at(*stopper).tokenId);
                if (!sp || !(isWordInitial(*sp) || isPunctuationPiece(*sp))) return false;
            }
            std::optional<std::int64_t> prevIndex;
            for (auto k = i - 1; k >= 0; --k)
                if (at(k).tokenId != kBlank) {
                    prevIndex = k;
                    break;
                }
            if (!prevIndex) return false;
            const StreamingToken& prev = at(*prevIndex);
            const std::string* pp = piece(vocabulary, prev.tokenId);
            if (!pp || pp->empty() || isPunctuationPiece(*pp)) return false;
            const auto last = text::lastScalar(*pp);
            if (!last || *last == U'-' || *last == U'\'' || *last == U'$' || text::isNumber(*last)) return false;
            const TokenIdentity prevIdentity(prev);
            auto found = std::find_if(accumulated.begin(), accumulated.end(),
                                      [&](const StreamingToken& t) { return TokenIdentity(t) == prevIdentity; });
            if (found == accumulated.end()) return false;
            auto after = std::find_if(found + 1, accumulated.end(), [](const auto& t) { return t.tokenId != kBlank; });
            if (after == accumulated.end()) return false;
            const std::string* ap = piece(vocabulary, after->tokenId);
            if (!ap || !(isWordInitial(*ap) || isPunctuationPiece(*ap))) return false;
            const auto runFirst = at(runTokens.front()).tokenId;
            if (followedBy(accumulated, prev.tokenId, runFirst) || followedBy(newChunk, prev.tokenId, runFirst))
                return false;
            for (auto r : runTokens)
                for (const auto& t : accumulated)
                    if (t.tokenId != kBlank && TokenIdentity(t) == TokenIdentity(at(r))) return false;
            Log::asr().debug([&] {
                return fmt::format("🔱 [TimestampMerger] invented continuation join '{}'+'{}' dropped at frame {}", *pp,
                                   joined, at(runTokens.front()).frameIndex);
            });
            return true;
        };
        if (qualifies()) removed.insert(removed.end(), runTokens.begin(), runTokens.end());
        i = resumeAt;
    }
    if (removed.empty()) return {tokens, {}};
    TokenList out;
    std::size_t r = 0;
    for (std::int64_t k = 0; k < count; ++k) {
        if (r < removed.size() && removed[r] == k) {
            ++r;
            continue;
        }
        out.push_back(at(k));
    }
    return {std::move(out), std::move(removed)};
}

TokenList TimestampMerger::dropOrphanContinuationHead(const TokenList& tokens, const TokenList& after,
                                                      const MergeVocabulary* vocabulary) {
    if (!vocabulary || after.empty() || tokens.empty()) return tokens;
    auto last = std::find_if(after.rbegin(), after.rend(), [](const auto& t) { return t.tokenId != kBlank; });
    if (last == after.rend()) return tokens;
    const std::string* previous = piece(vocabulary, last->tokenId);
    if (!previous || isPunctuationPiece(*previous)) return tokens;
    std::string head;
    std::size_t pieces = 0;
    std::optional<std::size_t> stopper;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (tokens[i].tokenId == kBlank) continue;
        const std::string* p = piece(vocabulary, tokens[i].tokenId);
        if (p && !p->empty() && !isWordInitial(*p) && !isPunctuationPiece(*p)) {
            if (!allLetters(*p)) return tokens;
            head += *p;
            ++pieces;
            continue;
        }
        stopper = i;
        break;
    }
    if (pieces == 0 || text::characterCount(head) > 4) return tokens;
    if (stopper) {
        const std::string* sp = piece(vocabulary, tokens[*stopper].tokenId);
        if (sp && !(isWordInitial(*sp) || isPunctuationPiece(*sp))) return tokens;
    }
    Log::asr().debug([&] {
        return fmt::format("🔱 [TimestampMerger] concat orphan head '{}' dropped after '{}' (no head on either side)",
                           head, *previous);
    });
    if (!stopper) return {};
    return TokenList(tokens.begin() + static_cast<std::ptrdiff_t>(*stopper), tokens.end());
}

// MARK: Case-variant duplicates

TimestampMerger::CollapseResult TimestampMerger::collapseCaseVariantSeamDuplicates(const TokenList& tokens,
                                                                                   const MergeVocabulary& vocabulary,
                                                                                   const Origins* origins) {
    const auto spans = surfaceWordSpans(tokens, vocabulary);
    if (spans.size() < 2) return {tokens, {}};
    const bool diagnostics = StreamingAsrConstants::mergeDiagnostics();
    const auto count = static_cast<std::int64_t>(tokens.size());
    const auto at = [&](std::int64_t i) -> const StreamingToken& { return tokens[static_cast<std::size_t>(i)]; };
    const auto sideName = [&](std::int64_t index) -> std::string {
        if (!origins) return "nil";
        const TokenIdentity id(at(index));
        const bool inAcc = origins->acc.count(id) > 0, inNew = origins->fresh.count(id) > 0;
        return inAcc && inNew ? "shared" : inAcc ? "acc" : inNew ? "new" : "neither";
    };
    const auto frameSpan = [&](std::int64_t lo, std::int64_t hi) -> std::pair<std::int64_t, std::int64_t> {
        const auto a = std::min(lo, hi), b = std::max(lo, hi);
        if (a < 0 || b >= count) return {-1, -1};
        std::optional<std::pair<std::int64_t, std::int64_t>> r;
        for (auto i = a; i <= b; ++i) {
            if (at(i).tokenId == kBlank) continue;
            if (!r) r = {at(i).frameIndex, at(i).frameIndex};
            r->first = std::min(r->first, at(i).frameIndex);
            r->second = std::max(r->second, at(i).frameIndex);
        }
        return r.value_or(std::pair<std::int64_t, std::int64_t>{-1, -1});
    };
    const auto trimMarks = [](std::string_view s) {
        return text::lowercased(trimScalars(s, TimestampMerger::isSurfaceMark));
    };
    const auto isNear = [&](const std::string& a, const std::string& b) {
        const std::string la = trimMarks(a), lb = trimMarks(b);
        if (la.empty() || lb.empty()) return false;
        if (la == lb) return a != b;
        const bool bShorter = text::characterCount(lb) <= text::characterCount(la);
        const std::string& shorter = bShorter ? lb : la;
        const std::string& longer = bShorter ? la : lb;
        return text::characterCount(shorter) >= 3 && text::hasPrefix(longer, shorter);
    };
    const auto startsUpper = [](const std::string& w) {
        auto first = text::firstScalar(w);
        return first && text::isUppercase(*first);
    };
    std::set<std::int64_t> removed;
    std::size_t k = 1;
    while (k < spans.size()) {
        const auto& prev = spans[k - 1];
        const auto& cur = spans[k];
        const bool near = diagnostics && isNear(prev.word, cur.word);
        const auto refuse = [&](const std::string& reason) {
            if (!near) return;
            const auto pf = frameSpan(prev.tokenStart, prev.tokenEnd), cf = frameSpan(cur.tokenStart, cur.tokenEnd);
            Log::asr().notice(fmt::format(
                "🔱SEAMDIAG case-variant dedup REFUSED[{}] '{}'/'{}' orphan={}/{} sides={}/{} frames={}-{}/{}-{}",
                reason, prev.word, cur.word, prev.orphanHead, cur.orphanHead, sideName(prev.tokenStart),
                sideName(cur.tokenStart), pf.first, pf.second, cf.first, cf.second));
        };
        const auto decide = [&]() -> std::optional<bool> {  // true: remove prev, false: remove cur
            if (prev.word == cur.word) return refuse("identicalSurface"), std::nullopt;
            bool truncation = false;
            {
                const auto& a = prev.word;
                const auto& b = cur.word;
                const auto fa = static_cast<unsigned char>(a.empty() ? 0 : a[0]);
                const auto fb = static_cast<unsigned char>(b.empty() ? 0 : b[0]);
                const bool bytes = a.size() >= 3 && a.size() < b.size() &&
                                   ((fa | 0x20U) == (fb | 0x20U) || (fa & 0x80U) || (fb & 0x80U));
                const std::string la = trimMarks(a), lb = trimMarks(b);
                const bool chars = text::characterCount(la) >= 3 &&
                                   text::characterCount(la) < text::characterCount(lb) && text::hasPrefix(lb, la);
                const auto span = frameSpan(prev.tokenStart, prev.tokenEnd);
                truncation = bytes && chars && span.first >= 0 && span.first == span.second;
            }
            if (truncation && !origins) return refuse("truncationWithoutProvenance"), std::nullopt;
            if (!truncation) {
                const std::u32string curScalars = text::scalars(cur.word);
                std::size_t end = curScalars.size();
                while (end > 0 && isSurfaceMark(curScalars[end - 1])) --end;
                if (text::lowercased(prev.word) !=
                    text::lowercased(text::fromScalars(std::u32string_view(curScalars).substr(0, end))))
                    return refuse("notLowercaseEqual"), std::nullopt;
            }
            if (prev.orphanHead || cur.orphanHead) return refuse("orphanHead"), std::nullopt;
            for (auto i = prev.tokenEnd + 1; i < cur.tokenStart; ++i)
                if (at(i).tokenId != kBlank) return refuse("betweenNotBlank"), std::nullopt;
            if (origins) {
                const auto a = sideName(prev.tokenStart), b = sideName(cur.tokenStart);
                if (!((a == "acc" && b == "new") || (a == "new" && b == "acc")))
                    return refuse("provenance:" + a + "/" + b), std::nullopt;
            }
            if (auto last = text::lastScalar(prev.word); last && isSurfaceMark(*last))
                return refuse("markOnFirstCopy"), std::nullopt;
            const bool upA = startsUpper(prev.word), upB = startsUpper(cur.word);
            if (upA == upB) return refuse("sameCapitalization"), std::nullopt;
            bool sentenceStart = false;
            for (auto i = prev.tokenStart - 1; i >= 0; --i) {
                if (at(i).tokenId == kBlank) continue;
                const std::string* p = piece(vocabulary, at(i).tokenId);
                sentenceStart = p && containsAnyOf(*p, ".?!");
                break;
            }
            if (truncation) {
                if (sentenceStart && upA && !upB) return refuse("truncationWouldLowercaseSentenceStart"), std::nullopt;
            }
            if (diagnostics)
                Log::asr().notice(fmt::format("🔱SEAMDIAG case-variant dedup '{}'/'{}' punctBefore={}", prev.word,
                                              cur.word, sentenceStart));
            if (truncation) return true;
            return sentenceStart ? !upA : upA;
        };
        if (const auto removePrev = decide()) {
            const auto& gone = *removePrev ? prev : cur;
            for (auto i = gone.tokenStart; i <= gone.tokenEnd; ++i)
                if (at(i).tokenId != kBlank) removed.insert(i);
            k += 2;
        } else {
            k += 1;
        }
    }
    if (removed.empty()) return {tokens, {}};
    TokenList out;
    for (std::int64_t i = 0; i < count; ++i)
        if (!removed.count(i)) out.push_back(at(i));
    return {std::move(out), std::move(removed)};
}

}  // namespace quillmere
