#pragma once

#include "Audio/StreamingAsrResult.hpp"

#include <optional>
#include <string>
#include <vector>

namespace quillmere {

// The per-channel streaming recognition worker (Audio/Streaming's StreamingAsrWorker), as the areas
// below it use it. Its calls are serialised by the worker itself; each blocks until done.
class StreamingAsrWorkerPort {
public:
    virtual ~StreamingAsrWorkerPort() = default;
    // 32-bit float samples at 16 kHz mono. A cancelled caller sees CancellationError.
    virtual void feedAudio(const std::vector<float>& samples) = 0;
    // The whole committed transcript. A step that failed is not thrown: the committed tokens come
    // back and `finalizeFailureKind()` names the failure, so every caller reads it afterwards.
    virtual StreamingAsrResult finalize(bool trimTrailingSilence) = 0;
    // Why the last finalize salvaged ("<step>:<error type>"), or none when it completed.
    virtual std::optional<std::string> finalizeFailureKind() const = 0;
    virtual void reset() = 0;
    // One probability per 4,096-sample chunk fed, or none.
    virtual std::optional<std::vector<float>> getVadProbabilities() = 0;
};

}  // namespace quillmere
