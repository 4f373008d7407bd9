#pragma once

#include "Audio/StreamingToken.hpp"

#include <string>
#include <vector>

namespace quillmere {

// One utterance (or a whole channel) as a streaming worker hands it out. It carries no start time:
// consumers take it from the first token's frame (× 0.08 s).
struct StreamingAsrResult {
    std::string text;
    std::vector<StreamingToken> tokens;
    // Last token's frame time minus the first's.
    double durationSeconds = 0;
    // Only results of a finished stream are final.
    bool isFinal = false;
};

}  // namespace quillmere
