#pragma once

#include "Platform/ModelRuntime/Tensor.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace quillmere::localvqe {

// The hyper-parameters of an echo-cancellation model file, enough to lay out every tensor the
// network and the front-end read (for converters, tests and benchmarks).
struct GraphModelShape {
    std::int32_t version = 3;
    std::int32_t nFft = 512;
    std::int32_t hopLength = 256;
    std::int32_t sampleRate = 16000;
    std::int32_t dmax = 32;
    std::int32_t alignChannels = 32;  // output channels of the alignment's 1x1 convolutions
    std::int32_t kernelH = 4;
    std::int32_t kernelW = 3;
    // Output channels of mic_enc1 ... mic_enc5 (far_enc1 and far_enc2 match the first two).
    std::array<std::int32_t, 5> encoderChannels{32, 32, 48, 48, 48};
    std::int32_t bottleneckHidden = 256;
    float powerLawC = 0.3f;
    bool network = true;    // the network's tensors
    bool frontEnd = false;  // the "daf.*" tensors
    bool standalone = false;

    std::int32_t bins() const { return nFft / 2; }
    // Widths of the five encoder outputs.
    std::array<std::int32_t, 5> encoderWidths() const;
};

// Every tensor of a model of that shape, outermost dimension first, in file order.
std::vector<std::pair<std::string, runtime::Shape>> graphModelTensors(const GraphModelShape& shape);

// Fills one tensor's values; called once per tensor in file order.
using TensorFill = std::function<void(const std::string& name, const runtime::Shape& shape, std::span<float> values)>;

// Small random weights that keep a randomly initialised network's activations and its
// recurrent state bounded (a fixed seed gives the same file every time).
TensorFill randomTensorFill(std::uint32_t seed);

// Writes the model file (atomically).
void writeGraphModel(const GraphModelShape& shape, const TensorFill& fill, const std::filesystem::path& path);

}  // namespace quillmere::localvqe
