#pragma once

#include "Sonwright/VAD/VadStream.hpp"

#include <memory>
#include <span>

namespace sonwright {
class VadManager;
}

namespace quillmere {

// The voice-activity detector as a streaming worker uses it: one 4,096-sample chunk at a time with
// the carried state, answering the chunk's speech probability and the next state. Shared by the
// workers of a process; each call may block while another worker's chunk runs. Tests script it.
class VoiceActivitySource {
public:
    virtual ~VoiceActivitySource() = default;
    // Throws when the model fails; the state passed in then stays valid.
    virtual sonwright::VadStreamResult processStreamingChunk(std::span<const float> chunk,
                                                             const sonwright::VadStreamState& state) = 0;

    // The engine's detector with its default segmentation settings, positions in samples.
    static std::shared_ptr<VoiceActivitySource> of(std::shared_ptr<sonwright::VadManager> manager);
};

}  // namespace quillmere
