#include "Audio/RefRealignConfig.hpp"

#include "Audio/StreamingTunableRules.hpp"

#include <cmath>

namespace quillmere {

namespace {

constexpr double kHopsPerSecond = 62.5;
constexpr double kMaxHops = 3600.0 * kHopsPerSecond;

// The integer part of value x scale when it is a usable hop count.
std::optional<std::int32_t> hops(double value, double scale) {
    const double product = std::trunc(value * scale);
    if (!std::isfinite(product) || product > kMaxHops) return std::nullopt;
    return static_cast<std::int32_t>(product);
}

}  // namespace

std::optional<RefRealignConfig> RefRealignConfig::fromEnv(const EnvironmentSnapshot& environment) {
    if (const std::string* off = environment.find("QUILLMERE_LOCALVQE_REALIGN"); off && *off == "0")
        return std::nullopt;
    RefRealignConfig cfg;
    const auto read = [&](const char* name) -> std::optional<double> {
        const std::string* text = environment.find(name);
        return text ? StreamingTunableRules::parseDecimalAnyValue(*text) : std::nullopt;
    };
    if (const auto v = read("QUILLMERE_LOCALVQE_REALIGN_CORR"); v && *v > 0.0 && *v < 1.0) {
        cfg.corrFloor = static_cast<float>(*v);
    }
    if (const auto v = read("QUILLMERE_LOCALVQE_REALIGN_JUMP_MS"); v && *v > 0.0) {
        if (const auto h = hops(*v, 0.0625)) cfg.jumpThresholdHops = std::max(2, *h);
    }
    if (const auto v = read("QUILLMERE_LOCALVQE_REALIGN_WINDOW_S"); v && *v >= 5.0) {
        if (const auto h = hops(*v, kHopsPerSecond)) cfg.windowHops = *h;
    }
    if (const auto v = read("QUILLMERE_LOCALVQE_REALIGN_SEARCH_S"); v && *v >= 1.0) {
        if (const auto h = hops(*v, kHopsPerSecond)) {
            cfg.searchMinHops = -*h;
            cfg.searchMaxHops = *h;
        }
    }
    if (const auto v = read("QUILLMERE_LOCALVQE_REALIGN_COOLDOWN_S"); v && *v >= 5.0) {
        if (const auto h = hops(*v, kHopsPerSecond)) cfg.cooldownHops = *h;
    }
    return cfg;
}

}  // namespace quillmere
