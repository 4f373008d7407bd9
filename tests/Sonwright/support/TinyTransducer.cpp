#include "Sonwright/support/TinyTransducer.hpp"

#include "Platform/ModelRuntime/Gguf.hpp"
#include "Platform/ModelRuntime/Half.hpp"
#include "Platform/ModelRuntime/ModelFolder.hpp"
#include "Sonwright/Networks/FusedFrontEnd.hpp"
#include "Sonwright/Networks/TransducerArchitectures.hpp"
#include "Sonwright/Shared/AudioMelSpectrogram.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>

namespace sonwright::testing {

using quillmere::runtime::DataType;
using quillmere::runtime::GgufWriter;
using quillmere::runtime::ModelDescription;
using quillmere::runtime::Shape;
using quillmere::runtime::Tensor;

namespace {

// splitmix64: fast, and the same numbers on every machine.
struct Random {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    float uniform(float low, float high) {
        return low + (high - low) * static_cast<float>(next() >> 40) * (1.0f / 16777216.0f);
    }
};

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// How a tensor's values are drawn: uniform in [low, high).
struct Draw {
    float low, high;
};

Draw drawFor(const std::string& name, const Shape& shape) {
    if (endsWith(name, "running_var")) return {0.5f, 1.5f};
    if (endsWith(name, ".weight") && name.find("norm") != std::string::npos) return {0.9f, 1.1f};
    if (shape.size() >= 2) {
        std::int64_t fanIn = 1;
        for (std::size_t i = 1; i < shape.size(); ++i) fanIn *= shape[i];
        const float scale = 1.0f / std::sqrt(static_cast<float>(fanIn));
        return {-scale, scale};
    }
    return {-0.1f, 0.1f};
}

std::string defaultPiece(std::int64_t id) {
    return id % 4 == 0 ? "\xE2\x96\x81w" + std::to_string(id) : "p" + std::to_string(id);
}

}  // namespace

TinyTransducerSpec TinyTransducerSpec::fullSize() {
    TinyTransducerSpec spec;
    spec.dModel = 1024;
    spec.heads = 8;
    spec.layers = 24;
    spec.ffExpansion = 4;
    spec.convKernel = 9;
    spec.subsamplingChannels = 256;
    spec.jointHidden = 640;
    spec.weightType = DataType::float32;
    return spec;
}

networks::MelPreprocessorConfig TinyTransducerSpec::preprocessorConfig() const {
    networks::MelPreprocessorConfig c;
    c.features = melBins;
    return c;
}

networks::FastConformerConfig TinyTransducerSpec::encoderConfig() const {
    networks::FastConformerConfig c;
    c.featIn = melBins;
    c.nLayers = layers;
    c.dModel = dModel;
    c.nHeads = heads;
    c.ffExpansionFactor = ffExpansion;
    c.convKernelSize = convKernel;
    c.subsamplingFactor = subsamplingFactor;
    c.subsamplingConvChannels = subsamplingChannels;
    c.xscaling = xscaling;
    c.featOut = encoderWidth;
    c.weightPrecision = encoderPrecision;
    return c;
}

networks::PredictionNetworkConfig TinyTransducerSpec::decoderConfig() const {
    networks::PredictionNetworkConfig c;
    c.vocabSize = vocabularySize;
    c.predHidden = predHidden;
    c.predRnnLayers = decoderLayers;
    c.weightPrecision = stepPrecision;
    return c;
}

networks::JointNetworkConfig TinyTransducerSpec::jointConfig(std::int64_t topK) const {
    networks::JointNetworkConfig c;
    c.encoderHidden = encoderWidth;
    c.predHidden = predHidden;
    c.jointHidden = jointHidden;
    c.numClasses = vocabularySize;
    c.durations = durations;
    c.topK = topK;
    c.weightPrecision = stepPrecision;
    return c;
}

networks::TensorMap randomWeights(const std::vector<std::pair<std::string, Shape>>& shapes, std::uint64_t seed,
                                  DataType type) {
    networks::TensorMap tensors;
    Random random{seed};
    for (const auto& [name, shape] : shapes) {
        const Draw draw = drawFor(name, shape);
        Tensor values = Tensor::allocate(shape, DataType::float32, false);
        float* data = values.data<float>();
        for (std::int64_t i = 0; i < values.count(); ++i) data[i] = random.uniform(draw.low, draw.high);
        tensors.emplace(name, type == DataType::float32 ? values : values.converted(type));
    }
    return tensors;
}

networks::TensorMap preprocessorTensors(const networks::MelPreprocessorConfig& config) {
    const auto window = AudioMelSpectrogram::createHannWindow(config.winLength(), false);
    std::vector<float> bank;
    for (const auto& band : AudioMelSpectrogram::createMelFilterbank(
             config.nFFT, config.features, config.sampleRate, 0.0f, static_cast<float>(config.sampleRate) / 2.0f)) {
        bank.insert(bank.end(), band.begin(), band.end());
    }
    networks::TensorMap tensors;
    tensors.emplace("preprocessor.featurizer.window", Tensor::fromValues<float>({config.winLength()}, window));
    tensors.emplace("preprocessor.featurizer.fb",
                    Tensor::fromValues<float>({1, config.features, config.nFFT / 2 + 1}, bank));
    return tensors;
}

void writeModelFolder(const std::filesystem::path& folder, const ModelDescription& description,
                      const networks::Metadata& metadata, const networks::TensorMap& tensors) {
    std::filesystem::create_directories(folder);
    GgufWriter writer;
    description.writeTo(writer);
    for (const auto& [key, value] : metadata) writer.set(key, value);
    for (const auto& [name, tensor] : tensors) writer.addTensor(name, tensor);
    writer.write(quillmere::runtime::modelWeightsPath(folder));
}

void writeTinyTransducer(const std::filesystem::path& folder, const TinyTransducerSpec& spec) {
    networks::registerTransducerArchitectures();
    std::filesystem::create_directories(folder);
    std::uint64_t seed = spec.seed * 1000;

    const auto preprocessor = spec.preprocessorConfig();
    const auto frontTensors = preprocessorTensors(preprocessor);
    const auto encoder = spec.encoderConfig();
    auto encoderTensors = randomWeights(encoder.tensorShapes(), ++seed, spec.weightType);
    if (spec.fusedEncoder) {
        auto metadata = preprocessor.metadata();
        const auto encoderMetadata = encoder.metadata();
        metadata.insert(metadata.end(), encoderMetadata.begin(), encoderMetadata.end());
        encoderTensors.insert(frontTensors.begin(), frontTensors.end());
        writeModelFolder(folder / spec.preprocessorFolder, networks::fusedFrontEndDescription(encoder), metadata,
                         encoderTensors);
    } else {
        writeModelFolder(folder / spec.preprocessorFolder, preprocessor.description(), preprocessor.metadata(),
                         frontTensors);
        writeModelFolder(folder / spec.encoderFolder, encoder.description(), encoder.metadata(), encoderTensors);
    }

    const auto decoder = spec.decoderConfig();
    writeModelFolder(folder / spec.decoderFolder, decoder.description(), decoder.metadata(),
                     randomWeights(decoder.tensorShapes(), ++seed, spec.weightType));
    // Every joint folder holds the same weights; they differ in their top-K outputs only.
    auto jointWeights = randomWeights(spec.jointConfig(0).tensorShapes(), ++seed, spec.weightType);
    if (spec.blankLogitOffset != 0) {
        auto& bias = jointWeights.at("joint.joint_net.2.bias");
        Tensor values = bias.converted(DataType::float32);
        values.data<float>()[spec.vocabularySize] += spec.blankLogitOffset;
        bias = spec.weightType == DataType::float32 ? values : values.converted(spec.weightType);
    }
    for (const auto& joint : spec.jointFolders) {
        const auto config = spec.jointConfig(joint.topK);
        writeModelFolder(folder / joint.name, config.description(), config.metadata(), jointWeights);
    }

    nlohmann::json pieces = nlohmann::json::object();
    for (std::int64_t id = 0; id < spec.vocabularySize; ++id) {
        pieces[std::to_string(id)] = id < static_cast<std::int64_t>(spec.vocabulary.size())
                                         ? spec.vocabulary[static_cast<std::size_t>(id)]
                                         : defaultPiece(id);
    }
    std::ofstream(folder / spec.vocabularyFile) << pieces.dump();
}

}  // namespace sonwright::testing
