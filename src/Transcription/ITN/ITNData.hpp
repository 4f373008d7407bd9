#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace quillmere {

// The fixed word tables of inverse text normalization that text passes outside the normalizer
// consult. The cardinal words are the table the window merger already reads.
struct ITNData {
    ITNData() = delete;

    // "zero" ... "nineteen", "twenty" ... "ninety".
    static const std::set<std::string>& allNumberWords();
    // "first" ... "nineteenth" to 1 ... 19.
    static const std::map<std::string, std::int64_t>& ordinals();
    // "twentieth" ... "ninetieth" to 20 ... 90.
    static const std::map<std::string, std::int64_t>& ordinalTies();
    // "hundredth", "thousandth", "millionth", "billionth" to their values.
    static const std::map<std::string, std::int64_t>& ordinalScales();
};

}  // namespace quillmere
