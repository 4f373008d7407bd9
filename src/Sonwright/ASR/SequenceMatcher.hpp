#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace sonwright {

// A run of `length` matched elements starting at these positions of the two sequences.
struct SequenceMatch {
    std::int64_t leftStartIndex = 0;
    std::int64_t rightStartIndex = 0;
    std::int64_t length = 0;

    bool operator==(const SequenceMatch&) const = default;
};

// Alignments of two sequences under a caller's match predicate.
namespace SequenceMatcher {

// The longest common subsequence as single-element matches in increasing order. Ties in the
// backtrack step along the right sequence. Either sequence empty: no matches.
template <class L, class R, class Matcher>
std::vector<SequenceMatch> findLongestCommonSubsequence(const std::vector<L>& left, const std::vector<R>& right,
                                                        Matcher&& matcher) {
    const std::size_t n = left.size(), m = right.size();
    if (n == 0 || m == 0) return {};
    std::vector<std::int64_t> table((n + 1) * (m + 1), 0);
    auto at = [&](std::size_t i, std::size_t j) -> std::int64_t& { return table[i * (m + 1) + j]; };
    for (std::size_t i = 1; i <= n; ++i) {
        for (std::size_t j = 1; j <= m; ++j) {
            at(i, j) = matcher(left[i - 1], right[j - 1]) ? at(i - 1, j - 1) + 1 : std::max(at(i - 1, j), at(i, j - 1));
        }
    }
    std::vector<SequenceMatch> matches;
    std::size_t i = n, j = m;
    while (i > 0 && j > 0) {
        if (matcher(left[i - 1], right[j - 1])) {
            matches.push_back({static_cast<std::int64_t>(i - 1), static_cast<std::int64_t>(j - 1), 1});
            --i;
            --j;
        } else if (at(i - 1, j) > at(i, j - 1)) {
            --i;
        } else {
            --j;
        }
    }
    std::reverse(matches.begin(), matches.end());
    return matches;
}

// The longest L (at most maxOverlap, at least 2) for which the last L elements of `previous`
// match the first L of `current`.
template <class T, class Matcher>
std::optional<SequenceMatch> findSuffixPrefixMatch(const std::vector<T>& previous, const std::vector<T>& current,
                                                   std::int64_t maxOverlap, Matcher&& matcher) {
    const auto p = static_cast<std::int64_t>(previous.size());
    const auto c = static_cast<std::int64_t>(current.size());
    if (std::min(p, maxOverlap) <= 1 || std::min(c, maxOverlap) <= 1) return std::nullopt;
    for (std::int64_t length = std::min({p, c, maxOverlap}); length >= 2; --length) {
        bool all = true;
        for (std::int64_t k = 0; k < length && all; ++k) {
            all = matcher(previous[static_cast<std::size_t>(p - length + k)], current[static_cast<std::size_t>(k)]);
        }
        if (all) return SequenceMatch{p - length, 0, length};
    }
    return std::nullopt;
}

// A run of length L ≥ 2 starting within the last `maxSearchLength` elements of `previous` that
// matches `current` from a position below `boundarySearchFrames`. Longer runs first, then the
// earlier start in `previous`, then the earlier start in `current`.
template <class T, class Matcher>
std::optional<SequenceMatch> findBoundedSubstringMatch(const std::vector<T>& previous, const std::vector<T>& current,
                                                       std::int64_t maxSearchLength, std::int64_t boundarySearchFrames,
                                                       Matcher&& matcher) {
    const auto p = static_cast<std::int64_t>(previous.size());
    const auto c = static_cast<std::int64_t>(current.size());
    if (p < 2 || c < 2) return std::nullopt;
    const std::int64_t s = std::max<std::int64_t>(p - maxSearchLength, 0);
    for (std::int64_t length = std::min(c, maxSearchLength); length >= 2; --length) {
        for (std::int64_t j = s; j <= p - length; ++j) {
            for (std::int64_t k = 0; k < std::min(c - length + 1, boundarySearchFrames); ++k) {
                bool all = true;
                for (std::int64_t i = 0; i < length && all; ++i) {
                    all = matcher(previous[static_cast<std::size_t>(j + i)], current[static_cast<std::size_t>(k + i)]);
                }
                if (all) return SequenceMatch{j, k, length};
            }
        }
    }
    return std::nullopt;
}

}  // namespace SequenceMatcher

}  // namespace sonwright
