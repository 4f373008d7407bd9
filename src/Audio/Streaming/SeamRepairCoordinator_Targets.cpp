#include "Audio/Streaming/SeamRepairCoordinator.hpp"
#include "Audio/Streaming/SeamRepairDebugLines.hpp"
#include "Audio/Streaming/SeamRepairWords.hpp"
#include "Audio/StreamingAsrConstants.hpp"
#include "Utilities/DevLogger.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace quillmere {

using namespace seamrepair;
using mergetext::isWordInitial;
using mergetext::piece;

namespace {

std::string formatG6(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.6g", value);
    return buffer;
}

bool isWhole(double value) { return std::isfinite(value) && std::floor(value) == value; }

// The number characters of a value as the dispute compares figures: "%.0f" for whole values of at
// least 1, "%.6g" otherwise.
std::string digitsOf(double value) {
    char buffer[400];
    std::snprintf(buffer, sizeof buffer, isWhole(value) && value >= 1 ? "%.0f" : "%.6g", value);
    std::string digits;
    for (char32_t c : text::scalars(buffer))
        if (text::isNumber(c)) digits += text::fromScalar(c);
    return digits;
}

bool looksNumeric(const std::vector<std::string>& pieces) {
    for (const auto& p : pieces)
        if (mergetext::hasNumber(p) || TimestampMerger::isNumeralWord(text::lowercased(text::trimmed(p)))) return true;
    return false;
}

}  // namespace

std::vector<SeamRepairCoordinator::Target>
SeamRepairCoordinator::findTargets(const TokenList& merged, const std::vector<AmbiguityGap>& newGaps,
                                   FrameRange seamFrames, const MergeVocabulary& vocabulary, std::int64_t blankId,
                                   std::int64_t minGapFrames, std::int64_t candidatePadFrames, bool valueDisputes,
                                   const Loudness& rmsDb) {
    std::vector<Target> energyGaps, stumps, disputes;

    // Pass 1: loud stretches between two kept tokens near the seam.
    const TokenList candidates =
        nonBlankWithin(merged, {seamFrames.lower - candidatePadFrames, seamFrames.upper + candidatePadFrames}, blankId);
    std::vector<std::int64_t> sortedFrames;
    for (const auto& t : candidates) sortedFrames.push_back(t.frameIndex);
    std::sort(sortedFrames.begin(), sortedFrames.end());
    for (std::size_t k = 0; k + 1 < candidates.size(); ++k) {
        const auto& a = candidates[k];
        const auto& b = candidates[k + 1];
        const std::int64_t distance = b.frameIndex - a.frameIndex;
        if (distance < minGapFrames) continue;
        // A gap never ends inside a word: the later token starts one or is a mark.
        if (const auto* p = piece(vocabulary, b.tokenId);
            p && !isWordInitial(*p) && !TimestampMerger::isPunctuationPiece(*p))
            continue;
        if (distance < 2) continue;
        const FrameRange interior{a.frameIndex + 1, b.frameIndex - 1};
        const auto covering = std::lower_bound(sortedFrames.begin(), sortedFrames.end(), interior.lower);
        if (covering != sortedFrames.end() && *covering <= interior.upper) {
            if (Log::wantsDebugDetail()) SeamRepairDebugLines::energyGapRejected(interior.lower, interior.upper);
            continue;
        }
        if (interior.lower > seamFrames.upper || interior.upper < seamFrames.lower) continue;
        const auto loudness = rmsDb ? rmsDb(interior) : std::nullopt;
        if (!loudness || !(*loudness > StreamingAsrConstants::seamRepairMinRmsDb())) continue;
        energyGaps.push_back({interior, Target::EnergyGap{}});
    }

    // Pass 2: each gap of this merge is a cut-off word or a disputed figure, or neither.
    for (const auto& gap : newGaps) {
        if (gap.frameEnd < gap.frameStart) continue;  // not a closed range
        const TokenList kept = nonBlankWithin(merged, {gap.frameStart, gap.frameEnd}, blankId);
        const std::vector<std::string> keptPieces = piecesOf(kept, vocabulary);
        const bool inSeam = gap.frameStart <= seamFrames.upper && gap.frameEnd >= seamFrames.lower;
        if (inSeam && !keptPieces.empty() && keptPieces.size() == kept.size()) {
            const std::string keptAlnum = alnum(joined(keptPieces));
            if (!keptAlnum.empty() && wordStartCount(keptPieces) < 2) {
                const std::string altAlnum = alnum(joined(piecesOf(gap.altTokens, vocabulary)));
                const std::string& first = keptPieces.front();
                const bool orphanHead = !isWordInitial(first) && !TimestampMerger::isPunctuationPiece(first) &&
                                        mergetext::hasLetterOrNumber(first);
                const auto keptLength = text::characterCount(keptAlnum);
                const bool cutShort = keptLength <= 2 && keptLength < text::characterCount(altAlnum) &&
                                      text::hasPrefix(altAlnum, keptAlnum);
                if (orphanHead || cutShort) {
                    stumps.push_back({{gap.frameStart, gap.frameEnd}, Target::Stump{keptAlnum, kept}});
                    continue;
                }
            }
        }
        if (valueDisputes)
            if (auto dispute = valueDisputeTarget(gap, kept, keptPieces, merged, vocabulary, blankId))
                disputes.push_back(std::move(*dispute));
    }

    std::vector<Target> targets = std::move(energyGaps);
    targets.insert(targets.end(), stumps.begin(), stumps.end());
    targets.insert(targets.end(), disputes.begin(), disputes.end());
    return targets;
}

