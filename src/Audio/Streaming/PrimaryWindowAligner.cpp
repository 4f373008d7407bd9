#include "Audio/Streaming/PrimaryWindowAligner.hpp"

namespace quillmere {

float PrimaryWindowAligner::adaptedThreshold(float threshold, const std::vector<float>& probabilities) {
    if (probabilities.empty()) return threshold;
    const float lowest = *std::min_element(probabilities.begin(), probabilities.end());
    if (threshold < lowest && lowest < 0.35F) return std::min(lowest + 0.08F, 0.40F);
    return threshold;
}

std::vector<PrimaryWindowAligner::Valley> PrimaryWindowAligner::valleys(const std::vector<float>& probabilities,
                                                                        float threshold) {
    std::vector<Valley> found;
    std::optional<std::int64_t> start;
    auto close = [&](std::int64_t end) {  // inclusive
        Valley valley{*start, end, probabilities[static_cast<std::size_t>(*start)], 0};
        double sum = 0;
        for (std::int64_t i = *start; i <= end; ++i) {
            const float p = probabilities[static_cast<std::size_t>(i)];
            valley.minProb = std::min(valley.minProb, p);
            sum += p;
        }
        valley.avgProb = static_cast<float>(sum / static_cast<double>(end - *start + 1));
        found.push_back(valley);
        start.reset();
    };
    for (std::size_t i = 0; i < probabilities.size(); ++i) {
        const bool low = probabilities[i] < threshold;  // false for not-a-number
        if (low && !start) start = static_cast<std::int64_t>(i);
        if (!low && start) close(static_cast<std::int64_t>(i) - 1);
    }
    if (start) close(static_cast<std::int64_t>(probabilities.size()) - 1);
    return found;
}

std::optional<PrimaryWindowAligner::Valley> PrimaryWindowAligner::bestValley(const std::vector<Valley>& valleys) {
    std::optional<Valley> best;
    for (const auto& valley : valleys) {
        if (!best) {
            best = valley;
            continue;
        }
        const auto length = valley.endIndex - valley.startIndex;
        const auto bestLength = best->endIndex - best->startIndex;
        if (length > bestLength || (length == bestLength && valley.avgProb < best->avgProb)) best = valley;
    }
    return best;
}

}  // namespace quillmere
