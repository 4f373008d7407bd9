#include "Audio/Streaming/MergeText.hpp"
#include "Audio/Streaming/TimestampMerger.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quillmere {

using namespace mergetext;

namespace {

bool isPunct(const MergeVocabulary* vocabulary, const StreamingToken& t) {
    const std::string* p = piece(vocabulary, t.tokenId);
    return p && TimestampMerger::isPunctuationPiece(*p);
}

bool isBareContinuation(const MergeVocabulary* vocabulary, const StreamingToken& t) {
    if (!vocabulary || vocabulary->empty()) return false;
    const std::string* p = piece(vocabulary, t.tokenId);
    return p && TimestampMerger::isBareContinuationPiece(*p);
}

std::optional<std::size_t> firstNonBlank(const TokenList& tokens, std::size_t from = 0) {
    for (std::size_t i = from; i < tokens.size(); ++i)
        if (tokens[i].tokenId != kBlank) return i;
    return std::nullopt;
}

std::optional<std::size_t> lastNonBlankBefore(const TokenList& tokens, std::size_t end) {
    for (std::size_t i = std::min(end, tokens.size()); i-- > 0;)
        if (tokens[i].tokenId != kBlank) return i;
    return std::nullopt;
}

}  // namespace

bool TimestampMerger::frameClose(const StreamingToken& a, const StreamingToken& b, std::int64_t margin) {
    const auto near = [margin](std::int64_t x, std::int64_t y) { return std::llabs(x - y) <= margin; };
    if (near(a.frameIndex, b.frameIndex)) return true;
    if (a.decoderFrame && near(*a.decoderFrame, b.frameIndex)) return true;
    if (b.decoderFrame && near(a.frameIndex, *b.decoderFrame)) return true;
    return a.decoderFrame && b.decoderFrame && near(*a.decoderFrame, *b.decoderFrame);
}

std::vector<std::pair<std::int64_t, std::int64_t>>
TimestampMerger::findBestContiguousPairs(const TokenList& left, const TokenList& right, std::int64_t margin,
                                         std::optional<std::int64_t> leftBarFrame,
                                         std::optional<std::int64_t> rightBarFrame, const MergeVocabulary* vocabulary) {
    using Pairs = std::vector<std::pair<std::int64_t, std::int64_t>>;
    if (left.empty() || right.empty()) return {};
    const auto leftFlags = intraNumberMarkFlags(left, vocabulary), rightFlags = intraNumberMarkFlags(right, vocabulary);
    const std::size_t nl = left.size(), nr = right.size();
    const auto matches = [&](std::size_t p, std::size_t q) {
        return frameClose(left[p], right[q], margin) && (!leftBarFrame || left[p].frameIndex <= *leftBarFrame) &&
               (!rightBarFrame || right[q].frameIndex >= *rightBarFrame) && leftFlags[p] == rightFlags[q] &&
               tokenEquivalent(left[p], right[q], vocabulary);
    };
    const bool hasVocabulary = vocabulary && !vocabulary->empty();
    Pairs best;
    std::int64_t bestScore = -1;
    Pairs run;
    for (std::size_t i = 0; i < nl; ++i) {
        for (std::size_t j = 0; j < nr; ++j) {
            if (!matches(i, j)) continue;
            run.clear();
            std::size_t p = i, q = j;
            while (p < nl && q < nr) {
                if (matches(p, q)) {
                    run.emplace_back(static_cast<std::int64_t>(p), static_cast<std::int64_t>(q));
                    ++p;
                    ++q;
                    continue;
                }
                if (!hasVocabulary) break;
                const bool lp = isPunct(vocabulary, left[p]), rp = isPunct(vocabulary, right[q]);
                if (lp && !rp) {
                    ++p;
                } else if (rp && !lp) {
                    ++q;
                } else if (lp && rp) {
                    ++p;
                    ++q;
                } else {
                    break;
                }
            }
            std::int64_t score = 0;
            for (const auto& [a, b] : run)
                if (!isPunct(vocabulary, left[static_cast<std::size_t>(a)])) ++score;
            if (score > bestScore || (score == bestScore && run.size() > best.size())) {
                bestScore = score;
                best = run;
            }
        }
    }
    return best;
}

