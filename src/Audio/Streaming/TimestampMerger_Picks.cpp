#include "Audio/Streaming/MergeNeighbours.hpp"
#include "Audio/Streaming/MergeText.hpp"
#include "Audio/Streaming/SeamAligners.hpp"
#include "Audio/Streaming/TimestampMerger.hpp"
#include "Audio/StreamingAsrConstants.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <cmath>

namespace quillmere {

using namespace mergetext;

namespace {

float sum(const std::vector<float>& values) {
    float s = 0;
    for (float v : values) s += v;
    return s;
}

std::string lowerLettersAndNumbers(const TokenList& tokens, const MergeVocabulary& vocabulary) {
    return lettersAndNumbers(text::lowercased(TimestampMerger::renderText(tokens, vocabulary)));
}

bool sameIds(const TokenList& a, const TokenList& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].tokenId != b[i].tokenId) return false;
    return true;
}

std::optional<std::int64_t> firstNonBlankFrame(const TokenList& tokens) {
    for (const auto& t : tokens)
        if (t.tokenId != kBlank) return t.frameIndex;
    return std::nullopt;
}

}  // namespace

bool TimestampMerger::isContentlessText(const TokenList& tokens, const MergeVocabulary& vocabulary) {
    const auto& services = MergeNeighbours::current();
    const std::string filtered = services.filterText(services.normalize(renderText(tokens, vocabulary)), false);
    const std::string_view trimmed = text::trimmed(filtered);
    return trimmed.empty() || MergeNeighbours::matchesEmptyContent(trimmed);
}

namespace {

// Keep and drop change places when only the kept side reads as nothing.
bool contentlessSwap(TokenList& keep, TokenList& drop, const MergeVocabulary& vocabulary) {
    if (!TimestampMerger::isContentlessText(keep, vocabulary)) return false;
    if (TimestampMerger::isContentlessText(drop, vocabulary)) return false;
    std::swap(keep, drop);
    return true;
}

}  // namespace

