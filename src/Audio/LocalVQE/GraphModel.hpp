#pragma once

#include "Platform/ModelRuntime/Tensor.hpp"
#include "Platform/ModelRuntime/ThreadPool.hpp"

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::localvqe {

// The echo canceller's weights and hyper-parameters, read from its GGUF file. Every weight is
// converted to float32 and copied into one aligned block owned by the record (the "backend
// buffer"); the tensor map holds views into it, outermost dimension first (a file's kernel of
// ne = (kw, kh, cin, cout) reads back as [cout, cin, kh, kw]).
struct GraphModel {
    std::int32_t nFft = 0;
    std::int32_t hopLength = 0;
    std::int32_t nFreqBins = 0;
    std::int32_t sampleRate = 0;
    std::int32_t dmax = 0;
    std::int32_t alignHidden = 0;
    std::int32_t kernelSizeH = 4;
    std::int32_t kernelSizeW = 3;
    std::int32_t bottleneckHidden = 0;
    float powerLawC = 0.3f;
    std::int32_t version = 1;
    bool dafStandalone = false;
    std::vector<std::int32_t> micChannels;
    std::vector<std::int32_t> farChannels;

    // The compute "backend": the model runtime's CPU kernels with this many threads.
    std::string backendName;
    std::int32_t device = 0;
    runtime::Compute compute;

    // The weights: one block, and a view per tensor, by name.
    runtime::Tensor weights;
    std::map<std::string, runtime::Tensor, std::less<>> tensors;

    // The named tensor, or null when the file has none of that name.
    const runtime::Tensor* w(std::string_view name) const;
    bool isLoaded() const { return weights.hasStorage(); }
};

// Loads `path` into `model` (which must be empty). Checks the file against the released-models
// allowlist first; then reads the metadata and the tensors and picks the backend and its thread
// count (below 1: the hardware concurrency clamped to 1...4). Failures are logged with their
// reason and leave the record empty.
bool loadGraphModel(const std::string& path, GraphModel& model, const std::string& backend, std::int32_t device,
                    bool verbose, std::int32_t threads);

// Releases the weights and empties the record.
void freeGraphModel(GraphModel& model);

// "Registered backends (n):" and one line per backend and device.
void listDevices(std::ostream& out);

}  // namespace quillmere::localvqe
