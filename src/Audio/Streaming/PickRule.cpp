#include "Audio/Streaming/PickRule.hpp"

#include <array>

namespace quillmere {
namespace {

constexpr std::array<std::string_view, 14> kRawValues{"noVocabCount",      "contentEmptySide",
                                                      "confWeightedScore", "confQualityGuard",
                                                      "unitCount",         "stumpOrZeroContent",
                                                      "phonetic",          "orphanLead",
                                                      "quantityMeanConf",  "nonSpuriousCount",
                                                      "committedFrontier", "meanConf",
                                                      "contentlessSwap",   "none"};

}  // namespace

std::string_view rawValue(PickRule rule) { return kRawValues[static_cast<std::size_t>(rule)]; }

std::optional<PickRule> pickRuleFromRawValue(std::string_view raw) {
    for (std::size_t i = 0; i < kRawValues.size(); ++i)
        if (kRawValues[i] == raw) return static_cast<PickRule>(i);
    return std::nullopt;
}

}  // namespace quillmere
