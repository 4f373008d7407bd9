#pragma once

#include "Audio/Streaming/MergeNeighbours.hpp"
#include "Audio/Streaming/SeamRepairCoordinator.hpp"
#include "Core/Text.hpp"
#include "MergerFixtures.hpp"

#include <map>
#include <string>
#include <vector>

namespace quillmere::testing {

// A number normalizer for the tests while the real one is not built: runs of the words "one" to
// "nine", "ten", "twenty" ... "ninety" (and "point" between two runs) become digits; every other
// word stays. Installed for the life of the object.
class SpokenNumbers {
public:
    SpokenNumbers() {
        MergeNeighbours n;
        n.normalizeNumbers = [](std::string_view text, bool) { return normalize(text); };
        MergeNeighbours::install(std::move(n));
    }
    ~SpokenNumbers() { MergeNeighbours::install(MergeNeighbours::standIns()); }
    SpokenNumbers(const SpokenNumbers&) = delete;
    SpokenNumbers& operator=(const SpokenNumbers&) = delete;

    static std::string normalize(std::string_view input) {
        static const std::map<std::string, int> values{{"zero", 0},     {"one", 1},     {"two", 2},    {"three", 3},
                                                       {"four", 4},     {"five", 5},    {"six", 6},    {"seven", 7},
                                                       {"eight", 8},    {"nine", 9},    {"ten", 10},   {"twenty", 20},
                                                       {"thirty", 30},  {"forty", 40},  {"fifty", 50}, {"sixty", 60},
                                                       {"seventy", 70}, {"eighty", 80}, {"ninety", 90}};
        std::vector<std::string> out;
        int run = -1;
        const auto flush = [&] {
            if (run >= 0) out.push_back(std::to_string(run));
            run = -1;
        };
        const auto words = text::splitOnWhitespace(input);
        for (std::size_t i = 0; i < words.size(); ++i) {
            const auto key = text::lowercased(words[i]);
            auto it = values.find(key);
            if (it != values.end()) {
                run = run < 0 ? it->second : run + it->second;
                continue;
            }
            if (key == "point" && run >= 0 && i + 1 < words.size() && values.count(text::lowercased(words[i + 1]))) {
                const int whole = run;
                run = -1;
                out.push_back(std::to_string(whole) + "." + std::to_string(values.at(text::lowercased(words[++i]))));
                continue;
            }
            flush();
            out.push_back(words[i]);
        }
        flush();
        std::string joined;
        for (const auto& w : out) joined += (joined.empty() ? "" : " ") + w;
        return joined;
    }
};

// Loudness of every frame range: the same level, or nothing.
inline SeamRepairCoordinator::Loudness level(std::optional<double> db) {
    return [db](SeamRepairCoordinator::FrameRange) { return db; };
}

}  // namespace quillmere::testing
