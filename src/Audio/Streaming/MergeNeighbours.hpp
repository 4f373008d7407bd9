#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmere {

// What the window merger needs of the text services that live above it: inverse text
// normalization, the filler filter, the empty-content test and the disfluency list. The word tables
// are fixed data; the operations are a swappable set, installed once at launch by whoever builds
// them, so the merger never links the areas that own them. Until then each operation is a stand-in
// that logs "<name>: not built yet" once and leaves its text as it is (a cardinal parse finds
// nothing).
struct MergeNeighbours {
    // Spoken numbers in digits; `quantityPasses` also writes money, measures and percentages.
    std::function<std::string(std::string_view text, bool quantityPasses)> normalizeNumbers;
    // The written form of a text.
    std::function<std::string(std::string_view text)> normalize;
    // The text without filler words; `repairingSentenceCase` false keeps the casing.
    std::function<std::string(std::string_view text, bool repairingSentenceCase)> filterText;
    // The cardinal that starts at `position` and the number of words it uses (0 when none).
    std::function<std::pair<std::int64_t, std::int64_t>(const std::vector<std::string>& words, std::size_t position,
                                                        std::int64_t maxScale)>
        parseUnsigned;

    // The set in force: the stand-ins until `install` replaces them.
    static const MergeNeighbours& current();
    // Replaces the operations (empty ones keep the stand-in). Call before any merge runs.
    static void install(MergeNeighbours neighbours);
    static MergeNeighbours standIns();

    // Word tables.
    static const std::map<std::string, std::int64_t>& largeScales();  // thousand ... trillion
    static const std::set<std::string>& allNumberWords();             // zero ... nineteen, twenty ... ninety
    static const std::set<std::string>& currencies();                 // dollar(s), euro(s), yen
    static const std::set<std::string>& percentWords();               // percent, per cent
    static const std::set<std::string>& centWords();                  // cent, cents
    static const std::set<std::string>& filledPauses();               // the 20 filled pauses
    static const std::set<std::string>& edgeDisfluencies();           // um, uh, ... mhmm
    // The filler filter's edge punctuation plus the space and the word-start marker "▁".
    static bool isFillerBoundaryTrim(char32_t c);
    // True for a text made only of white space and the marks . , ! ? ; : ' - – — … [ ] ( ) and the
    // double quote (the empty text included).
    static bool matchesEmptyContent(std::string_view text);
};

}  // namespace quillmere
