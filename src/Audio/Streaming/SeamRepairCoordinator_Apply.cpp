#include "Audio/Streaming/SeamRepairCoordinator.hpp"
#include "Audio/Streaming/SeamRepairDebugLines.hpp"
#include "Audio/Streaming/SeamRepairWords.hpp"
#include "Utilities/DevLogger.hpp"

#include <algorithm>

namespace quillmere {

using namespace seamrepair;
using mergetext::piece;

namespace {

// Index of the first token after `frame`, the length when there is none.
std::int64_t insertPosition(const TokenList& stream, std::int64_t frame) {
    const auto it =
        std::find_if(stream.begin(), stream.end(), [&](const StreamingToken& t) { return t.frameIndex > frame; });
    return it - stream.begin();
}

void noteLanded(const TokenList& tokens, std::unordered_set<TokenIdentity>& harvested) {
    for (const auto& t : tokens) harvested.insert(TokenIdentity(t));
}

}  // namespace

TokenList SeamRepairCoordinator::apply(const std::vector<Harvest>& harvests, const TokenList& stream,
                                       const MergeVocabulary& vocabulary, std::int64_t blankId) {
    const MergeVocabulary* landingVocabulary = vocabulary.empty() ? nullptr : &vocabulary;
    std::unordered_set<TokenIdentity> harvested;
    TokenList current = stream;
    for (const auto& h : harvests) {
        if (const auto* insert = std::get_if<Harvest::Insert>(&h.value)) {
            if (insert->tokens.empty()) continue;
            const auto at = insertPosition(current, insert->tokens.front().frameIndex);
            current = TimestampMerger::landSplice(insert->tokens, current, at, landingVocabulary, true);
            noteLanded(insert->tokens, harvested);
        } else if (const auto* replace = std::get_if<Harvest::Replace>(&h.value)) {
            if (replace->tokens.empty()) continue;
            const TokenList before = current;
            std::optional<std::int64_t> firstRemoved;
            std::int64_t misses = 0;
            for (const auto& victim : replace->remove) {
                const auto it = std::find_if(current.begin(), current.end(), [&](const StreamingToken& t) {
                    return t.tokenId == victim.tokenId && t.frameIndex == victim.frameIndex;
                });
                if (it == current.end()) {
                    ++misses;
                    continue;
                }
                const auto index = it - current.begin();
                firstRemoved = std::min(firstRemoved.value_or(index), index);
                current.erase(it);
            }
            if (misses > 0 && Log::wantsDebugDetail()) SeamRepairDebugLines::victimMiss(misses);
            const auto at = firstRemoved
                                ? std::min<std::int64_t>(*firstRemoved, static_cast<std::int64_t>(current.size()))
                                : insertPosition(current, replace->tokens.front().frameIndex);
            TokenList landed = TimestampMerger::landSplice(replace->tokens, current, at, landingVocabulary, true);
            if (landed.size() > current.size()) {
                current = std::move(landed);
                noteLanded(replace->tokens, harvested);
            } else {
                if (Log::wantsDebugDetail()) SeamRepairDebugLines::landingRefused();
                current = before;  // the victims stay
            }
        }
    }
    return collapseAdjacentPunct(current, vocabulary, blankId, harvested);
}

TokenList SeamRepairCoordinator::collapseAdjacentPunct(const TokenList& stream, const MergeVocabulary& vocabulary,
                                                       std::int64_t blankId,
                                                       const std::unordered_set<TokenIdentity>& harvested) {
    TokenList out = stream;
    std::size_t i = 0;
    while (i < out.size()) {
        const auto* p = out[i].tokenId == blankId ? nullptr : piece(vocabulary, out[i].tokenId);
        if (!p) {
            ++i;
            continue;
        }
        const bool pure = TimestampMerger::isPunctuationPiece(*p);
        const std::optional<std::string> mark = pure ? std::optional(*p) : TimestampMerger::trailingMarkPiece(*p);
        std::size_t next = i + 1;
        while (next < out.size() && out[next].tokenId == blankId) ++next;
        const auto* nextPiece = next < out.size() ? piece(vocabulary, out[next].tokenId) : nullptr;
        if (!mark || !nextPiece || !TimestampMerger::isPunctuationPiece(*nextPiece)) {
            ++i;
            continue;
        }
        const bool equal = *mark == *nextPiece;
        const bool hi = harvested.count(TokenIdentity(out[i])) > 0;
        const bool hn = harvested.count(TokenIdentity(out[next])) > 0;
        const int markRank = TimestampMerger::markPriority(*mark);
        const int nextRank = TimestampMerger::markPriority(*nextPiece);
        std::optional<std::size_t> remove;
        if (pure) {
            if (!equal) {
                // Two different marks side by side: the stronger one stays, the next one on a tie.
                if (!hi && !hn && Log::wantsDebugDetail()) SeamRepairDebugLines::untouchedDiffering(*mark, *nextPiece);
                remove = markRank > nextRank ? i : next;
            } else if (hi || hn) {
                remove = hi && !hn ? i : next;
            }
        } else if (hi || hn) {
            // A word ending in a mark keeps it; a landed mark after it goes unless it is stronger.
            if (equal || nextRank >= markRank) remove = next;
        }
        if (remove) {
            out.erase(out.begin() + static_cast<std::ptrdiff_t>(*remove));
        } else {
            ++i;
        }
    }
    return out;
}

std::vector<SeamRepairCoordinator::ArbitratedSwap>
SeamRepairCoordinator::arbitrate(const TokenList& probe, const std::vector<AmbiguityGap>& gaps, const TokenList& merged,
                                 FrameRange seamFrames, const MergeVocabulary& vocabulary, std::int64_t blankId,
                                 std::int64_t margin, bool homophoneGuard) {
    if (gaps.empty()) return {};
    const auto words = spanWords(probe, vocabulary, blankId);
    const std::int64_t edge = minusMargin(probeRightEdge(probe, blankId), margin);
    std::vector<ArbitratedSwap> swaps;
    for (const auto& gap : gaps) {
        if (gap.frameStart < seamFrames.lower || gap.frameEnd > seamFrames.upper) continue;
        const TokenList kept = nonBlankWithin(merged, {gap.frameStart, gap.frameEnd}, blankId);
        const auto keptPieces = piecesOf(kept, vocabulary);
        if (kept.empty() || keptPieces.size() != kept.size() || wordStartCount(keptPieces) > 1) continue;
        const std::string keptAlnum = alnum(joined(keptPieces));
        const auto altPieces = piecesOf(gap.altTokens, vocabulary);
        if (keptAlnum.empty() || gap.altTokens.empty() || altPieces.size() != gap.altTokens.size() ||
            wordStartCount(altPieces) > 1)
            continue;
        const std::string altAlnum = alnum(joined(altPieces));
        if (altAlnum.empty() || keptAlnum == altAlnum) continue;
        // Readings that only sound alike are never swapped on the probe's word.
        if (homophoneGuard && isNearHomophone(keptAlnum, altAlnum, 1)) continue;
        const auto reading = std::find_if(words.begin(), words.end(), [&](const SpanWord& w) {
            return !w.orphanHead && w.frames && w.frames->upper < edge && w.frames->lower <= gap.frameEnd + margin &&
                   w.frames->upper >= gap.frameStart - margin && w.alnum == altAlnum;
        });
        if (reading == words.end()) continue;
        TokenList fresh = restamped(reading->tokens(probe), kept.front().frameIndex);
        AmbiguityGap swapped{fresh.front().frameIndex, fresh.back().frameIndex, kept};
        swaps.push_back({gap, Harvest::replace(kept, std::move(fresh)), std::move(swapped)});
    }
    return swaps;
}

}  // namespace quillmere