std::optional<SeamRepairCoordinator::Target>
SeamRepairCoordinator::valueDisputeTarget(const AmbiguityGap& gap, const TokenList& keptTokens,
                                          const std::vector<std::string>& keptPieces, const TokenList& merged,
                                          const MergeVocabulary& vocabulary, std::int64_t blankId) {
    const TokenList altTokens = withoutBlanks(gap.altTokens, blankId);
    const std::vector<std::string> altPieces = piecesOf(altTokens, vocabulary);
    const auto refuse = [&](auto reason) -> std::optional<Target> {
        if (Log::wantsDebugDetail() && (looksNumeric(keptPieces) || looksNumeric(altPieces)))
            SeamRepairDebugLines::disputeRefused(gap.frameStart, reason());
        return std::nullopt;
    };

    if (keptPieces.size() != keptTokens.size() || altPieces.size() != altTokens.size() || keptPieces.empty() ||
        altPieces.empty() || !isWordInitial(keptPieces.front()) || !isWordInitial(altPieces.front()))
        return refuse([&] {
            return "not whole words kept=" + SeamRepairDebugLines::textList(keptPieces) +
                   " alt=" + SeamRepairDebugLines::textList(altPieces);
        });

    // The figure must end with the gap: the next token starts a word or is a mark.
    for (const auto& t : merged) {
        if (t.tokenId == blankId || t.frameIndex <= gap.frameEnd) continue;
        if (const auto* p = piece(vocabulary, t.tokenId);
            p && !isWordInitial(*p) && !TimestampMerger::isPunctuationPiece(*p))
            return refuse([&] { return "anchor inside the figure after " + *p; });
        break;
    }

    const auto keptValues = TimestampMerger::numericValues(TimestampMerger::normalizedText(keptTokens, vocabulary));
    const auto altValues = TimestampMerger::numericValues(TimestampMerger::normalizedText(altTokens, vocabulary));
    const auto values = [&] {
        return "kept=" + SeamRepairDebugLines::numberList(keptValues) +
               " alt=" + SeamRepairDebugLines::numberList(altValues);
    };
    if (keptValues.size() != 1 || altValues.size() != 1)
        return refuse([&] { return "not one figure per side " + values(); });
    const double k = keptValues.front(), a = altValues.front();
    if (std::fabs(k - a) <= 1e-6 * std::max({1.0, std::fabs(k), std::fabs(a)}))
        return refuse([&] { return "same value " + values(); });
    if (isWhole(k) && isWhole(a)) {
        // 2 against 25 is one reading cut short, not a dispute.
        const std::string dk = digitsOf(k), da = digitsOf(a);
        if (dk != da && (text::hasPrefix(dk, da) || text::hasPrefix(da, dk)))
            return refuse([&] { return "prefix pair " + values(); });
    }
    return Target{{gap.frameStart, gap.frameEnd},
                  Target::ValueDispute{keptTokens, altTokens, formatG6(k), formatG6(a)}};
}

std::vector<SeamRepairCoordinator::AlnumWordSpan>
SeamRepairCoordinator::alnumWordSpans(const TokenList& tokens, const MergeVocabulary& vocabulary,
                                      std::int64_t blankId) {
    std::vector<AlnumWordSpan> out;
    for (auto& w : spanWords(tokens, vocabulary, blankId))
        if (w.frames && !w.alnum.empty()) out.push_back({std::move(w.alnum), *w.frames});
    return out;
}

std::int64_t SeamRepairCoordinator::probeRightEdge(const TokenList& tokens, std::int64_t blankId) {
    std::int64_t edge = std::numeric_limits<std::int64_t>::min();
    for (const auto& t : tokens)
        if (t.tokenId != blankId) edge = std::max(edge, t.frameIndex);
    return edge;
}

TokenList SeamRepairCoordinator::restamped(std::span<const StreamingToken> tokens, std::int64_t anchorFrame) {
    TokenList out;
    out.reserve(tokens.size());
    for (const auto& t : tokens) out.push_back({t.tokenId, anchorFrame, t.confidence, std::nullopt});
    return out;
}

}  // namespace quillmere
