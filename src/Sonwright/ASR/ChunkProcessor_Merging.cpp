#include "Sonwright/ASR/ChunkProcessor.hpp"

#include "Core/Text.hpp"
#include "Sonwright/ASR/ASRConstants.hpp"
#include "Sonwright/ASR/SequenceMatcher.hpp"
#include "Sonwright/ASR/TokenLanguageFilter.hpp"

#include <algorithm>
#include <cmath>

namespace sonwright {

namespace text = quillmere::text;
using SafeIds = std::optional<std::set<std::int64_t>>;
using CaseVariants = std::optional<std::map<std::int64_t, std::int64_t>>;

struct ChunkProcessor::IndexedToken {
    std::size_t index;  // position in the full chunk list
    TokenTuple token;
    double start;
    double end;
};

namespace {

constexpr double frameSeconds = ASRConstants::secondsPerEncoderFrame;

double startTime(const TokenTuple& t) { return static_cast<double>(t.timestamp) * frameSeconds; }
double endTime(const TokenTuple& t) { return startTime(t) + frameSeconds; }

bool isSafe(const SafeIds& safe, std::int64_t id) { return safe && safe->count(id); }
bool hasSafeIds(const SafeIds& safe) { return safe && !safe->empty(); }

void appendRange(TokenList& out, const TokenList& from, std::size_t begin, std::size_t end) {
    if (begin < end)
        out.insert(out.end(), from.begin() + static_cast<std::ptrdiff_t>(begin),
                   from.begin() + static_cast<std::ptrdiff_t>(end));
}

}  // namespace

bool ChunkProcessor::isPunctuationOrSymbols(std::string_view piece) {
    if (piece.empty()) return false;
    for (char32_t c : text::scalars(piece)) {
        if (!text::isPunctuation(c) && !text::isSymbol(c)) return false;
    }
    return true;
}

bool ChunkProcessor::isSpliceSafePiece(const std::string& piece) {
    return isWordBoundary(piece) || isPunctuationOrSymbols(piece);
}

SafeIds ChunkProcessor::spliceSafeTokenIds(const Vocabulary& vocabulary) {
    if (vocabulary.empty()) return std::nullopt;
    std::set<std::int64_t> ids;
    for (const auto& [id, piece] : vocabulary) {
        if (!piece.empty() && isSpliceSafePiece(piece)) ids.insert(id);
    }
    return ids;
}

CaseVariants ChunkProcessor::caseVariantCanonicalIds(const Vocabulary& vocabulary) {
    if (vocabulary.empty()) return std::nullopt;
    std::map<std::string, std::vector<std::int64_t>> groups;
    for (const auto& [id, piece] : vocabulary) groups[text::lowercased(piece)].push_back(id);
    std::map<std::int64_t, std::int64_t> canonical;
    for (const auto& [lower, ids] : groups) {
        if (ids.size() < 2) continue;
        // Ids come in ascending order: the first already lower-case piece wins, else the smallest id.
        std::int64_t chosen = ids.front();
        for (auto id : ids) {
            if (vocabulary.at(id) == lower) {
                chosen = id;
                break;
            }
        }
        for (auto id : ids) canonical[id] = chosen;
    }
    if (canonical.empty()) return std::nullopt;
    return canonical;
}

TokenList ChunkProcessor::enforceMonotonicTimestamps(TokenList tokens) {
    for (std::size_t i = 1; i < tokens.size(); ++i) {
        tokens[i].timestamp = std::max(tokens[i].timestamp, tokens[i - 1].timestamp);
    }
    return tokens;
}

TokenList ChunkProcessor::mergeChunks(const TokenList& left, const TokenList& right, const SafeIds& spliceSafeTokenIds,
                                      const CaseVariants& caseVariantIds) const {
    if (left.empty()) return right;
    if (right.empty()) return left;
    const double leftEnd = endTime(left.back());
    const double rightStart = startTime(right.front());
    if (leftEnd <= rightStart) {
        TokenList out = left;
        out.insert(out.end(), right.begin(), right.end());
        return out;
    }

    std::vector<IndexedToken> overlapLeft, overlapRight;
    for (std::size_t i = 0; i < left.size(); ++i) {
        if (endTime(left[i]) > rightStart - overlapSeconds_)
            overlapLeft.push_back({i, left[i], startTime(left[i]), endTime(left[i])});
    }
    for (std::size_t i = 0; i < right.size(); ++i) {
        if (startTime(right[i]) < leftEnd + overlapSeconds_)
            overlapRight.push_back({i, right[i], startTime(right[i]), endTime(right[i])});
    }
    if (overlapLeft.size() < 2 || overlapRight.size() < 2) {
        return mergeByMidpoint(left, right, leftEnd, rightStart, frameSeconds, spliceSafeTokenIds);
    }

    const bool useVariants = caseVariantIds && !caseVariantIds->empty();
    const double tolerance = overlapSeconds_ * 0.5;
    auto sameToken = [&](std::int64_t a, std::int64_t b) {
        if (a == b) return true;
        if (!useVariants) return false;
        auto ia = caseVariantIds->find(a), ib = caseVariantIds->find(b);
        return ia != caseVariantIds->end() && ib != caseVariantIds->end() && ia->second == ib->second;
    };
    auto matches = [&](const IndexedToken& a, const IndexedToken& b) {
        return sameToken(a.token.token, b.token.token) && std::fabs(a.start - b.start) < tolerance;
    };

    std::size_t bestA = 0, bestB = 0, bestLength = 0;
    for (std::size_t a = 0; a < overlapLeft.size(); ++a) {
        for (std::size_t b = 0; b < overlapRight.size(); ++b) {
            std::size_t length = 0;
            while (a + length < overlapLeft.size() && b + length < overlapRight.size() &&
                   matches(overlapLeft[a + length], overlapRight[b + length])) {
                ++length;
            }
            if (length > bestLength) {
                bestLength = length;
                bestA = a;
                bestB = b;
            }
        }
    }
    const std::size_t minimumRun = std::max<std::size_t>(overlapLeft.size(), 3) / 2;
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    if (bestLength > 0 && bestLength >= minimumRun) {
        for (std::size_t k = 0; k < bestLength; ++k) pairs.emplace_back(bestA + k, bestB + k);
    } else {
        for (const auto& m : SequenceMatcher::findLongestCommonSubsequence(overlapLeft, overlapRight, matches)) {
            pairs.emplace_back(static_cast<std::size_t>(m.leftStartIndex), static_cast<std::size_t>(m.rightStartIndex));
        }
    }
    if (pairs.empty()) return mergeByMidpoint(left, right, leftEnd, rightStart, frameSeconds, spliceSafeTokenIds);
    return mergeUsingMatches(pairs, overlapLeft, overlapRight, left, right, spliceSafeTokenIds);
}

TokenList ChunkProcessor::mergeUsingMatches(const std::vector<std::pair<std::size_t, std::size_t>>& matches,
                                            const std::vector<IndexedToken>& overlapLeft,
                                            const std::vector<IndexedToken>& overlapRight, const TokenList& left,
                                            const TokenList& right, const SafeIds& spliceSafeTokenIds) const {
    std::vector<std::size_t> l, r;
    for (const auto& [a, b] : matches) {
        l.push_back(overlapLeft[a].index);
        r.push_back(overlapRight[b].index);
    }
    TokenList out;
    appendRange(out, left, 0, l.front());
    for (std::size_t i = 0; i < l.size(); ++i) {
        out.push_back(left[l[i]]);  // a matched token always comes from the left chunk
        if (i + 1 < l.size()) {
            const std::size_t leftGap = l[i + 1] - l[i] - 1;
            const std::size_t rightGap = r[i + 1] > r[i] ? r[i + 1] - r[i] - 1 : 0;
            if (rightGap > leftGap) {
                appendRange(out, right, r[i] + 1, r[i + 1]);
            } else {
                appendRange(out, left, l[i] + 1, l[i + 1]);
            }
        }
    }

    const std::size_t lastLeft = l.back(), lastRight = r.back();
    const std::size_t a = lastRight + 1;
    if (a >= right.size()) return out;
    if (!hasSafeIds(spliceSafeTokenIds) || isSafe(spliceSafeTokenIds, right[a].token)) {
        appendRange(out, right, a, right.size());
        return out;
    }
    // The seam lies inside a word: take the whole word from the right chunk when its start is
    // known there, otherwise finish the word from the left chunk.
    auto w = wordInitialIndex(right, lastRight, spliceSafeTokenIds);
    if (w && popSeamWord(out, spliceSafeTokenIds)) {
        appendRange(out, right, *w, right.size());
        return out;
    }
    std::size_t k = lastLeft + 1;
    while (k < left.size() && !isSafe(spliceSafeTokenIds, left[k].token)) out.push_back(left[k++]);
    std::size_t from = a;
    while (from < right.size() && !isSafe(spliceSafeTokenIds, right[from].token)) ++from;
    appendRange(out, right, from < right.size() ? from : a, right.size());
    return out;
}

TokenList ChunkProcessor::mergeByMidpoint(const TokenList& left, const TokenList& right, double leftEndTime,
                                          double rightStartTime, double frameDuration,
                                          const SafeIds& spliceSafeTokenIds) const {
    const double mid = (leftEndTime + rightStartTime) * 0.5;
    auto cut = [&](const TokenList& list) {
        std::size_t i = 0;
        while (i < list.size() && !(mid <= frameDuration * static_cast<double>(list[i].timestamp))) ++i;
        return i;
    };
    std::size_t leftCut = cut(left), rightCut = cut(right);
    if (hasSafeIds(spliceSafeTokenIds)) {
        if (leftCut > 0 && leftCut < left.size()) {
            while (leftCut < left.size() && !isSafe(spliceSafeTokenIds, left[leftCut].token)) ++leftCut;
        }
        if (rightCut < right.size()) {
            std::size_t moved = rightCut;
            while (moved < right.size() && !isSafe(spliceSafeTokenIds, right[moved].token)) ++moved;
            if (moved < right.size()) rightCut = moved;
        }
    }
    TokenList out;
    appendRange(out, left, 0, leftCut);
    appendRange(out, right, rightCut, right.size());
    return out;
}

std::optional<std::size_t> ChunkProcessor::wordInitialIndex(const TokenList& tokens, std::size_t endingAt,
                                                            const SafeIds& safeIds) {
    if (!hasSafeIds(safeIds) || tokens.empty()) return std::nullopt;
    for (std::size_t k = std::min(endingAt, tokens.size() - 1) + 1; k-- > 0;) {
        if (isSafe(safeIds, tokens[k].token)) return k;
    }
    return std::nullopt;
}

bool ChunkProcessor::popSeamWord(TokenList& output, const SafeIds& safeIds) {
    if (!hasSafeIds(safeIds)) return false;
    for (std::size_t k = output.size(); k-- > 0;) {
        if (isSafe(safeIds, output[k].token)) {
            output.erase(output.begin() + static_cast<std::ptrdiff_t>(k), output.end());
            return true;
        }
    }
    return false;
}

}  // namespace sonwright
