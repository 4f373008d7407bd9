#pragma once

#include <optional>
#include <string_view>

namespace quillmere {

// Why the content-word pick kept one side of a seam gap; written into gap records by its raw
// string, which equals the case name.
enum class PickRule {
    noVocabCount,
    contentEmptySide,
    confWeightedScore,
    confQualityGuard,
    unitCount,
    stumpOrZeroContent,
    phonetic,
    orphanLead,
    quantityMeanConf,
    nonSpuriousCount,
    committedFrontier,
    meanConf,
    contentlessSwap,
    none,
};

std::string_view rawValue(PickRule rule);
// Exact, case-sensitive match of a raw string.
std::optional<PickRule> pickRuleFromRawValue(std::string_view raw);

}  // namespace quillmere
