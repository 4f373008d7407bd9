#pragma once

#include "Audio/LocalVQE/GraphModelWriter.hpp"

#include <cstdint>
#include <filesystem>
#include <utility>
#include <vector>

namespace quillmere::testing {

// A small network of every generation's layout: n_fft 32 (16 bins), hop 16, a few channels.
// Its encoder widths (8, 4, 2, 1, 1) make the decoder crop on its way up.
localvqe::GraphModelShape tinyNetworkShape(std::int32_t version = 3);

// A front-end-only model at the real hop (256) and n_fft (512).
localvqe::GraphModelShape frontEndOnlyShape();

// Random weights, except the "daf.*" ones, which are zero (so every step factor is 1).
localvqe::TensorFill quietFrontEndFill(std::uint32_t seed);

std::filesystem::path writeModel(const std::filesystem::path& folder, const localvqe::GraphModelShape& shape,
                                 const localvqe::TensorFill& fill, const std::string& name = "model.gguf");

// A far end played into a room and picked up by the microphone together with near-end speech:
// mic = echo + near. All at 16 kHz.
struct EchoScene {
    std::vector<float> far, echo, near, mic;
    std::int32_t delaySamples = 0;
    // (start, end) sample ranges where the near end talks.
    std::vector<std::pair<std::int64_t, std::int64_t>> nearBursts;
};

struct EchoSceneOptions {
    double seconds = 14.0;
    std::int32_t delaySamples = 3000;  // bulk delay of the echo path
    std::int32_t roomTaps = 1200;      // length of the room's response after the direct path
    float echoGain = 0.5f;             // direct-path gain
    float farRms = 0.1f;
    double farLeadInSeconds = 0.5;  // the far end is silent at first, as calls start
    float nearRms = 0.05f;
    float micNoiseRms = 0.001f;  // the microphone's own noise floor (-60 dBFS)
    std::vector<std::pair<double, double>> nearBurstSeconds{{10.0, 11.0}, {12.5, 13.5}};
    std::uint32_t seed = 7;
};

EchoScene makeEchoScene(const EchoSceneOptions& options = {});

// 10 log10 of the energy ratio a / b over [begin, end).
double energyRatioDb(const std::vector<float>& a, const std::vector<float>& b, std::int64_t begin, std::int64_t end);
double energy(const std::vector<float>& x, std::int64_t begin, std::int64_t end);

}  // namespace quillmere::testing
