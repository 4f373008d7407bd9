#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quillmere {

// How words sound and how one word sequence lies against another: a consonant skeleton of a word,
// a distance between two skeletons, and a local alignment over two sequences known by length only.
struct SeamAligners {
    SeamAligners() = delete;

    struct Alignment {
        std::pair<std::int64_t, std::int64_t> aRange;  // half-open
        std::pair<std::int64_t, std::int64_t> bRange;  // half-open
        double score = 0;
    };

    static std::string phoneticKey(std::string_view word);
    // 0 for equal keys (two words without letters too), up to 1.
    static double phoneticDistance(std::string_view a, std::string_view b);
    // Smith-Waterman with a linear gap cost; nothing when no stretch scores above 0.
    static std::optional<Alignment> smithWaterman(std::int64_t aCount, std::int64_t bCount, double gapPenalty,
                                                  const std::function<double(std::int64_t, std::int64_t)>& similarity);
};

}  // namespace quillmere