std::int64_t TimestampMerger::padSplitToSeamPair(const TokenList& committed, std::int64_t split,
                                                 const TokenList& newChunk, std::int64_t overlapStartFrame,
                                                 std::int64_t margin, const MergeVocabulary* vocabulary) {
    const auto count = static_cast<std::int64_t>(committed.size());
    if (!(split > 0 && split < count) || !vocabulary) return split;
    const auto q0i = firstNonBlank(newChunk);
    if (!q0i) return split;
    const auto q1i = firstNonBlank(newChunk, *q0i + 1);
    if (!q1i) return split;
    const auto& q0 = newChunk[*q0i];
    const auto& q1 = newChunk[*q1i];
    if (!isBareContinuation(vocabulary, q0)) return split;
    const auto n = lastNonBlankBefore(committed, static_cast<std::size_t>(split));
    if (!n || committed[*n].frameIndex < overlapStartFrame - margin) return split;
    const auto firstIndex = firstNonBlank(committed, static_cast<std::size_t>(split));
    if (!firstIndex) return split;
    const auto& pre = committed[*n];
    const auto& first = committed[*firstIndex];
    if (first.tokenId == q0.tokenId && frameClose(first, q0, margin)) return split;
    if (pre.tokenId != q0.tokenId || !frameClose(pre, q0, margin)) return split;
    if (first.tokenId == q1.tokenId && frameClose(first, q1, margin)) return static_cast<std::int64_t>(*n);
    return split;
}

std::int64_t TimestampMerger::snapSplitToWordBoundary(const TokenList& tokens, std::int64_t split,
                                                      const MergeVocabulary* vocabulary,
                                                      const TokenList* counterpartChunk, std::int64_t margin) {
    const auto count = static_cast<std::int64_t>(tokens.size());
    if (!vocabulary || !(split > 0 && split < count)) return split;
    const auto flags = intraNumberMarkFlags(tokens, vocabulary);
    const auto inWord = [&](std::size_t i) { return isBareContinuation(vocabulary, tokens[i]) || flags[i]; };
    const auto r0 = firstNonBlank(tokens, static_cast<std::size_t>(split));
    if (!r0 || !inWord(*r0)) return split;
    if (counterpartChunk) {
        if (const auto c0i = firstNonBlank(*counterpartChunk)) {
            const auto& c0 = (*counterpartChunk)[*c0i];
            for (std::size_t u = *r0; u < tokens.size(); ++u) {
                if (tokens[u].tokenId == kBlank) continue;
                if (!inWord(u)) break;
                if (tokens[u].tokenId == c0.tokenId && frameClose(tokens[u], c0, margin))
                    return static_cast<std::int64_t>(u);
            }
        }
    }
    const auto before = lastNonBlankBefore(tokens, static_cast<std::size_t>(split));
    if (!before || vocabulary->empty()) return split;
    const std::string* p = piece(vocabulary, tokens[*before].tokenId);
    if (!p || p->empty() || isPunctuationPiece(*p) || !hasLetterOrNumber(*p)) return split;
    for (std::size_t k = *r0 + 1; k < tokens.size(); ++k) {
        if (tokens[k].tokenId == kBlank || inWord(k)) continue;
        return static_cast<std::int64_t>(k);
    }
    return count;
}

