#pragma once

#include "Audio/LocalVQE/DafFrontend.hpp"
#include "Audio/LocalVQE/GraphModel.hpp"
#include "Audio/LocalVQE/StreamGraph.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::localvqe {

// Results of the library interface. It never throws: failures are these codes, a last-error
// text on the context, and log lines starting "localvqe: ".
inline constexpr int kOk = 0;
inline constexpr int kNullContext = -1;
inline constexpr int kBadArgument = -2;

struct LocalVQEOptions {
    std::string modelPath;
    std::string backend = "CPU";
    std::int32_t device = 0;
    std::int32_t threads = 0;  // 0: automatic

    // kBadArgument for an empty path.
    int setModelPath(std::string_view path);
    // kBadArgument when the count, taken as unsigned, exceeds 32 (so negative counts too).
    int setThreads(std::int32_t count);
};

// One echo canceller: the model, its streaming network, the optional adaptive-filter front-end
// and the overlap-add of the network's frames. Pairs of microphone and reference hops go in,
// cleaned microphone hops come out. One thread at a time.
class LocalVQEContext {
public:
    // Null when the options name no model, or the model cannot be loaded or built (logged).
    static std::unique_ptr<LocalVQEContext> create(const LocalVQEOptions& options);
    ~LocalVQEContext();
    LocalVQEContext(const LocalVQEContext&) = delete;
    LocalVQEContext& operator=(const LocalVQEContext&) = delete;

    // One hop of `hopLength()` samples; kBadArgument (nothing written) for any other count.
    int processFrame(const float* mic, const float* ref, std::int32_t count, float* out);
    // A whole buffer from reset state: every whole hop, the rest of the output zero.
    // kBadArgument (with lastError) when shorter than n_fft.
    int process(const float* mic, const float* ref, std::int32_t count, float* out);
    // Clears the streaming state; the gate settings and lastError stay.
    void reset();
    int setNoiseGate(bool enabled, float thresholdDb);

    const std::string& lastError() const { return lastError_; }
    std::int32_t sampleRate() const { return model_.sampleRate; }
    std::int32_t hopLength() const { return model_.hopLength; }

    const GraphModel& model() const { return model_; }
    const StreamGraph& graph() const { return graph_; }
    const DafFrontend& frontend() const { return daf_; }

private:
    LocalVQEContext() = default;
    void streamOneFrame(const float* mic, const float* ref, float* out);

    DafFrontend daf_;
    std::vector<float> dafMicOut_, dafRefOut_;
    GraphModel model_;
    StreamGraph graph_;
    std::string lastError_;
    bool standalone_ = false;
    std::vector<float> prevMic_, prevRef_;
    std::vector<float> winMic_, winRef_;
    std::vector<float> frameOut_;
    std::vector<float> ola_;
    bool gateEnabled_ = false;
    float gateThresholdDb_ = -45.0f;
};

}  // namespace quillmere::localvqe
