#include "Audio/Streaming/SeamRepairDebugLines.hpp"

#include "Audio/Streaming/TimestampMerger.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <cmath>

namespace quillmere {

namespace {

std::string logged(std::string line) {
    Log::asr().debug(line);
    return line;
}

}  // namespace

std::string SeamRepairDebugLines::energyGapRejected(std::int64_t firstFrame, std::int64_t lastFrame) {
    return logged(fmt::format("📐 [SeamRepair] energy gap {}...{} rejected — covered by a token out of array order",
                              firstFrame, lastFrame));
}

std::string SeamRepairDebugLines::probePlacement(const SeamAligners::Alignment& a) {
    return logged(
        fmt::format("📐 [SeamRepair] SW probe placement: probe[{}..<{}] aligns neighbours[{}..<{}] score {:.1f}",
                    a.aRange.first, a.aRange.second, a.bRange.first, a.bRange.second, a.score));
}

std::string SeamRepairDebugLines::noAlignment(std::int64_t probeWordCount) {
    return logged(fmt::format("📐 [SeamRepair] SW found no alignment; admitting all {} probe words for the guards below",
                              probeWordCount));
}

std::string SeamRepairDebugLines::dispute(std::int64_t frame, std::string_view kept, std::string_view alt,
                                          const std::vector<double>& probeValues, std::string_view verdict) {
    return logged(fmt::format("🩹 DISPUTE f={} kept='{}' alt='{}' probe={} → {}", frame, kept, alt,
                              numberList(probeValues), verdict));
}

std::string SeamRepairDebugLines::disputeWithoutProbe(std::int64_t frame, std::string_view kept, std::string_view alt) {
    return logged(fmt::format("🩹 DISPUTE f={} kept='{}' alt='{}' probe=none → unresolved", frame, kept, alt));
}

std::string SeamRepairDebugLines::disputeAtProbeEdge(std::int64_t frame, std::string_view kept, std::string_view alt) {
    return logged(fmt::format("🩹 DISPUTE f={} kept='{}' alt='{}' probe=edge → unresolved", frame, kept, alt));
}

std::string SeamRepairDebugLines::disputeRefused(std::int64_t frame, std::string_view reason) {
    return logged(fmt::format("🩹 DISPUTE f={} refused: {}", frame, reason));
}

std::string SeamRepairDebugLines::victimMiss(std::int64_t count) {
    return logged(fmt::format(
        "[SeamRepairCoordinator.apply] victim miss ({}) — harvests-disjoint-victims assumption violated", count));
}

std::string SeamRepairDebugLines::landingRefused() {
    return logged("[SeamRepairCoordinator.apply] landing refused — victims kept");
}

std::string SeamRepairDebugLines::untouchedDiffering(std::string_view a, std::string_view b) {
    const std::string_view removed = TimestampMerger::markPriority(b) < TimestampMerger::markPriority(a) ? a : b;
    return logged(fmt::format("🔬 [collapseAdjacentPunct] UNTOUCHED_DIFFERING a={} b={} removing={}", a, b, removed));
}

std::string SeamRepairDebugLines::textList(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? ", \"" : "\"") + texts[i] + "\"";
    return out + "]";
}

std::string SeamRepairDebugLines::numberList(const std::vector<double>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double v = values[i];
        // Whole values keep one decimal place below 1e16, the way the platform prints them.
        const bool whole = std::isfinite(v) && std::floor(v) == v && std::fabs(v) < 1e16;
        out += (i ? ", " : "") + (whole ? fmt::format("{:.1f}", v) : fmt::format("{}", v));
    }
    return out + "]";
}

double SeamRepairDebugLines::harvestSimilarity(std::string_view probeWord, std::string_view neighbourWord) {
    if (probeWord.empty() || neighbourWord.empty()) return -1;
    if (probeWord == neighbourWord) return 1;
    if (probeWord.substr(0, neighbourWord.size()) == neighbourWord ||
        neighbourWord.substr(0, probeWord.size()) == probeWord)
        return 0.5;
    return -1;
}

}  // namespace quillmere