TokenList TimestampMerger::landSplice(const TokenList& spliceTokens, const TokenList& into, std::int64_t at,
                                      const MergeVocabulary* vocabulary, bool protectingCommittedStream) {
    const auto count = static_cast<std::int64_t>(into.size());
    auto split = snapSplitToWordBoundary(into, std::min(std::max<std::int64_t>(at, 0), count), vocabulary, nullptr, 12);
    split = std::clamp<std::int64_t>(split, 0, count);
    const TokenList head(into.begin(), into.begin() + split);
    const TokenList tail(into.begin() + split, into.end());
    TokenList splice = dropOrphanContinuationHead(spliceTokens, head, vocabulary);
    if (splice.empty()) return into;
    const bool hasVocabulary = vocabulary && !vocabulary->empty();
    if (hasVocabulary) {
        const auto s0 = firstNonBlank(splice);
        const auto h = lastNonBlankBefore(head, head.size());
        if (s0 && h) {
            const std::string* sp = piece(vocabulary, splice[*s0].tokenId);
            const std::string* hp = piece(vocabulary, head[*h].tokenId);
            const auto first = sp ? text::firstScalar(*sp) : std::nullopt;
            if (first && text::isNumber(*first) && hp && !isPunctuationPiece(*hp)) {
                const auto boundary = std::find_if(vocabulary->begin(), vocabulary->end(),
                                                   [](const auto& entry) { return isBareBoundary(entry.second); });
                if (boundary != vocabulary->end()) {
                    StreamingToken marker;
                    marker.tokenId = boundary->first;
                    marker.frameIndex = splice[*s0].frameIndex;
                    marker.confidence = splice[*s0].confidence;
                    splice.insert(splice.begin(), marker);
                }
            }
        }
    }
    TokenList joined = head;
    joined.insert(joined.end(), splice.begin(), splice.end());
    joined.insert(joined.end(), tail.begin(), tail.end());
    if (!vocabulary) return joined;

    const std::size_t spliceStart = head.size(), spliceEnd = head.size() + splice.size();
    const auto knownPiece = [&](std::size_t i) { return piece(vocabulary, joined[i].tokenId); };
    std::vector<std::int64_t> candidates;
    const auto junction = [&](std::optional<std::size_t> x, std::optional<std::size_t> y) {
        if (!x || !y) return;
        const std::string* px = knownPiece(*x);
        const std::string* py = knownPiece(*y);
        if (!px || !py) return;
        if (isPunctuationPiece(*px) && isPunctuationPiece(*py)) {
            candidates.push_back(static_cast<std::int64_t>(*x));
            candidates.push_back(static_cast<std::int64_t>(*y));
            return;
        }
        if (markPriority(*py) >= 4) return;
        const auto next = firstNonBlank(joined, *y + 1);
        const std::string* pn = next ? knownPiece(*next) : nullptr;
        const bool continuationLike = pn && !isWordInitial(*pn);
        if (!continuationLike) candidates.push_back(static_cast<std::int64_t>(*y));
    };
    const auto inRange = [&](std::optional<std::size_t> i, std::size_t lo,
                             std::size_t hi) -> std::optional<std::size_t> {
        if (i && *i >= lo && *i < hi) return i;
        return std::nullopt;
    };
    junction(lastNonBlankBefore(joined, spliceStart),
             inRange(firstNonBlank(joined, spliceStart), spliceStart, spliceEnd));
    junction(inRange(lastNonBlankBefore(joined, spliceEnd), spliceStart, spliceEnd), firstNonBlank(joined, spliceEnd));
    if (candidates.empty()) return joined;
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    std::set<std::int64_t> removable;
    if (protectingCommittedStream) {
        std::vector<std::int64_t> kept, held;
        for (auto c : candidates)
            (c >= static_cast<std::int64_t>(spliceStart) && c < static_cast<std::int64_t>(spliceEnd) ? kept : held)
                .push_back(c);
        if (!held.empty()) {
            Log::asr().debug([&] {
                std::string list;
                for (auto c : held) {
                    const std::string* p = knownPiece(static_cast<std::size_t>(c));
                    if (!list.empty()) list += ' ';
                    list += fmt::format("'{}'@{}", p ? *p : "?", joined[static_cast<std::size_t>(c)].frameIndex);
                }
                return fmt::format("🔱 [TimestampMerger.landSplice] held {} COMMITTED mark(s) at the join: {}",
                                   held.size(), list);
            });
        }
        candidates = kept;
        for (auto i = spliceStart; i < spliceEnd; ++i) removable.insert(static_cast<std::int64_t>(i));
    }
    if (candidates.empty()) return joined;
    TokenList result =
        dropBadSeamPunct(joined, candidates, vocabulary, protectingCommittedStream ? &removable : nullptr);
    if (result.size() < joined.size()) {
        Log::asr().debug([&] {
            return fmt::format("🔱 [TimestampMerger.landSplice] {} mark(s) dropped at frame {} (one-sided landing)",
                               joined.size() - result.size(), splice.front().frameIndex);
        });
    }
    return result;
}

}  // namespace quillmere
