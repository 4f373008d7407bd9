#pragma once

#include "Audio/DualDiarizationInput.hpp"
#include "Audio/DualDiarizationResult.hpp"

#include <memory>
#include <stop_token>

namespace quillmere {

// The post-stop diarization of a meeting's two recordings (Audio/PostStop, above the models
// manager and so above this area) as the meeting worker reaches it. The launch installs the
// pipeline's adapter (installDualDiarizationPort); until then `shared()` is empty and a worker
// asked to diarize fails.
class DualDiarizationPort {
public:
    virtual ~DualDiarizationPort() = default;

    static std::shared_ptr<DualDiarizationPort> shared();
    static void installShared(std::shared_ptr<DualDiarizationPort> port);

    // Throws what the diarization throws.
    virtual DualDiarizationResult processWithDualDiarizationAndSimilarities(DualDiarizationInput input,
                                                                            const std::stop_token& stop) = 0;
};

}  // namespace quillmere
