#include "Audio/Streaming/MergeText.hpp"
#include "Audio/Streaming/SeamAligners.hpp"
#include "Audio/Streaming/TimestampMerger.hpp"
#include "Audio/StreamingAsrConstants.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quillmere {

using namespace mergetext;

namespace {

std::pair<std::int64_t, std::int64_t> frameRange(const TokenList& tokens) {
    std::int64_t lo = 0, hi = 0;
    bool any = false;
    for (const auto& t : tokens) {
        if (t.tokenId == kBlank) continue;
        lo = any ? std::min(lo, t.frameIndex) : t.frameIndex;
        hi = any ? std::max(hi, t.frameIndex) : t.frameIndex;
        any = true;
    }
    return {lo, hi};
}

std::string knownPieces(const TokenList& tokens, const MergeVocabulary* vocabulary) {
    return joinPieces(tokens, vocabulary, nullptr);
}

bool crammed(const TokenList& anchorTokens, std::int64_t edge) {
    const auto t = nonBlank(anchorTokens);
    if (t.size() < 2 || t.back().frameIndex < edge) return false;
    const auto last = t.back().frameIndex;
    const auto onLast = std::count_if(t.begin(), t.end(), [&](const auto& x) { return x.frameIndex == last; });
    if (t.size() == 2) return onLast > 1;
    return onLast > 1 || (last - t.front().frameIndex) < static_cast<std::int64_t>(t.size());
}

}  // namespace

void TimestampMerger::removeOneOccurrence(const TokenList& of, TokenList& from) {
    for (const auto& t : of) {
        auto it = std::find_if(from.begin(), from.end(), [&](const auto& x) { return sameToken(x, t); });
        if (it != from.end()) from.erase(it);
    }
}

bool TimestampMerger::truncationSharesPrefix(std::string_view a, std::string_view b, bool allowIdentical) {
    const std::string pa = lettersAndNumbers(text::lowercased(a)), pb = lettersAndNumbers(text::lowercased(b));
    if (pa.empty() || pb.empty()) return false;
    if (!allowIdentical && pa == pb) return false;
    const auto sharesTwo = [](const std::string& x, const std::string& y) {
        const auto cx = text::characters(x), cy = text::characters(y);
        return cx.size() >= 2 && cy.size() >= 2 && cx[0] == cy[0] && cx[1] == cy[1];
    };
    if (sharesTwo(pa, pb)) return true;
    return sharesTwo(SeamAligners::phoneticKey(pa), SeamAligners::phoneticKey(pb));
}

bool TimestampMerger::isRightEdgeTruncationCandidate(std::string_view word, const TokenList& wordTokens,
                                                     std::int64_t wordEndFrame, std::int64_t keepStartFrame,
                                                     const std::optional<std::string>& keepFirstWord,
                                                     float keepConfidence, std::int64_t edgeFrame, std::int64_t blank,
                                                     bool allowIdenticalPrefix) {
    if (wordEndFrame < edgeFrame || keepStartFrame - wordEndFrame > 12 || !keepFirstWord) return false;
    const float wordConfidence = meanConfidence(wordTokens, blank);
    const bool lowConfidence = keepConfidence - wordConfidence >= 0.2F && wordConfidence < 0.75F;
    if (!lowConfidence && !crammed(wordTokens, edgeFrame)) return false;
    return truncationSharesPrefix(word, *keepFirstWord, allowIdenticalPrefix);
}

