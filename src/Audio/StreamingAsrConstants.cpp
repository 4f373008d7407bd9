#include "Audio/StreamingAsrConstants.hpp"

#include "Audio/StreamingTunableRules.hpp"

#include <algorithm>
#include <cmath>

namespace quillmere {
bool StreamingAsrConstants::vadSpanIsSilent(std::int64_t speech, std::int64_t total) {
    if (total < 1) return false;
    const float fraction = static_cast<float>(speech) / static_cast<float>(total);
    if (!(fraction < vadSilentSpeechFraction())) return false;
    return speech <= vadSkipMaxSpeechChunks();
}

std::int64_t StreamingAsrConstants::seamRepairMaxProbes(double elapsedSeconds,
                                                        const std::optional<std::string>& rawOverride) {
    if (rawOverride && !rawOverride->empty()) {
        if (auto parsed = StreamingTunableRules::parseInteger(*rawOverride)) return *parsed;
    }
    const double elapsed = std::isnan(elapsedSeconds) || elapsedSeconds < 0 ? 0.0 : elapsedSeconds;
    const double budget = std::ceil(elapsed / 60.0 * seamRepairProbesPerMinute());
    const double bounded = std::clamp(budget, static_cast<double>(seamRepairMaxProbesFloor()),
                                      static_cast<double>(seamRepairMaxProbesCeiling()));
    return static_cast<std::int64_t>(bounded);
}

}  // namespace quillmere