TimestampMerger::ExplainedPick TimestampMerger::pickByContentWordCountExplained(const TokenList& gapAcc,
                                                                                const TokenList& gapNew,
                                                                                const MergeVocabulary* vocabulary) {
    const auto keepAcc = [&](PickRule rule) { return ExplainedPick{gapAcc, gapNew, rule}; };
    const auto keepNew = [&](PickRule rule) { return ExplainedPick{gapNew, gapAcc, rule}; };
    if (!vocabulary)
        return gapAcc.size() < gapNew.size() ? keepNew(PickRule::noVocabCount) : keepAcc(PickRule::noVocabCount);
    const auto& vocab = *vocabulary;
    const GapPolicy policy = gapPolicy();
    const auto unitsA = contentUnitScores(gapAcc, vocab), unitsN = contentUnitScores(gapNew, vocab);
    const auto nA = static_cast<std::int64_t>(unitsA.scores.size()),
               nN = static_cast<std::int64_t>(unitsN.scores.size());
    if ((nA == 0) != (nN == 0))
        return nA > 0 ? keepAcc(PickRule::contentEmptySide) : keepNew(PickRule::contentEmptySide);
    const float sA = sum(unitsA.scores), sN = sum(unitsN.scores);
    if (nA > 0 && nN > 0) {
        const float mA = sA / static_cast<float>(nA), mN = sN / static_cast<float>(nN);
        const float margin = policy == GapPolicy::confMargin15 ? 0.15F : 0.35F;
        bool decidedByScore = false;
        if (std::fabs(sA - sN) >= margin) {
            const bool accHigher = sA > sN;
            const bool moreUnits = accHigher ? nA > nN : nN > nA;
            const float mean = accHigher ? mA : mN;
            decidedByScore = !(moreUnits && mean < 0.5F);
            if (decidedByScore)
                return accHigher ? keepAcc(PickRule::confWeightedScore) : keepNew(PickRule::confWeightedScore);
        }
        if (mA >= 0.8F && mN < 0.5F) return keepAcc(PickRule::confQualityGuard);
        if (mN >= 0.8F && mA < 0.5F) return keepNew(PickRule::confQualityGuard);
    }
    if (nA != nN) return nA > nN ? keepAcc(PickRule::unitCount) : keepNew(PickRule::unitCount);
    if (auto pick = stumpOrZeroContentPick(gapAcc, gapNew, nA, vocab))
        return ExplainedPick{std::move(pick->keep), std::move(pick->drop), PickRule::stumpOrZeroContent};
    if (auto pick = phoneticTiebreakPick(gapAcc, gapNew, vocab))
        return ExplainedPick{std::move(pick->keep), std::move(pick->drop), PickRule::phonetic};

    const float cA = meanConfidence(gapAcc, blankId), cN = meanConfidence(gapNew, blankId);
    ExplainedPick decided = [&] {
        const bool fragA = leadsWithSubwordFragment(gapAcc, vocabulary),
                   fragN = leadsWithSubwordFragment(gapNew, vocabulary);
        if (fragA != fragN) return fragA ? keepNew(PickRule::orphanLead) : keepAcc(PickRule::orphanLead);
        if (unitsA.hasQuantity && unitsN.hasQuantity) {
            const bool takeNew = cA < cN || (cA == cN && policy == GapPolicy::preferNew);
            return takeNew ? keepNew(PickRule::quantityMeanConf) : keepAcc(PickRule::quantityMeanConf);
        }
        if (policy == GapPolicy::meanConfFirst && cA != cN)
            return cA > cN ? keepAcc(PickRule::meanConf) : keepNew(PickRule::meanConf);
        if (policy == GapPolicy::longerSpan) {
            const auto spanA = inclusiveFrameSpan(gapAcc, blankId), spanN = inclusiveFrameSpan(gapNew, blankId);
            if (spanA != spanN)
                return spanA > spanN ? keepAcc(PickRule::nonSpuriousCount) : keepNew(PickRule::nonSpuriousCount);
        }
        const auto wA = nonSpuriousWordCount(gapAcc, vocab), wN = nonSpuriousWordCount(gapNew, vocab);
        if (wA != wN) return wA > wN ? keepAcc(PickRule::nonSpuriousCount) : keepNew(PickRule::nonSpuriousCount);
        if (policy == GapPolicy::preferNew) return cA <= cN ? keepNew(PickRule::meanConf) : keepAcc(PickRule::meanConf);
        if (StreamingAsrConstants::committedFrontierEnabled() && nA > 0) {
            const float contentConfA = sA / static_cast<float>(nA), contentConfB = sN / static_cast<float>(nA);
            if (contentConfA < StreamingAsrConstants::committedFrontierSlurAccFloor() &&
                contentConfB >= StreamingAsrConstants::committedFrontierSlurNewCeiling()) {
                Log::asr().debug([&] {
                    return fmt::format(
                        "⚡ [TimestampMerger.slurOverrule] newcomer overruled slurred acc (contentConfA={}, "
                        "contentConfB={})",
                        contentConfA, contentConfB);
                });
                return keepNew(PickRule::meanConf);
            }
            if (contentConfA < contentConfB) {
                Log::asr().debug([&] {
                    return fmt::format(
                        "🛡️ [TimestampMerger.committedFrontier] preserved acc over newcomer (contentConfA={}, "
                        "contentConfB={})",
                        contentConfA, contentConfB);
                });
                return keepAcc(PickRule::committedFrontier);
            }
            return keepAcc(PickRule::meanConf);
        }
        return cA < cN ? keepNew(PickRule::meanConf) : keepAcc(PickRule::meanConf);
    }();
    if (contentlessSwap(decided.keep, decided.drop, vocab)) decided.rule = PickRule::contentlessSwap;
    return decided;
}

