#pragma once

#include "Audio/EnvironmentSnapshot.hpp"

#include <cstdint>
#include <optional>

namespace quillmere {

// Settings of the reference splice detection, in hops of 256 samples (62.5 per second).
struct RefRealignConfig {
    float corrFloor = 0.55f;
    std::int32_t jumpThresholdHops = 8;
    std::int32_t agreeToleranceHops = 3;
    std::int32_t pendingMaxEvalAge = 2;
    std::int32_t windowHops = 1250;
    std::int32_t searchMinHops = -375;
    std::int32_t searchMaxHops = 375;
    std::int32_t evalStrideHops = 250;
    std::int32_t cooldownHops = 1875;
    std::int32_t anchorSeedCount = 3;
    std::int32_t maxHoldSamples = 128000;

    // None when QUILLMERE_LOCALVQE_REALIGN is "0" (realignment off); otherwise the defaults with
    // each QUILLMERE_LOCALVQE_REALIGN_... value that parses in full and lies in its range. A value
    // whose hop count would exceed an hour is refused too (it would size buffers without bound).
    static std::optional<RefRealignConfig> fromEnv(const EnvironmentSnapshot& environment);
};

}  // namespace quillmere
