#include "Audio/Streaming/TailUtteranceGate.hpp"

#include "Audio/StreamingTunables.hpp"
#include "Core/Text.hpp"

#include <algorithm>

namespace quillmere {

std::int64_t TailUtteranceGate::maxGatedWords() { return StreamingTunables::current().maxGatedWords; }

TailUtteranceGate::Gated TailUtteranceGate::gate(const std::vector<StreamingAsrResult>& utterances, bool vadActive,
                                                 float confThreshold, std::int64_t maxGatedWords) {
    if (!vadActive || utterances.empty() || utterances.back().tokens.empty()) return {utterances, false};
    const auto& last = utterances.back();
    if (static_cast<std::int64_t>(text::splitOnWhitespace(last.text).size()) >= maxGatedWords)
        return {utterances, false};
    const auto tail = std::min<std::size_t>(3, last.tokens.size());
    float lowest = last.tokens[last.tokens.size() - tail].confidence;
    for (std::size_t i = last.tokens.size() - tail; i < last.tokens.size(); ++i)
        lowest = std::min(lowest, last.tokens[i].confidence);
    if (!(confThreshold > lowest)) return {utterances, false};
    return {std::vector<StreamingAsrResult>(utterances.begin(), utterances.end() - 1), true};
}

}  // namespace quillmere
