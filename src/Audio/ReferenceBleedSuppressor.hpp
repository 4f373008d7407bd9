#pragma once

#include "Audio/EnvironmentSnapshot.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace quillmere {

// Tunables of the bleed stage. Levels in dB of mean power, times in milliseconds.
struct BleedSuppressorConfig {
    float refKneeDb = -47.0f;
    float refWidthDb = 4.0f;
    float dullKneeDb = -30.0f;
    float dullWidthDb = 2.0f;
    float dullMarginDb = 8.0f;
    float baselineHalfLifeMs = 4000.0f;
    float micActiveFloorDb = -45.0f;
    float quietKneeDb = -20.0f;
    float quietWidthDb = 4.0f;
    float maxSuppression = 1.0f;
    float gainFloor = 0.15f;
    std::int32_t refLookbackHops = 48;
    float attackMs = 60.0f;
    float releaseMs = 8.0f;

    // The longest look-back the reference ring is sized for (60 s of 16 ms hops): a larger
    // setting would only make the ring absurdly large.
    static constexpr std::int32_t maxRefLookbackHops = 3750;

    // None when QUILLMERE_BLEED_SUPPRESS is exactly "0"; otherwise the defaults with each
    // QUILLMERE_BLEED_... value that parses in full (the look-back capped).
    static std::optional<BleedSuppressorConfig> fromEnv(const EnvironmentSnapshot& environment);
};

// Attenuates far-end sound left in a cleaned hop while the reference has been active recently,
// the hop is not loud and its spectrum is dull against a baseline learnt while the reference is
// silent.
class ReferenceBleedSuppressor {
public:
    ReferenceBleedSuppressor(const BleedSuppressorConfig& cfg, std::int32_t hopSamples, float sampleRate);

    const BleedSuppressorConfig& cfg() const { return cfg_; }
    // Records one hop's reference level and returns the reference activity, 0...1.
    float referenceActivity(float refDb);
    // One step of the gain law; returns the smoothed gain.
    float gain(float refActive, float micDb, float hflf);
    // One release step toward 1.
    void release();
    // Clears the adaptive state; the coefficients and configuration stay.
    void reset();

    float smoothedGain() const { return smoothedGain_; }
    std::optional<float> directHflfBaseline() const { return baseline_; }
    // Learns the band ratio of a hop while the reference is silent.
    void learnBaseline(float hflf);
    float attackCoefficient() const { return atkCoef_; }
    float releaseCoefficient() const { return relCoef_; }
    float baselineCoefficient() const { return baselineCoef_; }
    std::size_t ringLength() const { return refRing_.size(); }

private:
    BleedSuppressorConfig cfg_;
    std::vector<float> refRing_;
    std::size_t refCount_ = 0;
    std::size_t refHead_ = 0;
    float smoothedGain_ = 1.0f;
    std::optional<float> baseline_;
    float atkCoef_ = 0.0f;
    float relCoef_ = 0.0f;
    float baselineCoef_ = 0.0f;
};

}  // namespace quillmere
