#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

namespace sonwright::StringUtils {

// Edit distance with insertions, deletions and substitutions of cost 1 (no transpositions).
// Quadratic in time and memory: meant for single words and short terms.
template <class T>
std::int64_t levenshteinDistance(const std::vector<T>& a, const std::vector<T>& b) {
    const std::size_t m = a.size(), n = b.size();
    if (m == 0) return static_cast<std::int64_t>(n);
    if (n == 0) return static_cast<std::int64_t>(m);
    std::vector<std::int64_t> d((m + 1) * (n + 1));
    auto at = [&](std::size_t i, std::size_t j) -> std::int64_t& { return d[i * (n + 1) + j]; };
    for (std::size_t i = 0; i <= m; ++i) at(i, 0) = static_cast<std::int64_t>(i);
    for (std::size_t j = 0; j <= n; ++j) at(0, j) = static_cast<std::int64_t>(j);
    for (std::size_t i = 1; i <= m; ++i) {
        for (std::size_t j = 1; j <= n; ++j) {
            const std::int64_t substitution = at(i - 1, j - 1) + (a[i - 1] == b[j - 1] ? 0 : 1);
            at(i, j) = std::min({substitution, at(i, j - 1) + 1, at(i - 1, j) + 1});
        }
    }
    return at(m, n);
}

// Over user-perceived characters (grapheme clusters) of two UTF-8 strings.
std::int64_t levenshteinDistance(std::string_view a, std::string_view b);

}  // namespace sonwright::StringUtils
