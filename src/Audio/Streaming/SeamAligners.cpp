#include "Audio/Streaming/SeamAligners.hpp"

#include "Audio/Streaming/TimestampMerger.hpp"
#include "Core/Text.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace quillmere {

std::string SeamAligners::phoneticKey(std::string_view word) {
    std::u32string letters;
    for (char32_t c : text::scalars(text::lowercased(word)))
        if (text::isLetter(c)) letters.push_back(c);
    std::u32string key;
    for (std::size_t i = 0; i < letters.size();) {
        const char32_t c = letters[i];
        const bool hasNext = i + 1 < letters.size();
        const char32_t n = hasNext ? letters[i + 1] : 0;
        if (hasNext) {
            const char32_t* group = nullptr;
            bool matched = true;
            if (c == U'p' && n == U'h')
                group = U"F";
            else if (c == U't' && n == U'h')
                group = U"0";
            else if ((c == U's' || c == U'c') && n == U'h')
                group = U"X";
            else if (c == U'c' && n == U'k')
                group = U"K";
            else if (c == U'g' && n == U'h')
                group = U"";
            else
                matched = false;
            if (matched) {
                key += group;
                i += 2;
                continue;
            }
        }
        switch (c) {
        case U'a':
        case U'e':
        case U'i':
        case U'o':
        case U'u':
            if (i == 0) key += U'A';
            break;
        case U'c':
            key += (hasNext && (n == U'e' || n == U'i' || n == U'y')) ? U'S' : U'K';
            break;
        case U'q':
        case U'k':
            key += U'K';
            break;
        case U's':
        case U'z':
            key += U'S';
            break;
        case U'd':
        case U't':
            key += U'T';
            break;
        case U'b':
        case U'p':
            key += U'P';
            break;
        case U'v':
        case U'f':
            key += U'F';
            break;
        case U'g':
        case U'j':
            key += U'J';
            break;
        case U'm':
        case U'n':
            key += U'N';
            break;
        case U'w':
        case U'y':
        case U'h':
            break;
        default: {
            const std::string upper = text::uppercased(text::fromScalar(c));
            key += text::scalars(upper);
        }
        }
        ++i;
    }
    std::u32string collapsed;
    for (char32_t c : key)
        if (collapsed.empty() || collapsed.back() != c) collapsed.push_back(c);
    return text::fromScalars(collapsed);
}

double SeamAligners::phoneticDistance(std::string_view a, std::string_view b) {
    const std::string ka = phoneticKey(a), kb = phoneticKey(b);
    if (ka.empty() && kb.empty()) return 0;
    const auto longer = std::max(text::characterCount(ka), text::characterCount(kb));
    return static_cast<double>(TimestampMerger::editDistance(ka, kb)) / static_cast<double>(longer);
}

std::optional<SeamAligners::Alignment>
SeamAligners::smithWaterman(std::int64_t aCount, std::int64_t bCount, double gapPenalty,
                            const std::function<double(std::int64_t, std::int64_t)>& similarity) {
    if (aCount < 1 || bCount < 1) return std::nullopt;
    const auto n = static_cast<std::size_t>(aCount), m = static_cast<std::size_t>(bCount);
    std::vector<double> h((n + 1) * (m + 1), 0.0);
    const auto at = [&](std::size_t i, std::size_t j) -> double& { return h[i * (m + 1) + j]; };
    double best = 0;
    std::size_t bestI = 0, bestJ = 0;
    for (std::size_t i = 1; i <= n; ++i) {
        for (std::size_t j = 1; j <= m; ++j) {
            const double diagonal =
                at(i - 1, j - 1) + similarity(static_cast<std::int64_t>(i - 1), static_cast<std::int64_t>(j - 1));
            const double value = std::max({diagonal, at(i - 1, j) - gapPenalty, at(i, j - 1) - gapPenalty, 0.0});
            at(i, j) = value;
            if (value > best) {
                best = value;
                bestI = i;
                bestJ = j;
            }
        }
    }
    if (best <= 0) return std::nullopt;
    std::size_t i = bestI, j = bestJ;
    while (i >= 1 && j >= 1 && at(i, j) > 0) {
        const double here = at(i, j);
        const double diagonal =
            at(i - 1, j - 1) + similarity(static_cast<std::int64_t>(i - 1), static_cast<std::int64_t>(j - 1));
        if (std::fabs(here - diagonal) <= 1e-9) {
            --i;
            --j;
        } else if (std::fabs(here - (at(i - 1, j) - gapPenalty)) <= 1e-9) {
            --i;
        } else {
            --j;
        }
    }
    return Alignment{{static_cast<std::int64_t>(i), static_cast<std::int64_t>(bestI)},
                     {static_cast<std::int64_t>(j), static_cast<std::int64_t>(bestJ)},
                     best};
}

}  // namespace quillmere
