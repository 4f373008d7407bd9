#pragma once

#include "Audio/EnvironmentSnapshot.hpp"

#include <cstdint>
#include <optional>

namespace quillmere {

// The reference bypass: while the far end has been quiet for a while no echo is possible, so the
// canceller's output crossfades back to the raw microphone.
struct RefBypassConfig {
    float enterThresholdDb = -50.0f;  // a hop whose reference is at or below this is quiet
    float exitThresholdDb = -45.0f;   // a hop whose reference is above this is active
    std::int32_t hangoverHops = 125;  // quiet hops before the ramp in
    std::int32_t crossfadeHops = 8;
    std::int32_t crossfadeExitHops = 2;
    bool skipsUnderruns = true;  // hops without real reference leave the gate as it is

    // None when QUILLMERE_LOCALVQE_REF_BYPASS is exactly "0"; otherwise the
    // QUILLMERE_LOCALVQE_BYPASS_... settings over the defaults.
    static std::optional<RefBypassConfig> fromEnv(const EnvironmentSnapshot& environment);
};

// The gate's state: how long the reference has been quiet and the share of raw microphone.
struct BypassGate {
    RefBypassConfig cfg;
    std::int32_t hangoverCounter = 0;
    float blend = 0.0f;
    float enterStep = 0.0f;
    float exitStep = 0.0f;
    std::int32_t activeDecay = 1;

    explicit BypassGate(const RefBypassConfig& config);
    // Advances the gate by one hop with that hop's reference level and returns the blend.
    float step(float refDb);
    void reset() {
        hangoverCounter = 0;
        blend = 0.0f;
    }
};

}  // namespace quillmere