std::optional<TimestampMerger::SpanRange>
TimestampMerger::rightEdgeTruncationRun(const std::vector<SurfaceWordSpan>& surface, const TokenList& drop,
                                        std::int64_t keepStartFrame, const std::optional<std::string>& keepFirstWord,
                                        float keepConfidence, std::optional<std::int64_t> edgeFrame,
                                        std::int64_t blank) {
    if (!StreamingAsrConstants::mergeEdgeTruncationGuard() || !edgeFrame || surface.empty()) return std::nullopt;
    const auto tokensOf = [&](const SurfaceWordSpan& s) {
        return TokenList(drop.begin() + s.tokenStart, drop.begin() + s.tokenEnd + 1);
    };
    const auto frames = [&](const SurfaceWordSpan& s) {
        std::vector<std::int64_t> f;
        for (const auto& t : tokensOf(s))
            if (t.tokenId != blank) f.push_back(t.frameIndex);
        return f;
    };
    const auto hasContent = [](const std::string& w) { return hasLetter(w) || hasNumber(w); };
    std::optional<std::size_t> anchor;
    for (std::size_t k = surface.size(); k-- > 0;) {
        if (!hasContent(surface[k].word)) continue;
        const auto f = frames(surface[k]);
        if (f.empty()) continue;
        const auto maxF = *std::max_element(f.begin(), f.end());
        if (*edgeFrame <= maxF && maxF < keepStartFrame) {
            anchor = k;
            break;
        }
    }
    if (!anchor) return std::nullopt;
    const auto a = *anchor;
    const auto anchorFrames = frames(surface[a]);
    const auto anchorMin = *std::min_element(anchorFrames.begin(), anchorFrames.end());
    const auto anchorMax = *std::max_element(anchorFrames.begin(), anchorFrames.end());
    std::size_t runEnd = a + 1;
    while (runEnd < surface.size()) {
        const auto& s = surface[runEnd];
        const auto f = frames(s);
        if (hasContent(s.word) || f.empty() || *std::max_element(f.begin(), f.end()) >= keepStartFrame) break;
        ++runEnd;
    }
    const std::size_t maxBack = std::min<std::size_t>(a + 1, 3);
    std::string joined;
    std::int64_t runMin = anchorMin;
    const TokenList anchorTokens = tokensOf(surface[a]);
    for (std::size_t d = 1; d <= maxBack; ++d) {
        const std::size_t s = a + 1 - d;
        const auto g = frames(surface[s]);
        if (g.empty()) return std::nullopt;
        if (*std::max_element(g.begin(), g.end()) >= keepStartFrame) return std::nullopt;
        if (d >= 2 && !surface[s].orphanHead) {
            const auto reduced = lettersAndNumbers(text::lowercased(surface[s].word));
            if (reduced.empty() || text::characterCount(reduced) > 2) return std::nullopt;
        }
        runMin = std::min(runMin, *std::min_element(g.begin(), g.end()));
        if (d >= 2 && *edgeFrame - runMin > 12) return std::nullopt;
        joined = surface[s].word + joined;
        if (isRightEdgeTruncationCandidate(joined, anchorTokens, anchorMax, keepStartFrame, keepFirstWord,
                                           keepConfidence, *edgeFrame, blank, d >= 2))
            return SpanRange{static_cast<std::int64_t>(s), static_cast<std::int64_t>(runEnd)};
    }
    return std::nullopt;
}

