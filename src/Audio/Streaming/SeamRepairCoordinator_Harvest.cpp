#include "Audio/Streaming/SeamAligners.hpp"
#include "Audio/Streaming/SeamRepairCoordinator.hpp"
#include "Audio/Streaming/SeamRepairDebugLines.hpp"
#include "Audio/Streaming/SeamRepairWords.hpp"
#include "Utilities/DevLogger.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>

namespace quillmere {

using namespace seamrepair;
using mergetext::isWordInitial;
using mergetext::piece;

namespace {

double parsedValue(const std::string& text) {
    double value = std::numeric_limits<double>::quiet_NaN();
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::numeric_limits<double>::quiet_NaN();
    return value;
}

bool sameValue(double v, double x) { return std::fabs(v - x) <= 1e-6 * std::max({1.0, std::fabs(v), std::fabs(x)}); }

bool holdsPunctuation(const TokenList& tokens, const MergeVocabulary& vocabulary) {
    return std::any_of(tokens.begin(), tokens.end(), [&](const StreamingToken& t) {
        const auto* p = piece(vocabulary, t.tokenId);
        return p && TimestampMerger::isPunctuationPiece(*p);
    });
}

std::vector<std::string> sortedCharacters(std::string_view s) {
    std::vector<std::string> out;
    for (auto c : text::characters(s)) out.emplace_back(c);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

std::optional<SeamRepairCoordinator::Harvest>
SeamRepairCoordinator::harvest(const TokenList& probe, const Target& target, const TokenList& merged,
                               const MergeVocabulary& vocabulary, std::int64_t blankId, std::int64_t margin,
                               bool homophoneGuard) {
    if (const auto* stump = std::get_if<Target::Stump>(&target.kind))
        return harvestStump(probe, target, *stump, merged, vocabulary, blankId, margin);
    if (const auto* dispute = std::get_if<Target::ValueDispute>(&target.kind))
        return harvestValueDispute(probe, target, *dispute, vocabulary, blankId, margin);
    return harvestEnergyGap(probe, target, merged, vocabulary, blankId, margin, homophoneGuard);
}

std::optional<SeamRepairCoordinator::Harvest>
SeamRepairCoordinator::harvestStump(const TokenList& probe, const Target& target, const Target::Stump& stump,
                                    const TokenList& merged, const MergeVocabulary& vocabulary, std::int64_t blankId,
                                    std::int64_t margin) {
    const auto words = spanWords(probe, vocabulary, blankId);
    const auto keptLength = text::characterCount(stump.keptAlnum);
    const auto usable = [](const SpanWord& w) { return !w.orphanHead && w.frames; };

    // The probe's word that the stump was cut from.
    const SpanWord* completion = nullptr;
    for (const auto& w : words) {
        if (!usable(w) || !w.overlaps(target.frameRange, margin) || text::characterCount(w.alnum) <= keptLength)
            continue;
        if (text::hasSuffix(w.alnum, stump.keptAlnum) || text::hasPrefix(w.alnum, stump.keptAlnum)) {
            completion = &w;
            break;
        }
    }

    if (completion) {
        // The committed start of the word the stump continues, when the completion covers it too.
        TokenList head;
        std::string headText;
        if (!stump.keptTokens.empty()) {
            const auto& first = stump.keptTokens.front();
            const auto at = std::find_if(merged.begin(), merged.end(), [&](const StreamingToken& t) {
                return t.tokenId == first.tokenId && t.frameIndex == first.frameIndex;
            });
            for (auto it = at; at != merged.end() && it != merged.begin();) {
                --it;
                if (it->tokenId == blankId) continue;
                const auto* p = piece(vocabulary, it->tokenId);
                if (!p || TimestampMerger::isPunctuationPiece(*p) || !mergetext::hasLetterOrNumber(*p)) break;
                head.insert(head.begin(), *it);
                headText = alnum(*p) + headText;
                if (isWordInitial(*p)) break;
            }
        }
        TokenList remove = stump.keptTokens;
        if (!head.empty() && text::hasSuffix(completion->alnum, headText + stump.keptAlnum))
            remove.insert(remove.begin(), head.begin(), head.end());

        const std::int64_t anchor = remove.empty() ? completion->frames->lower : remove.front().frameIndex;
        const TokenList completionTokens = completion->tokens(probe);
        TokenList fresh = restamped(completionTokens, anchor);
        if (!holdsPunctuation(completionTokens, vocabulary))
            for (const auto& t : stump.keptTokens)
                if (const auto* p = piece(vocabulary, t.tokenId); p && TimestampMerger::isPunctuationPiece(*p))
                    fresh.push_back({t.tokenId, anchor, t.confidence, std::nullopt});
        if (joined(piecesOf(remove, vocabulary)) == joined(piecesOf(fresh, vocabulary))) return std::nullopt;
        return Harvest::replace(std::move(remove), std::move(fresh));
    }

    // No completion: a different word heard over the stump is recorded as its alternative.
    if (words.empty()) return std::nullopt;
    const std::int64_t edge = minusMargin(probeRightEdge(probe, blankId), margin);
    for (const auto& w : words) {
        if (!usable(w) || !w.overlaps(target.frameRange, margin) || !(w.frames->upper < edge)) continue;
        if (text::characterCount(w.alnum) < 3 || w.alnum == stump.keptAlnum) continue;
        return Harvest::marker(target.frameRange.lower, target.frameRange.upper, w.tokens(probe));
    }
    return std::nullopt;
}

std::optional<SeamRepairCoordinator::Harvest>
SeamRepairCoordinator::harvestValueDispute(const TokenList& probe, const Target& target,
                                           const Target::ValueDispute& dispute, const MergeVocabulary& vocabulary,
                                           std::int64_t blankId, std::int64_t margin) {
    const auto frame = target.frameRange.lower;
    const std::int64_t edge = minusMargin(probeRightEdge(probe, blankId), margin);
    if (!(target.frameRange.upper < edge)) {
        if (Log::wantsDebugDetail())
            SeamRepairDebugLines::disputeAtProbeEdge(frame, dispute.keptValue, dispute.altValue);
        return std::nullopt;
    }
    const TokenList window = nonBlankWithin(probe, {frame - 25, std::min(target.frameRange.upper + 25, edge)}, blankId);
    if (window.empty()) {
        if (Log::wantsDebugDetail())
            SeamRepairDebugLines::disputeWithoutProbe(frame, dispute.keptValue, dispute.altValue);
        return std::nullopt;
    }
    const auto heard = TimestampMerger::numericValues(TimestampMerger::normalizedText(window, vocabulary));
    const double kept = parsedValue(dispute.keptValue), alt = parsedValue(dispute.altValue);
    const auto hears = [&](double x) {
        return std::any_of(heard.begin(), heard.end(), [&](double v) { return sameValue(v, x); });
    };
    const bool hearsKept = hears(kept), hearsAlt = hears(alt);
    const char* verdict = hearsAlt && !hearsKept ? "swap" : hearsKept && !hearsAlt ? "kept" : "unresolved";
    if (Log::wantsDebugDetail())
        SeamRepairDebugLines::dispute(frame, dispute.keptValue, dispute.altValue, heard, verdict);
    // The probe only chooses between the readings: the new tokens are the merge's alternative.
    if (std::string_view(verdict) != "swap" || dispute.kept.empty()) return std::nullopt;
    return Harvest::replace(dispute.kept, restamped(dispute.alt, dispute.kept.front().frameIndex));
}

std::optional<SeamRepairCoordinator::Harvest>
SeamRepairCoordinator::harvestEnergyGap(const TokenList& probe, const Target& target, const TokenList& merged,
                                        const MergeVocabulary& vocabulary, std::int64_t blankId, std::int64_t margin,
                                        bool homophoneGuard) {
    const FrameRange range = target.frameRange;
    std::unordered_set<std::int64_t> neighbourIds;
    for (const auto& t : nonBlankWithin(merged, {range.lower - margin, range.upper + margin}, blankId))
        neighbourIds.insert(t.tokenId);
    std::vector<AlnumWordSpan> neighbours;
    for (auto& w : spanWords(merged, vocabulary, blankId))
        if (w.overlaps(range, margin)) neighbours.push_back({std::move(w.alnum), *w.frames});

    // Probe words that line up with words the stream already has are not new.
    const auto words = spanWords(probe, vocabulary, blankId);
    std::vector<bool> covered(words.size(), false);
    if (!neighbours.empty()) {
        const auto alignment = SeamAligners::smithWaterman(
            static_cast<std::int64_t>(words.size()), static_cast<std::int64_t>(neighbours.size()), 0.6,
            [&](std::int64_t i, std::int64_t j) {
                return SeamRepairDebugLines::harvestSimilarity(words[static_cast<std::size_t>(i)].alnum,
                                                               neighbours[static_cast<std::size_t>(j)].alnum);
            });
        if (alignment) {
            for (auto i = alignment->aRange.first; i < alignment->aRange.second; ++i)
                covered[static_cast<std::size_t>(i)] = true;
            if (Log::wantsDebugDetail()) SeamRepairDebugLines::probePlacement(*alignment);
        } else if (Log::wantsDebugDetail()) {
            SeamRepairDebugLines::noAlignment(static_cast<std::int64_t>(words.size()));
        }
    }

    const std::int64_t edge = minusMargin(probeRightEdge(probe, blankId), margin);
    TokenList harvested;
    bool anyLongWord = false;
    std::optional<std::pair<FrameRange, TokenList>> markerCandidate;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const auto& w = words[i];
        if (w.orphanHead || !w.frames || covered[i]) continue;
        if (w.frames->lower < range.lower || w.frames->upper > range.upper || !(w.frames->upper < edge)) continue;
        if (text::characterCount(w.alnum) < 2) continue;
        TokenList tokens = w.tokens(probe);
        if (std::any_of(tokens.begin(), tokens.end(),
                        [&](const StreamingToken& t) { return neighbourIds.count(t.tokenId) > 0; }))
            continue;
        if (homophoneGuard) {
            if (auto neighbour = homophoneNeighbor(w.alnum, *w.frames, neighbours, margin)) {
                // A word that only sounds like its neighbour is an ambiguity, not a missing word.
                if (!markerCandidate) markerCandidate.emplace(neighbour->frameRange, std::move(tokens));
                continue;
            }
        }
        harvested.insert(harvested.end(), tokens.begin(), tokens.end());
        anyLongWord = anyLongWord || text::characterCount(w.alnum) > 2;
    }
    if (!harvested.empty() && anyLongWord) return Harvest::insert(std::move(harvested));
    if (markerCandidate)
        return Harvest::marker(markerCandidate->first.lower, markerCandidate->first.upper,
                               std::move(markerCandidate->second));
    return std::nullopt;
}

std::vector<AmbiguityGap> SeamRepairCoordinator::markerGaps(const std::vector<Harvest>& harvests) {
    std::vector<AmbiguityGap> gaps;
    for (const auto& h : harvests)
        if (const auto* m = std::get_if<Harvest::Marker>(&h.value))
            gaps.push_back({m->frameStart, m->frameEnd, m->altTokens});
    return gaps;
}

std::optional<SeamRepairCoordinator::AlnumWordSpan>
SeamRepairCoordinator::homophoneNeighbor(std::string_view alnum, FrameRange frames,
                                         const std::vector<AlnumWordSpan>& neighbours, std::int64_t margin) {
    for (const auto& n : neighbours) {
        const bool near = n.frameRange.upper + margin >= frames.lower && frames.upper + margin >= n.frameRange.lower;
        if (near && isNearHomophone(alnum, n.alnum, 1)) return n;
    }
    return std::nullopt;
}

bool SeamRepairCoordinator::isNearHomophone(std::string_view a, std::string_view b, std::int64_t maxEditDistance) {
    const auto la = static_cast<std::int64_t>(text::characterCount(a));
    const auto lb = static_cast<std::int64_t>(text::characterCount(b));
    if (la <= 2 || lb <= 2 || a == b) return false;
    if (std::abs(la - lb) <= maxEditDistance && TimestampMerger::editDistance(a, b) <= maxEditDistance) return true;
    return la == lb && sortedCharacters(a) == sortedCharacters(b);
}

}  // namespace quillmere