std::optional<TimestampMerger::Pick> TimestampMerger::stumpOrZeroContentPick(const TokenList& a, const TokenList& b,
                                                                             std::int64_t contentCountEqual,
                                                                             const MergeVocabulary& vocabulary) {
    const std::string la = lowerLettersAndNumbers(a, vocabulary), lb = lowerLettersAndNumbers(b, vocabulary);
    const auto lenA = text::characterCount(la), lenB = text::characterCount(lb);
    if (!la.empty() && !lb.empty() && la != lb) {
        if ((text::hasPrefix(lb, la) || lb.find(la) != std::string::npos) && lenA < lenB) return Pick{b, a};
        if ((text::hasPrefix(la, lb) || la.find(lb) != std::string::npos) && lenB < lenA) return Pick{a, b};
    }
    if (contentCountEqual == 0 && lenA != lenB) return lenA > lenB ? Pick{a, b} : Pick{b, a};
    return std::nullopt;
}

std::optional<TimestampMerger::Pick> TimestampMerger::phoneticTiebreakPick(const TokenList& a, const TokenList& b,
                                                                           const MergeVocabulary& vocabulary) {
    const std::string ra = renderText(a, vocabulary), rb = renderText(b, vocabulary);
    const std::string_view ta = text::trimmed(ra), tb = text::trimmed(rb);
    if (text::characterCount(ta) <= 3 || text::characterCount(tb) <= 3) return std::nullopt;
    if (SeamAligners::phoneticDistance(ta, tb) > 0.25) return std::nullopt;
    const float ca = meanConfidence(a, blankId), cb = meanConfidence(b, blankId);
    if (std::fabs(ca - cb) >= 0.05F) return ca < cb ? Pick{b, a} : Pick{a, b};
    return std::nullopt;
}

TimestampMerger::SeamPick TimestampMerger::pickSeamDisagreement(const TokenList& gapAcc, const TokenList& gapNew,
                                                                const MergeVocabulary* vocabulary) {
    auto pick = pickByContentWordCountExplained(gapAcc, gapNew, vocabulary);
    std::string kind = sameIds(pick.keep, gapAcc) ? "denser_acc" : "denser_new";
    if (vocabulary && contentWordSpans(gapAcc, *vocabulary).size() == contentWordSpans(gapNew, *vocabulary).size()) {
        if (auto stitched = tryAnchoredPrefixSuffix(gapAcc, gapNew, *vocabulary);
            stitched &&
            contentWordSpans(*stitched, *vocabulary).size() > contentWordSpans(pick.keep, *vocabulary).size())
            return SeamPick{std::move(*stitched), {}, "stitch"};
    }
    return SeamPick{std::move(pick.keep), std::move(pick.drop), std::move(kind)};
}

std::optional<TokenList> TimestampMerger::tryAnchoredPrefixSuffix(const TokenList& gapAcc, const TokenList& gapNew,
                                                                  const MergeVocabulary& vocabulary) {
    const auto wa = contentWordSpans(gapAcc, vocabulary), wn = contentWordSpans(gapNew, vocabulary);
    if (wa.size() < 2 || wn.size() < 2) return std::nullopt;
    for (std::size_t k = std::min(wa.size(), wn.size()); k >= 2; --k) {
        bool equal = true;
        for (std::size_t i = 0; i < k && equal; ++i) equal = wa[wa.size() - k + i].word == wn[i].word;
        if (!equal) continue;
        if (wa.size() == k || wn.size() == k) return std::nullopt;
        const auto e = static_cast<std::size_t>(wn[k - 1].tokenEnd);
        if (e + 1 >= gapNew.size()) return std::nullopt;
        TokenList out = gapAcc;
        out.insert(out.end(), gapNew.begin() + static_cast<std::ptrdiff_t>(e + 1), gapNew.end());
        return out;
    }
    return std::nullopt;
}

