#pragma once

#include "Sonwright/Networks/FastConformerEncoder.hpp"
#include "Sonwright/Networks/JointNetwork.hpp"
#include "Sonwright/Networks/MelPreprocessor.hpp"
#include "Sonwright/Networks/PredictionNetwork.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace sonwright::convert {

// The hyper-parameters of a token-and-duration transducer as a NeMo archive's
// model_config.yaml states them, turned into the networks' configurations. Each field is read
// from the yaml; where the yaml leaves one out, the value the checkpoints' code uses then is
// taken (docs/model-format.md lists them), and a field the networks need that has no such value
// is an error. The result is checked by the networks' own rules and across the networks (the
// encoder's input is the preprocessor's output, the joint's inputs are the encoder's and the
// prediction network's widths). ConversionError(invalidConfiguration) names the field at fault.
struct NemoModelConfig {
    networks::MelPreprocessorConfig preprocessor;
    networks::FastConformerConfig encoder;
    networks::PredictionNetworkConfig decoder;
    networks::JointNetworkConfig joint;  // top_k 0
    // The archive member of the SentencePiece model the yaml names ("nemo:<name>"), if it names one.
    std::optional<std::string> tokenizerModel;

    static NemoModelConfig parse(std::string_view yaml);
};

}  // namespace sonwright::convert