TimestampMerger::Emission
TimestampMerger::emitWithExclusiveFrameCoverage(const TokenList& keep, const TokenList& drop, std::int64_t blank,
                                                const MergeVocabulary* vocabulary,
                                                std::optional<std::int64_t> truncationEdgeFrame, bool deprecatedDrop) {
    if (drop.empty() || keep.empty()) return {keep, {}, {}};
    const TokenList keepNB = nonBlank(keep);
    if (keepNB.empty()) return {keep, drop, {}};
    const auto keepFirst = keepNB.front().frameIndex, keepLast = keepNB.back().frameIndex;
    const auto start = keepFirst - (deprecatedDrop ? 12 : 0);
    std::unordered_set<std::int64_t> keepIds;
    for (const auto& t : keepNB) keepIds.insert(t.tokenId);
    const bool diagnostics = StreamingAsrConstants::mergeDiagnostics();

    if (!vocabulary) {
        TokenList before, after, contested;
        for (const auto& t : drop) {
            if (t.tokenId == blank) continue;
            if ((start <= t.frameIndex && t.frameIndex <= keepLast) || keepIds.count(t.tokenId)) {
                contested.push_back(t);
            } else if (t.frameIndex < keepFirst) {
                before.push_back(t);
            } else {
                after.push_back(t);
            }
        }
        TokenList emitted = before;
        emitted.insert(emitted.end(), keep.begin(), keep.end());
        emitted.insert(emitted.end(), after.begin(), after.end());
        return {std::move(emitted), std::move(contested), {}};
    }
    const auto& vocab = *vocabulary;
    std::unordered_set<std::string> keepContentWords;
    for (const auto& s : contentWordSpans(keep, vocab)) keepContentWords.insert(s.word);
    const auto dropSpans = surfaceWordSpans(drop, vocab);
    const auto keepSurface = surfaceWordSpans(keep, vocab);
    std::optional<std::string> keepFirstWord;
    if (!keepSurface.empty()) keepFirstWord = keepSurface.front().word;
    const float keepConfidence = meanConfidence(keep, blank);
    std::optional<SpanRange> run;
    if (truncationEdgeFrame)
        run = rightEdgeTruncationRun(dropSpans, drop, keepFirst, keepFirstWord, keepConfidence, truncationEdgeFrame,
                                     blank);

    struct Record {
        TokenList tokens;
        bool before = false, after = false, blocked = false, promoted = false;
    };
    std::vector<Record> records;
    TokenList before, after, contested, edgeSuppressed;
    contested.reserve(drop.size());
    std::vector<bool> covered(drop.size(), false);
    for (std::size_t si = 0; si < dropSpans.size(); ++si) {
        const auto& s = dropSpans[si];
        for (auto i = s.tokenStart; i <= s.tokenEnd; ++i) covered[static_cast<std::size_t>(i)] = true;
        const TokenList wordTokens(drop.begin() + s.tokenStart, drop.begin() + s.tokenEnd + 1);
        TokenList content;
        for (const auto& t : wordTokens) {
            if (t.tokenId == blank) continue;
            const std::string* p = piece(vocabulary, t.tokenId);
            if (p && isBareBoundary(*p)) continue;
            content.push_back(t);
        }
        if (content.empty()) {
            contested.insert(contested.end(), wordTokens.begin(), wordTokens.end());
            continue;
        }
        std::int64_t lo = content.front().frameIndex, hi = lo;
        bool anyInside = false, sharesId = false;
        for (const auto& t : content) {
            lo = std::min(lo, t.frameIndex);
            hi = std::max(hi, t.frameIndex);
            anyInside = anyInside || (keepFirst <= t.frameIndex && t.frameIndex <= keepLast);
            sharesId = sharesId || keepIds.count(t.tokenId) > 0;
        }
        const bool outside = lo > keepLast || hi < start;
        const bool loadBearing = isFullSurfaceLoadBearingWord(s.word, s.orphanHead);
        const bool shard = isContentShard(s.word, keepContentWords);
        const bool weak = shard || !loadBearing;
        const bool blocked = shard && loadBearing;
        const bool inRun =
            run && static_cast<std::int64_t>(si) >= run->first && static_cast<std::int64_t>(si) < run->second;
        Record record{wordTokens};
        bool isContested = true, suppressed = false;
        if (hi < start) {
            if (inRun) {
                suppressed = true;
                record.blocked = true;
            } else if (!(weak || sharesId || anyInside)) {
                isContested = false;
                record.before = true;
            }
        } else if (!(weak || sharesId || anyInside || lo <= keepLast)) {
            isContested = false;
            record.after = true;
        }
        if (isContested) {
            if (!suppressed) record.blocked = blocked;
            contested.insert(contested.end(), wordTokens.begin(), wordTokens.end());
            if (suppressed) {
                edgeSuppressed.insert(edgeSuppressed.end(), wordTokens.begin(), wordTokens.end());
                Log::asr().debug([&] {
                    return fmt::format(
                        "🔱 [TimestampMerger] edge-truncation suppressed '{}' f={}-{} (edge={}, keep='{}' "
                        "@{}, conf {} vs {})",
                        s.word, lo, hi, truncationEdgeFrame.value_or(-1), keepFirstWord.value_or("?"), keepFirst,
                        meanConfidence(wordTokens, blank), keepConfidence);
                });
            }
            if (diagnostics && (anyInside || loadBearing))
                Log::asr().notice(fmt::format("🔱EXCLDIAG contested-word f={}-{} word='{}' outside={} keepId={} "
                                              "edgeTrunc={} keepSpan=[{},{}]",
                                              lo, hi, s.word, outside, sharesId, suppressed, keepFirst, keepLast));
        } else {
            auto& list = record.before ? before : after;
            list.insert(list.end(), wordTokens.begin(), wordTokens.end());
            if (diagnostics)
                Log::asr().notice(fmt::format("🔱EXCLDIAG re-inject-word f={}-{} word='{}' tokens={} keepSpan=[{},{}]",
                                              lo, hi, s.word, wordTokens.size(), keepFirst, keepLast));
        }
        records.push_back(std::move(record));
    }
    for (std::size_t i = 0; i < drop.size(); ++i)
        if (!covered[i] && drop[i].tokenId != blank) contested.push_back(drop[i]);

    const auto n = static_cast<std::int64_t>(records.size());
    // Phrase extension before the keep.
    std::int64_t b = -1;
    for (std::int64_t r = 0; r < n; ++r)
        if (records[r].before) b = r;
    if (b >= 0) {
        std::int64_t i = -1;
        for (std::int64_t r = 0; r < b; ++r)
            if (records[r].blocked || records[r].after) i = r;
        TokenList mids;
        for (auto r = i + 1; r <= b; ++r)
            if (!records[r].before) mids.insert(mids.end(), records[r].tokens.begin(), records[r].tokens.end());
        if (!mids.empty()) {
            removeOneOccurrence(mids, contested);
            before.clear();
            for (std::int64_t r = 0; r <= i; ++r)
                if (records[r].before) before.insert(before.end(), records[r].tokens.begin(), records[r].tokens.end());
            for (auto r = i + 1; r <= b; ++r) {
                before.insert(before.end(), records[r].tokens.begin(), records[r].tokens.end());
                records[r].promoted = true;
            }
            if (diagnostics)
                Log::asr().notice(
                    fmt::format("🔱EXCLDIAG phrase-extension-before promoted='{}'", knownPieces(mids, vocabulary)));
        }
    }
    // Glue guard: a kept reading that opens inside a word does not follow a re-injected word.
    TokenList kept = keep;
    if (!before.empty()) {
        TokenList lead;
        std::size_t m = keep.size();
        for (std::size_t k = 0; k < keep.size(); ++k) {
            if (keep[k].tokenId == blank) continue;
            const std::string* p = piece(vocabulary, keep[k].tokenId);
            if (p && isBareContinuationPiece(*p)) {
                lead.push_back(keep[k]);
                continue;
            }
            m = k;
            break;
        }
        const bool wordFollows =
            std::any_of(keep.begin() + static_cast<std::ptrdiff_t>(m), keep.end(), [&](const auto& t) {
                const std::string* p = piece(vocabulary, t.tokenId);
                return p && isWordInitial(*p);
            });
        if (!lead.empty() && wordFollows) {
            contested.insert(contested.end(), lead.begin(), lead.end());
            kept.assign(keep.begin() + static_cast<std::ptrdiff_t>(m), keep.end());
            if (diagnostics)
                Log::asr().notice(
                    fmt::format("🔱EXCLDIAG glue-guard contested keep-lead '{}' (re-injected word precedes)",
                                knownPieces(lead, vocabulary)));
        }
    }
    // Trailing junction: a dropped word overlapping the keep's last word and leading the words after it.
    TokenList junction;
    if (!after.empty() && !contentWordSpans(after, vocab).empty()) {
        const auto idx =
            std::find_if(drop.begin(), drop.end(), [&](const auto& t) { return identicalToken(t, after.front()); });
        std::optional<std::size_t> l;
        if (idx != drop.end()) {
            const auto at = idx - drop.begin();
            for (std::size_t k = 0; k < dropSpans.size(); ++k)
                if (dropSpans[k].tokenStart <= at && at <= dropSpans[k].tokenEnd) {
                    l = k;
                    break;
                }
        }
        if (l && *l > 0 && !keepSurface.empty()) {
            const auto& j = dropSpans[*l - 1];
            const TokenList jTokens(drop.begin() + j.tokenStart, drop.begin() + j.tokenEnd + 1);
            const auto jNB = nonBlank(jTokens);
            if (!jNB.empty()) {
                const auto [jMin, jMax] = frameRange(jTokens);
                if (jMin <= keepLast && jMax >= keepFirst) {
                    const auto& K = keepSurface.back();
                    const std::string a = text::lowercased(j.word), k = text::lowercased(K.word);
                    const auto la = text::characterCount(a), lk = text::characterCount(k);
                    const bool prefixMatch = std::min(la, lk) >= 4 && (text::hasPrefix(a, k) || text::hasPrefix(k, a));
                    if (prefixMatch || SeamAligners::phoneticDistance(a, k) <= 0.25) {
                        const TokenList keepTail(keep.begin() + K.tokenStart, keep.begin() + K.tokenEnd + 1);
                        kept.resize(kept.size() > keepTail.size() ? kept.size() - keepTail.size() : 0);
                        removeOneOccurrence(jTokens, contested);
                        contested.insert(contested.end(), keepTail.begin(), keepTail.end());
                        junction = jTokens;
                        after.insert(after.begin(), jTokens.begin(), jTokens.end());
                        if (diagnostics)
                            Log::asr().notice(
                                fmt::format("🔱EXCLDIAG trailing-junction-supersede keepTail='{}' junction='{}'",
                                            knownPieces(keepTail, vocabulary), knownPieces(jTokens, vocabulary)));
                    }
                }
            }
        }
    }
    // Phrase extension after the keep.
    std::int64_t k = -1;
    for (std::int64_t r = 0; r < n; ++r)
        if (records[r].after && !records[r].promoted) {
            k = r;
            break;
        }
    if (k >= 0) {
        std::int64_t e = n;
        for (auto r = k + 1; r < n; ++r)
            if (records[r].blocked || records[r].before || records[r].promoted) {
                e = r;
                break;
            }
        TokenList mids;
        for (auto r = k; r < e; ++r)
            if (!records[r].after) mids.insert(mids.end(), records[r].tokens.begin(), records[r].tokens.end());
        if (!mids.empty()) {
            removeOneOccurrence(mids, contested);
            after = junction;
            for (auto r = k; r < e; ++r) after.insert(after.end(), records[r].tokens.begin(), records[r].tokens.end());
            for (auto r = e; r < n; ++r)
                if (records[r].after && !records[r].promoted)
                    after.insert(after.end(), records[r].tokens.begin(), records[r].tokens.end());
            if (diagnostics)
                Log::asr().notice(
                    fmt::format("🔱EXCLDIAG phrase-extension-after promoted='{}'", knownPieces(mids, vocabulary)));
        }
    }
    TokenList emitted = before;
    emitted.insert(emitted.end(), kept.begin(), kept.end());
    emitted.insert(emitted.end(), after.begin(), after.end());
    return {std::move(emitted), std::move(contested), std::move(edgeSuppressed)};
}

