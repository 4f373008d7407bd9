#pragma once

#include "Audio/EnvironmentSnapshot.hpp"
#include "Audio/RefSpliceScan.hpp"

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quillmere {

// Cleans a whole microphone track against a whole system-audio track in one call (dual-track
// imports): splices in the reference are found and undone first, then the model runs over the
// full length. Stateless; each call loads its own model.
namespace LocalVQEBatchProcessor {

struct Result {
    std::vector<float> cleaned;  // as many samples as the microphone track
    std::vector<RefSpliceScan::Splice> splices;
};

// Nothing when no model file is present (none is downloaded), the model cannot be loaded, both
// tracks are shorter than 512 samples, the longer track does not fit one batch (a signed 32-bit
// sample count), or the inference fails; the caller then keeps the raw microphone track.
std::optional<Result> process(std::span<const float> mic, std::span<const float> ref, const std::string& workerName,
                              const EnvironmentSnapshot& environment = EnvironmentSnapshot::ofProcess());

}  // namespace LocalVQEBatchProcessor
}  // namespace quillmere
