#include "Audio/ReferenceBleedSuppressor.hpp"

#include "Audio/StreamingTunableRules.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quillmere {

namespace {

float sigma(float v) { return 1.0f / (1.0f + std::exp(-v)); }

}  // namespace

std::optional<BleedSuppressorConfig> BleedSuppressorConfig::fromEnv(const EnvironmentSnapshot& environment) {
    if (const std::string* off = environment.find("QUILLMERE_BLEED_SUPPRESS"); off && *off == "0") return std::nullopt;
    BleedSuppressorConfig cfg;
    const auto readFloat = [&](const char* name, float& field) {
        if (const std::string* text = environment.find(name)) {
            if (const auto value = StreamingTunableRules::parseFloatAnyValue(*text)) field = *value;
        }
    };
    readFloat("QUILLMERE_BLEED_REF_KNEE_DB", cfg.refKneeDb);
    readFloat("QUILLMERE_BLEED_DULL_KNEE_DB", cfg.dullKneeDb);
    readFloat("QUILLMERE_BLEED_DULL_WIDTH_DB", cfg.dullWidthDb);
    readFloat("QUILLMERE_BLEED_DULL_MARGIN_DB", cfg.dullMarginDb);
    readFloat("QUILLMERE_BLEED_BASELINE_HALFLIFE_MS", cfg.baselineHalfLifeMs);
    readFloat("QUILLMERE_BLEED_MIC_ACTIVE_FLOOR_DB", cfg.micActiveFloorDb);
    readFloat("QUILLMERE_BLEED_QUIET_KNEE_DB", cfg.quietKneeDb);
    readFloat("QUILLMERE_BLEED_MAX_SUPPRESS", cfg.maxSuppression);
    readFloat("QUILLMERE_BLEED_GAIN_FLOOR", cfg.gainFloor);
    readFloat("QUILLMERE_BLEED_ATTACK_MS", cfg.attackMs);
    readFloat("QUILLMERE_BLEED_RELEASE_MS", cfg.releaseMs);
    if (const std::string* text = environment.find("QUILLMERE_BLEED_REF_LOOKBACK_HOPS")) {
        if (const auto value = StreamingTunableRules::parseInteger(*text)) {
            cfg.refLookbackHops = static_cast<std::int32_t>(
                std::clamp<std::int64_t>(*value, std::numeric_limits<std::int32_t>::min(), maxRefLookbackHops));
        }
    }
    return cfg;
}

ReferenceBleedSuppressor::ReferenceBleedSuppressor(const BleedSuppressorConfig& cfg, std::int32_t hopSamples,
                                                   float sampleRate)
    : cfg_(cfg) {
    const auto length = std::clamp(cfg.refLookbackHops, 1, BleedSuppressorConfig::maxRefLookbackHops);
    refRing_.assign(static_cast<std::size_t>(length), -120.0f);
    const auto h = static_cast<float>(hopSamples);
    atkCoef_ = std::exp(-h / std::max(sampleRate * cfg.attackMs * 0.001f, 1.0f));
    relCoef_ = std::exp(-h / std::max(sampleRate * cfg.releaseMs * 0.001f, 1.0f));
    baselineCoef_ = std::exp2(-h / std::max(sampleRate * cfg.baselineHalfLifeMs * 0.001f, 1.0f));
}

float ReferenceBleedSuppressor::referenceActivity(float refDb) {
    const float v = std::isfinite(refDb) ? refDb : -120.0f;
    refRing_[refHead_] = v;
    refHead_ = (refHead_ + 1) % refRing_.size();
    refCount_ = std::min(refRing_.size(), refCount_ + 1);
    float m = -120.0f;
    for (std::size_t i = 0; i < refCount_; ++i) m = std::max(m, refRing_[i]);
    return sigma((m - cfg_.refKneeDb) / std::max(cfg_.refWidthDb, 1e-6f));
}

float ReferenceBleedSuppressor::gain(float refActive, float micDb, float hflf) {
    float knee = cfg_.dullKneeDb;
    if (baseline_) knee = std::min(knee, *baseline_ - cfg_.dullMarginDb);
    const float ratio = std::isfinite(hflf) ? hflf : 0.0f;
    const float level = std::isfinite(micDb) ? micDb : 0.0f;
    const float dull = 1.0f - sigma((ratio - knee) / std::max(cfg_.dullWidthDb, 1e-6f));
    const float quiet = 1.0f - sigma((level - cfg_.quietKneeDb) / std::max(cfg_.quietWidthDb, 1e-6f));
    float target = 1.0f - refActive * cfg_.maxSuppression * dull * quiet;
    float coefficient = 0.0f;
    if (target < cfg_.gainFloor) {
        // Under the floor the hop is muted outright.
        target = 0.0f;
        coefficient = smoothedGain_ > 0.0f ? atkCoef_ : relCoef_;
    } else {
        coefficient = target < smoothedGain_ ? atkCoef_ : relCoef_;
    }
    smoothedGain_ = smoothedGain_ * coefficient + target * (1.0f - coefficient);
    return smoothedGain_;
}

void ReferenceBleedSuppressor::release() { smoothedGain_ = smoothedGain_ * relCoef_ + (1.0f - relCoef_); }

void ReferenceBleedSuppressor::learnBaseline(float hflf) {
    if (!std::isfinite(hflf)) return;
    baseline_ = baseline_ ? *baseline_ * baselineCoef_ + hflf * (1.0f - baselineCoef_) : hflf;
}

void ReferenceBleedSuppressor::reset() {
    std::fill(refRing_.begin(), refRing_.end(), -120.0f);
    refCount_ = 0;
    refHead_ = 0;
    smoothedGain_ = 1.0f;
    baseline_.reset();
}

}  // namespace quillmere
