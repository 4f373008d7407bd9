#pragma once

#include "Platform/ModelRuntime/ModelDescription.hpp"
#include "Platform/ModelRuntime/PreparedLinear.hpp"
#include "Platform/ModelRuntime/Tensor.hpp"
#include "Sonwright/Networks/FastConformerEncoder.hpp"
#include "Sonwright/Networks/JointNetwork.hpp"
#include "Sonwright/Networks/MelPreprocessor.hpp"
#include "Sonwright/Networks/NetworkWeights.hpp"
#include "Sonwright/Networks/PredictionNetwork.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// A tiny transducer model set with the real layer structure and random weights, written as the
// model folders the engine loads. Its features have the shapes of the real set (128 mel bins,
// 1024-wide encoder frames, a 640-wide two-layer prediction network, 8192 tokens and the blank,
// five duration classes) while the encoder inside is a few dozen units wide: the encoder ends in
// an output projection to the frame width, as the checkpoints allow. Every test that needs a
// model set on disk makes one here; the four networks register themselves on the first write.
namespace sonwright::testing {

struct TinyJointFolder {
    std::string name;
    std::int64_t topK = 0;
};

struct TinyTransducerSpec {
    // What the rest of the engine sees.
    std::int64_t melBins = 128;
    std::int64_t encoderWidth = 1024;
    std::int64_t predHidden = 640;
    std::int64_t decoderLayers = 2;
    std::int64_t vocabularySize = 8192;  // without the blank, whose id is vocabularySize
    std::vector<std::int64_t> durations = {0, 1, 2, 3, 4};
    // The small inside.
    std::int64_t dModel = 16, heads = 2, layers = 2, ffExpansion = 2, convKernel = 9;
    std::int64_t subsamplingChannels = 4, subsamplingFactor = 8, jointHidden = 16;
    bool xscaling = true;
    quillmere::runtime::DataType weightType = quillmere::runtime::DataType::float16;
    // The encoder's "weight_precision" key; none: its weights keep the element type they are stored in.
    std::optional<quillmere::runtime::WeightPrecision> encoderPrecision;
    // The prediction network's and the joint's "weight_precision" keys; none: float32 products.
    std::optional<quillmere::runtime::WeightPrecision> stepPrecision;
    std::uint64_t seed = 1;
    // Added to the blank's output bias: random weights answer a token almost every frame, and a
    // positive offset makes the joint answer the blank on most frames, as it does on speech.
    float blankLogitOffset = 0;
    // The folder's layout: the v3 names by default. With fusedEncoder the preprocessor folder
    // holds the encoder too and no encoder folder is written.
    bool fusedEncoder = false;
    std::string preprocessorFolder = "Preprocessor.mlmodelc";
    std::string encoderFolder = "Encoder.mlmodelc";
    std::string decoderFolder = "Decoder.mlmodelc";
    std::vector<TinyJointFolder> jointFolders = {{"JointDecision.mlmodelc", 0}, {"JointDecisionv3.mlmodelc", 64}};
    std::string vocabularyFile = "parakeet_vocab.json";
    // Pieces by token id; empty: made up ("▁w<id>" for every fourth id, "p<id>" otherwise).
    std::vector<std::string> vocabulary;

    // The full-size set (24 encoder layers of width 1024, 8 heads, feed-forward 4096, kernel 9,
    // 256 subsampling channels, a 640-wide joint) with float32 weights, for benchmarks.
    static TinyTransducerSpec fullSize();

    networks::MelPreprocessorConfig preprocessorConfig() const;
    networks::FastConformerConfig encoderConfig() const;
    networks::PredictionNetworkConfig decoderConfig() const;
    networks::JointNetworkConfig jointConfig(std::int64_t topK) const;
};

// Random weights for each named shape: matrices scaled by their fan-in, normalisation gains near
// 1, variances positive, the rest small. The same seed gives the same tensors.
networks::TensorMap randomWeights(const std::vector<std::pair<std::string, quillmere::runtime::Shape>>& shapes,
                                  std::uint64_t seed, quillmere::runtime::DataType type);

// The filterbank and window a preprocessor carries, as the checkpoints do.
networks::TensorMap preprocessorTensors(const networks::MelPreprocessorConfig& config);

// One model folder: model.gguf with the description, the hyper-parameters and the tensors.
void writeModelFolder(const std::filesystem::path& folder, const quillmere::runtime::ModelDescription& description,
                      const networks::Metadata& metadata, const networks::TensorMap& tensors);

// Writes the model set into `folder` (created if needed) and registers the architectures.
void writeTinyTransducer(const std::filesystem::path& folder, const TinyTransducerSpec& spec = {});

}  // namespace sonwright::testing
