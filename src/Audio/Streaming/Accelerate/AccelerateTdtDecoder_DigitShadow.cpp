// The digit-run shadow pass: after the primary decode of a window, digit runs in a time context
// are judged for a spoken clock reading.

#include "Audio/Streaming/Accelerate/AccelerateTdtDecoder.hpp"

namespace quillmere {

std::vector<DigitRunVerbalizer::Evidence> AccelerateTdtDecoder::shadowVerbalize(const std::vector<StreamingToken>&,
                                                                                std::int64_t, std::int64_t, bool) {
    lastDigitRunsJudged_.clear();
    return {};
}

}  // namespace quillmere
