#pragma once

#include "Sonwright/Networks/FastConformerEncoder.hpp"
#include "Sonwright/Networks/JointNetwork.hpp"
#include "Sonwright/Networks/MelPreprocessor.hpp"
#include "Sonwright/Networks/NetworkWeights.hpp"
#include "Sonwright/Networks/PredictionNetwork.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The transducer networks written out a second time, independently of the engine: straight
// loops in double precision, channel-first layouts, the relative shift done by padding and
// reshaping, batch normalisation unfolded, and the weights looked up by their checkpoint names.
// Tests compare the runtime's programs against these.
namespace sonwright::testing::reference {

using Matrix = std::vector<std::vector<double>>;  // [rows][columns]
// Weights by checkpoint name, as flat row-major values.
using Weights = std::map<std::string, std::vector<double>>;
Weights weightsOf(const networks::TensorMap& tensors);

// Log-mel features [features][frames] of n samples of which `length` are real, and the valid count.
struct Mel {
    Matrix features;
    std::int64_t valid = 0;
};
Mel preprocess(const networks::MelPreprocessorConfig& config, const Weights& weights, const std::vector<float>& samples,
               std::int64_t length);

// Encoder frames [frames][width] of mel features [featIn][frames] of which `melLength` are real.
struct Encoded {
    Matrix frames;
    std::int64_t valid = 0;
};
Encoded encode(const networks::FastConformerConfig& config, const Weights& weights, const Matrix& mel,
               std::int64_t melLength);

// One prediction-network step; h and c are [layers][hidden] and are updated.
std::vector<double> predict(const networks::PredictionNetworkConfig& config, const Weights& weights, std::int64_t token,
                            Matrix& h, Matrix& c);

struct Decision {
    std::int64_t token = 0, duration = 0;
    double probability = 0;
    std::vector<std::int64_t> topIds;
    std::vector<double> topLogits;
};
Decision joint(const networks::JointNetworkConfig& config, const Weights& weights,
               const std::vector<double>& encoderFrame, const std::vector<double>& prediction);

}  // namespace sonwright::testing::reference
