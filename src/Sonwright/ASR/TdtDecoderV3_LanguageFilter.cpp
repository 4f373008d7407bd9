#include "Sonwright/ASR/TdtDecoderV3.hpp"

#include <cmath>
#include <limits>

namespace sonwright {

void TdtDecoderV3::tokenLanguageFilter(std::int64_t& label, float& score,
                                       const std::optional<std::vector<std::int64_t>>& topKIds,
                                       const std::optional<std::vector<float>>& topKLogits,
                                       const std::optional<Language>& language, const Vocabulary* vocabulary,
                                       std::int64_t blankId) {
    if (label == blankId || !language || !vocabulary || !topKIds || !topKLogits) return;
    if (topKIds->empty() || vocabulary->empty()) return;
    auto it = vocabulary->find(label);
    if (it == vocabulary->end()) return;
    const std::string bare = TokenLanguageFilter::bareText(it->second);
    const Script wanted = script(*language);
    if (bare.empty() || TokenLanguageFilter::matches(bare, wanted)) return;
    auto replacement = TokenLanguageFilter::filterTopK(*topKIds, *topKLogits, *vocabulary, wanted);
    if (!replacement) return;
    label = replacement->first;
    const float p = replacement->second;
    score = !std::isfinite(p) ? 0.0f : (p < 0 ? 0.0f : std::min(p, 1.0f));
}

void TdtDecoderV3::applyEnglishBlocklist(std::int64_t& label, float& score, const std::vector<std::int64_t>& topKIds,
                                         const std::vector<float>& topKLogits, const Vocabulary& vocabulary,
                                         std::int64_t blankId) {
    const auto& blocklist = TokenLanguageFilter::englishBlocklistIds();
    if (label == blankId || !blocklist.count(label)) return;
    const std::size_t n = std::min(topKIds.size(), topKLogits.size());
    if (n == 0) return;
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t id = topKIds[i];
        if (id == blankId || blocklist.count(id)) continue;
        auto it = vocabulary.find(id);
        if (it == vocabulary.end()) continue;
        const std::string bare = TokenLanguageFilter::bareText(it->second);
        if (!bare.empty() && !TokenLanguageFilter::matches(bare, Script::latin)) continue;
        if (!best || topKLogits[i] > topKLogits[*best]) best = i;
    }
    if (!best) return;
    float m = -std::numeric_limits<float>::infinity();
    for (float logit : topKLogits) m = std::max(m, logit);
    float s = 0;
    for (float logit : topKLogits) s += std::exp(logit - m);
    label = topKIds[*best];
    score = s <= 0 ? 0.0f : std::exp(topKLogits[*best] - m) / s;
}

}  // namespace sonwright
