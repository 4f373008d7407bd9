#pragma once

#include "Platform/ModelRuntime/ModelDescription.hpp"
#include "Platform/ModelRuntime/Tensor.hpp"
#include "Sonwright/Networks/MelPreprocessor.hpp"
#include "Sonwright/Networks/NetworkWeights.hpp"

#include <cstdint>
#include <filesystem>
#include <utility>
#include <vector>

// Model folders with random weights for the engine's network tests.
namespace sonwright::testing {

// Random weights for each named shape: matrices scaled by their fan-in, normalisation gains near
// 1, variances positive, the rest small. The same seed gives the same tensors.
networks::TensorMap randomWeights(const std::vector<std::pair<std::string, quillmere::runtime::Shape>>& shapes,
                                  std::uint64_t seed, quillmere::runtime::DataType type);

// The filterbank and window a preprocessor carries, as the checkpoints do.
networks::TensorMap preprocessorTensors(const networks::MelPreprocessorConfig& config);

// One model folder: model.gguf with the description, the hyper-parameters and the tensors.
void writeModelFolder(const std::filesystem::path& folder, const quillmere::runtime::ModelDescription& description,
                      const networks::Metadata& metadata, const networks::TensorMap& tensors);

}  // namespace sonwright::testing
