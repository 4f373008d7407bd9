#pragma once

#include "Audio/LocalVQE/GraphModel.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::localvqe {

// The echo-cancellation network, run one frame at a time: a two-hop window of microphone and of
// reference samples in, one time-domain frame of n_fft samples out (the caller overlap-adds).
// Everything that needs the past keeps it in frame-history buffers (rows = frames, oldest first)
// and in the bottleneck's recurrent state, so a frame is one pass over preallocated memory.
//
// Feature maps are [channels][frequency]; a frame history is [channels][frames][width].
class StreamGraph {
public:
    StreamGraph();
    ~StreamGraph();
    StreamGraph(const StreamGraph&) = delete;
    StreamGraph& operator=(const StreamGraph&) = delete;

    // Builds the network over the model's weights and resets its state. Failures are logged and
    // leave the graph released.
    bool build(const GraphModel& model);
    bool isBuilt() const { return impl_ != nullptr; }

    // mic and far: n_fft samples each; out: n_fft samples. Allocates nothing.
    void processFrame(const float* mic, const float* far, float* out);

    // Zero every frame history and the recurrent state.
    void reset();
    void release();

    // An intermediate result of the last frame ("fe_mic", "mic_e1", ..., "d1"), or empty.
    std::span<const float> tap(std::string_view name) const;
    // The transformed windows and the masked spectrum of the last frame (bin k at 2k, 2k+1).
    std::span<const float> micSpectrum() const;
    std::span<const float> farSpectrum() const;
    std::span<const float> enhancedSpectrum() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillmere::localvqe
