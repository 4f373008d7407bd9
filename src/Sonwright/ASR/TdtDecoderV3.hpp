#pragma once

#include "Sonwright/ASR/TokenLanguageFilter.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace sonwright {

// The greedy token-and-duration transducer decoder.
class TdtDecoderV3 {
public:
    // Replaces a token not written in the language's script by the best top-K candidate that
    // is, with a probability recomputed from the top-K logits. Does nothing without a language,
    // vocabulary or top-K lists, for blank, or for a token that already fits.
    static void tokenLanguageFilter(std::int64_t& label, float& score,
                                    const std::optional<std::vector<std::int64_t>>& topKIds,
                                    const std::optional<std::vector<float>>& topKLogits,
                                    const std::optional<Language>& language, const Vocabulary* vocabulary,
                                    std::int64_t blankId);

    // For French: replaces a blocklisted English token by the best Latin candidate that is not
    // blocklisted; keeps it when there is none.
    static void applyEnglishBlocklist(std::int64_t& label, float& score, const std::vector<std::int64_t>& topKIds,
                                      const std::vector<float>& topKLogits, const Vocabulary& vocabulary,
                                      std::int64_t blankId);
};

}  // namespace sonwright
