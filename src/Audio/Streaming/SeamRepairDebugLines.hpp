#pragma once

#include "Audio/Streaming/SeamAligners.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

// The fixed debug lines of the seam repair steps (target finding, harvest, value disputes, apply and
// the collapse of adjacent marks). Each writes its line to the `asr` category and returns it.
struct SeamRepairDebugLines {
    SeamRepairDebugLines() = delete;

    static std::string energyGapRejected(std::int64_t firstFrame, std::int64_t lastFrame);
    static std::string probePlacement(const SeamAligners::Alignment& alignment);
    static std::string noAlignment(std::int64_t probeWordCount);
    // `verdict` is "swap", "kept" or "unresolved".
    static std::string dispute(std::int64_t frame, std::string_view kept, std::string_view alt,
                               const std::vector<double>& probeValues, std::string_view verdict);
    static std::string disputeWithoutProbe(std::int64_t frame, std::string_view kept, std::string_view alt);
    static std::string disputeAtProbeEdge(std::int64_t frame, std::string_view kept, std::string_view alt);
    static std::string disputeRefused(std::int64_t frame, std::string_view reason);
    static std::string victimMiss(std::int64_t count);
    static std::string landingRefused();
    // Names as removed the weaker of two differing adjacent marks (`b` on equal priorities).
    static std::string untouchedDiffering(std::string_view a, std::string_view b);

    // Lists as the lines print them: texts in double quotes, numbers with a decimal point
    // ("[\"▁two\", \"▁five\"]", "[25.0, 2.5]"), separated by a comma and a space.
    static std::string textList(const std::vector<std::string>& texts);
    static std::string numberList(const std::vector<double>& values);

    // The harvest's word similarity: 1 equal, 0.5 when one starts with the other, -1 otherwise or when either is empty.
    static double harvestSimilarity(std::string_view probeWord, std::string_view neighbourWord);
};

}  // namespace quillmere
