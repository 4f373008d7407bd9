#pragma once

#include "Platform/ModelRuntime/ModelDescription.hpp"
#include "Platform/ModelRuntime/Program.hpp"
#include "Sonwright/Networks/DenseWeight.hpp"
#include "Sonwright/Networks/NetworkWeights.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sonwright::networks {

// The transducer's prediction network ("decoder"): a token embedding and a stack of LSTM layers,
// one step per call, its recurrent state passed in and out. Hyper-parameters carry the names of
// the checkpoint configuration's `decoder` section under "tdt.decoder.".
struct PredictionNetworkConfig {
    std::int64_t vocabSize = 8192;  // tokens without the blank; the blank's id is vocabSize
    std::int64_t predHidden = 640;
    std::int64_t predRnnLayers = 2;
    bool blankAsPad = true;
    // How the LSTM weights are prepared ("weight_precision"; absent: plain float32 products over
    // the weights as stored, the exact reference).
    std::optional<quillmere::runtime::WeightPrecision> weightPrecision;

    std::int64_t blankId() const noexcept { return vocabSize; }

    static PredictionNetworkConfig read(const NetworkWeights& weights);
    Metadata metadata() const;
    std::vector<std::pair<std::string, Shape>> tensorShapes() const;
    // "targets" int32 [1, 1], "target_length" int32 [1], "h_in" and "c_in" float32
    // [layers, 1, hidden] in; "decoder" float32 [1, hidden, 1], "h_out" and "c_out" out. The
    // CPU-graph argument order is decoder, h_out, c_out, c_in, h_in, target_length, targets.
    quillmere::runtime::ModelDescription description() const;
};

inline constexpr const char* kPredictionNetworkArchitecture = "tdt.decoder";

class PredictionNetwork final : public quillmere::runtime::Program {
public:
    PredictionNetwork(const PredictionNetworkConfig& config, const NetworkWeights& weights);

    // One step: the token (the blank feeds a zero vector, the start of a sequence) through the
    // layers from state (h, c), each [layers * hidden], into (hOut, cOut), which may be h and c.
    // RuntimeError(invalidArgument) for a token outside the vocabulary.
    void step(quillmere::runtime::RunContext& context, std::int64_t token, const float* h, const float* c, float* hOut,
              float* cOut) const;

    void run(quillmere::runtime::RunContext& context, quillmere::runtime::Bindings& bindings) const override;

private:
    PredictionNetworkConfig config_;
    quillmere::runtime::Tensor embedding_;  // [vocab + 1, hidden], float32 or float16 as stored
    // Per layer, the input and hidden weights side by side over [input; hidden]: one product a
    // layer gives all four gates with both biases.
    std::vector<DenseWeight> gateWeights_;
    // Made once: a step allocates nothing, not even a shape.
    Shape projectionShape_, stateShape_;
};

std::shared_ptr<const quillmere::runtime::Program>
buildPredictionNetwork(const NetworkWeights& weights, const quillmere::runtime::ModelDescription& description);

}  // namespace sonwright::networks
