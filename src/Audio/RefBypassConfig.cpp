#include "Audio/RefBypassConfig.hpp"

#include "Audio/StreamingTunableRules.hpp"

#include <algorithm>
#include <limits>

namespace quillmere {

std::optional<RefBypassConfig> RefBypassConfig::fromEnv(const EnvironmentSnapshot& environment) {
    if (const std::string* off = environment.find("QUILLMERE_LOCALVQE_REF_BYPASS"); off && *off == "0")
        return std::nullopt;
    const auto readFloat = [&](const char* name, float fallback) {
        const std::string* text = environment.find(name);
        const auto value = text ? StreamingTunableRules::parseFloatAnyValue(*text) : std::nullopt;
        return value.value_or(fallback);
    };
    const auto readInt = [&](const char* name, std::int32_t fallback) {
        const std::string* text = environment.find(name);
        const auto value = text ? StreamingTunableRules::parseInteger(*text) : std::nullopt;
        return value && *value >= std::numeric_limits<std::int32_t>::min() &&
                       *value <= std::numeric_limits<std::int32_t>::max()
                   ? static_cast<std::int32_t>(*value)
                   : fallback;
    };
    RefBypassConfig cfg;
    const float enter = readFloat("QUILLMERE_LOCALVQE_BYPASS_ENTER_DB", -50.0f);
    const float exit = readFloat("QUILLMERE_LOCALVQE_BYPASS_EXIT_DB", -45.0f);
    cfg.enterThresholdDb = enter;
    cfg.exitThresholdDb = std::max(enter, exit);
    cfg.hangoverHops = std::max(readInt("QUILLMERE_LOCALVQE_BYPASS_HANGOVER_HOPS", 125), 0);
    cfg.crossfadeHops = std::max(readInt("QUILLMERE_LOCALVQE_BYPASS_CROSSFADE_HOPS", 8), 1);
    cfg.crossfadeExitHops = std::max(readInt("QUILLMERE_LOCALVQE_BYPASS_CROSSFADE_EXIT_HOPS", 2), 1);
    cfg.skipsUnderruns = true;
    return cfg;
}

BypassGate::BypassGate(const RefBypassConfig& config)
    : cfg(config), enterStep(1.0f / static_cast<float>(std::max(config.crossfadeHops, 1))),
      exitStep(1.0f / static_cast<float>(std::max(config.crossfadeExitHops, 1))),
      activeDecay(std::max(1, config.hangoverHops / 32)) {}

float BypassGate::step(float refDb) {
    if (refDb > cfg.exitThresholdDb) {
        blend = std::max(blend - exitStep, 0.0f);
        hangoverCounter = std::max(hangoverCounter - activeDecay, 0);
    } else if (refDb <= cfg.enterThresholdDb) {
        const std::int32_t before = hangoverCounter;
        hangoverCounter = std::min(before + 1, cfg.hangoverHops);
        if (before + 1 >= cfg.hangoverHops) blend = std::min(blend + enterStep, 1.0f);
    }
    return blend;
}

}  // namespace quillmere