TimestampMerger::Pick TimestampMerger::wingPick(const TokenList& preferred, const TokenList& other,
                                                const MergeVocabulary* vocabulary) {
    if (preferred.empty()) return Pick{other, preferred};
    if (other.empty()) return Pick{preferred, other};
    const float mP = meanConfidence(preferred, blankId), mO = meanConfidence(other, blankId);
    if (!vocabulary) {
        if (preferred.size() != other.size())
            return preferred.size() > other.size() ? Pick{preferred, other} : Pick{other, preferred};
        return mP < mO ? Pick{other, preferred} : Pick{preferred, other};
    }
    const auto& vocab = *vocabulary;
    const auto decide = [&]() -> std::pair<Pick, bool> {  // (pick, passes the contentless swap)
        const auto cP = static_cast<std::int64_t>(contentWordSpans(preferred, vocab).size());
        const auto cO = static_cast<std::int64_t>(contentWordSpans(other, vocab).size());
        if (normalizedEquivalent(preferred, other, vocabulary)) return {Pick{preferred, other}, true};
        if ((cP == 0) != (cO == 0)) return {cP > 0 ? Pick{preferred, other} : Pick{other, preferred}, true};
        if (cP > 0 && cO > 0) {
            const float sP = confidenceWeightedContentScore(preferred, vocab),
                        sO = confidenceWeightedContentScore(other, vocab);
            if (std::fabs(sP - sO) >= 0.35F) return {sP > sO ? Pick{preferred, other} : Pick{other, preferred}, true};
            const float qP = sP / static_cast<float>(cP), qO = sO / static_cast<float>(cO);
            if (qP >= 0.8F && qO < 0.5F) return {Pick{preferred, other}, true};
            if (qO >= 0.8F && qP < 0.5F) return {Pick{other, preferred}, true};
        }
        if (cP < cO) return {Pick{other, preferred}, true};
        if (cO < cP) return {Pick{preferred, other}, true};
        if (auto pick = stumpOrZeroContentPick(preferred, other, cP, vocab)) return {std::move(*pick), false};
        if (auto pick = phoneticTiebreakPick(preferred, other, vocab)) return {std::move(*pick), false};
        const bool fragP = leadsWithSubwordFragment(preferred, vocabulary),
                   fragO = leadsWithSubwordFragment(other, vocabulary);
        if (fragP != fragO) return {fragP ? Pick{other, preferred} : Pick{preferred, other}, true};
        return {mP < mO ? Pick{other, preferred} : Pick{preferred, other}, true};
    };
    auto [pick, swappable] = decide();
    if (swappable) contentlessSwap(pick.keep, pick.drop, vocab);
    return pick;
}

std::optional<TokenList> TimestampMerger::tryDualContentKeepBoth(const TokenList& gapAcc, const TokenList& gapNew,
                                                                 const MergeVocabulary& vocabulary, double minIoU,
                                                                 std::int64_t blank) {
    if (gapAcc.empty() || gapNew.empty()) return std::nullopt;
    if (minIoU > frameSpanIoU(gapAcc, gapNew, blank) + 1e-12) return std::nullopt;
    if (inclusiveFrameSpan(gapAcc, blank) < 10 || inclusiveFrameSpan(gapNew, blank) < 10) return std::nullopt;
    const auto wa = contentWordSpans(gapAcc, vocabulary), wn = contentWordSpans(gapNew, vocabulary);
    if (wa.size() < 2 || wn.size() < 2) return std::nullopt;
    if (sharesNumericQuantity(gapAcc, gapNew, vocabulary)) return std::nullopt;
    std::unordered_set<std::string> sa, sn;
    for (const auto& w : wa) sa.insert(w.word);
    for (const auto& w : wn) sn.insert(w.word);
    const auto saysMore = [](const std::unordered_set<std::string>& mine,
                             const std::unordered_set<std::string>& theirs) {
        for (const auto& w : mine)
            if (!theirs.count(w) && !isContentShard(w, theirs)) return true;
        return false;
    };
    if (!saysMore(sa, sn) || !saysMore(sn, sa)) return std::nullopt;
    const auto fa = firstNonBlankFrame(gapAcc), fn = firstNonBlankFrame(gapNew);
    const bool accFirst = !(fa && fn && *fn < *fa);
    const TokenList& first = accFirst ? gapAcc : gapNew;
    const TokenList& second = accFirst ? gapNew : gapAcc;
    if (leadsWithSubwordFragment(second, &vocabulary)) return std::nullopt;
    if (sharesLoadBearingWordRun(gapAcc, gapNew, vocabulary)) return std::nullopt;
    TokenList out = first;
    out.insert(out.end(), second.begin(), second.end());
    return out;
}

}  // namespace quillmere