TokenList TimestampMerger::anchorWordPrefix(const StreamingToken& anchor, const TokenList& emitted,
                                            const TokenList& committedPrefix, const MergeVocabulary* vocabulary) {
    if (!vocabulary) return {anchor};
    TokenList combined = committedPrefix;
    combined.insert(combined.end(), emitted.begin(), emitted.end());
    auto last = std::find_if(combined.rbegin(), combined.rend(), [](const auto& t) { return t.tokenId != kBlank; });
    if (last == combined.rend() || last->tokenId != anchor.tokenId || last->frameIndex != anchor.frameIndex)
        return {anchor};
    TokenList word;
    std::size_t pieces = 0;
    for (std::size_t i = combined.size(); i-- > 0;) {
        const auto& t = combined[i];
        if (t.tokenId == kBlank) {
            if (i == 0) return {anchor};
            continue;
        }
        const std::string* p = piece(vocabulary, t.tokenId);
        if (vocabulary->empty() || !p || p->empty()) return {anchor};
        const std::string_view trimmed = text::trimmed(*p);
        const std::u32string marks = text::scalars(trimmed);
        if (!marks.empty() && std::all_of(marks.begin(), marks.end(), TimestampMerger::isSurfaceMark)) return {anchor};
        if (isBareBoundary(*p)) return {anchor};
        word.insert(word.begin(), t);
        ++pieces;
        if (isWordInitial(*p)) return word;
        if (pieces >= 8 || i == 0) return {anchor};
    }
    return {anchor};
}

