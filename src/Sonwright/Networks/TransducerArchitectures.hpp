#pragma once

#include "Platform/ModelRuntime/ArchitectureRegistry.hpp"

// The networks of the transducer model set, for the model runtime: the log-mel preprocessor
// ("tdt.preprocessor"), the FastConformer encoder ("tdt.encoder"), the prediction network
// ("tdt.decoder"), the joint network with its decision ("tdt.joint"), and the preprocessor with
// the encoder compiled in ("tdt.preprocessor_encoder"). docs/model-format.md
// lists each one's hyper-parameters, tensors and features.
namespace sonwright::networks {

// Registers the five architectures (replacing earlier registrations of the same names). The
// recognizer calls it before loading a model set; calling it again is harmless.
void registerTransducerArchitectures(
    quillmere::runtime::ArchitectureRegistry& registry = quillmere::runtime::ArchitectureRegistry::shared());

}  // namespace sonwright::networks
