#pragma once

#include "Audio/RefRealignConfig.hpp"
#include "Audio/RefSpliceDetector.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quillmere {

// Splice detection over a whole recording, and the reference corrected for what it finds.
namespace RefSpliceScan {

// Where the reference must be shifted: from `atSample` on, delayed by `deltaSamples` (positive:
// that many zeros inserted) or advanced (negative: that many samples dropped).
struct Splice {
    std::int64_t atSample = 0;
    std::int64_t deltaSamples = 0;
    bool operator==(const Splice&) const = default;
};

// One RMS per whole hop; empty for hop <= 0 or fewer samples than a hop.
std::vector<float> hopEnvelope(std::span<const float> samples, std::int32_t hop);

// The best envelope lag in [minLag, maxLag] for the microphone window that ends at `end` (its
// `window` values before it), by Pearson correlation against the reference shifted by each lag;
// ties keep the smaller lag. `scratch` holds the mean-removed window.
std::optional<LagEstimate> bestEnvelopeLag(std::span<const float> mic, std::span<const float> ref, std::int64_t window,
                                           std::int64_t end, std::int32_t minLag, std::int32_t maxLag,
                                           std::vector<float>& scratch);

// The splices of `ref` against `mic` (16 kHz), in order of position.
std::vector<Splice> detectSplices(std::span<const float> mic, std::span<const float> ref, std::int32_t hop,
                                  const RefRealignConfig& cfg);

// The reference with the splices undone.
std::vector<float> correctedRef(std::span<const float> ref, const std::vector<Splice>& splices);

}  // namespace RefSpliceScan
}  // namespace quillmere