bool TimestampMerger::opensOnContinuationPiece(const TokenList& tokens, const MergeVocabulary& vocabulary) {
    for (const auto& t : tokens) {
        if (t.tokenId == kBlank) continue;
        const std::string* p = piece(vocabulary, t.tokenId);
        return p && !p->empty() && !isWordInitial(*p) && !isPunctuationPiece(*p) && hasLetter(*p);
    }
    return false;
}

bool TimestampMerger::containsDigitPiece(const TokenList& tokens, const MergeVocabulary& vocabulary) {
    return hasDigitPiece(tokens, vocabulary);
}

bool TimestampMerger::spanReadsFigure(const TokenList& tokens, const MergeVocabulary& vocabulary) {
    if (containsDigitPiece(tokens, vocabulary)) return true;
    for (const auto& s : surfaceWordSpans(tokens, vocabulary))
        if (isNumeralWord(lettersAndNumbers(text::lowercased(s.word)))) return true;
    return false;
}

bool TimestampMerger::needsContentWordEmptyRescue(const TokenList& emitted, const TokenList& gapAcc,
                                                  const TokenList& gapNew, const MergeVocabulary* vocabulary,
                                                  const TokenList& headAnchorWord) {
    const auto anyNonBlank = [](const TokenList& l) {
        return std::any_of(l.begin(), l.end(), [](const auto& t) { return t.tokenId != kBlank; });
    };
    if (!vocabulary) return !anyNonBlank(emitted) && (anyNonBlank(gapAcc) || anyNonBlank(gapNew));
    const auto& vocab = *vocabulary;
    if (!contentWordSpans(emitted, vocab).empty()) return false;
    if (contentWordSpans(gapAcc, vocab).empty() && contentWordSpans(gapNew, vocab).empty()) return false;
    if (!headAnchorWord.empty() && opensOnContinuationPiece(emitted, vocab)) {
        TokenList joined = headAnchorWord;
        joined.insert(joined.end(), emitted.begin(), emitted.end());
        if (!contentWordSpans(joined, vocab).empty()) {
            Log::asr().debug([&] {
                return fmt::format(
                    "🔬 [flushGap] ANCHORED_HEAD: emitted opens on a continuation of anchor word '{}' @{} — "
                    "the body of a whole word, rescue withheld",
                    joinPieces(headAnchorWord, vocabulary), headAnchorWord.back().frameIndex);
            });
            return false;
        }
    }
    if (containsDigitPiece(emitted, vocab) && spanReadsFigure(gapAcc, vocab) && spanReadsFigure(gapNew, vocab)) {
        Log::asr().debug([&] {
            return fmt::format(
                "🔬 [flushGap] FIGURE_GUARD: emitted carries a figure '{}' @{}-{} — rescue withheld rather "
                "than swap one number for another",
                joinPieces(emitted, vocabulary), emitted.empty() ? -1 : emitted.front().frameIndex,
                emitted.empty() ? -1 : emitted.back().frameIndex);
        });
        return false;
    }
    return true;
}

}  // namespace quillmere
