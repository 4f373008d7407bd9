#pragma once

#include "Audio/StreamingAsrResult.hpp"

#include <optional>
#include <string>
#include <vector>

namespace quillmere {

// The per-channel streaming recognition worker, as the dictation capture uses it. Its calls are
// serialised by the worker itself; each blocks until done.
class StreamingAsrWorker {
public:
    virtual ~StreamingAsrWorker() = default;
    // 32-bit float samples at 16 kHz mono. A cancelled caller sees CancellationError.
    virtual void feedAudio(const std::vector<float>& samples) = 0;
    virtual StreamingAsrResult finalize(bool trimTrailingSilence) = 0;
    virtual void reset() = 0;
    // One probability per 4,096-sample chunk fed, or none.
    virtual std::optional<std::vector<float>> getVadProbabilities() = 0;
};

}  // namespace quillmere
