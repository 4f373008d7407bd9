#include "onnx-to-model/SileroVadConverter.hpp"

#include "Platform/ModelRuntime/Gguf.hpp"
#include "Platform/ModelRuntime/ModelDescription.hpp"
#include "Sonwright/Networks/SileroVad.hpp"
#include "onnx-to-model/OnnxGraph.hpp"

namespace quillmere::onnx {

namespace {

using namespace quillmere::runtime;
namespace Silero = sonwright::SileroVad;

[[noreturn]] void unsupported(const std::string& what) { throw ConversionError("unsupported Silero graph: " + what); }

const ConstantTensor& floats(const Graph& graph, const std::string& name, const Shape& shape) {
    const auto* c = graph.constant(name);
    if (!c || c->floats.empty()) unsupported("no float constant " + name);
    if (c->shape != shape) unsupported(name + " has shape " + shapeText(c->shape) + ", expected " + shapeText(shape));
    return *c;
}

// The convolution whose weight is the named constant.
const Node& convolutionOf(const Graph& graph, const std::string& weight) {
    for (const Node* n : graph.nodesOf("Conv")) {
        if (n->inputs.size() >= 2 && n->inputs[1] == weight) return *n;
    }
    unsupported("no convolution reads " + weight);
}

void expectAttribute(const Node& node, const std::string& key, const std::vector<std::int64_t>& expected) {
    auto it = node.integerAttributes.find(key);
    const std::vector<std::int64_t> none;
    const auto& actual = it == node.integerAttributes.end() ? none : it->second;
    if (actual != expected) unsupported(node.name + " has another " + key);
}

void checkOperations(const Graph& graph) {
    const Node& stft = convolutionOf(graph, "stft.forward_basis_buffer");
    expectAttribute(stft, "kernel_shape", {Silero::windowSamples});
    expectAttribute(stft, "strides", {Silero::hopSamples});
    expectAttribute(stft, "pads", {0, 0});
    for (int i = 0; i < 4; ++i) {
        const Node& conv = convolutionOf(graph, "encoder." + std::to_string(i) + ".reparam_conv.weight");
        expectAttribute(conv, "kernel_shape", {3});
        expectAttribute(conv, "pads", {1, 1});
        expectAttribute(conv, "strides", {Silero::encoderStrides[i]});
    }
    expectAttribute(convolutionOf(graph, "decoder.decoder.2.weight"), "kernel_shape", {1});

    // The samples are reflected past their end before the STFT.
    auto pads = graph.nodesOf("Pad");
    if (pads.size() != 1 || pads.front()->stringAttributes.count("mode") == 0 ||
        pads.front()->stringAttributes.at("mode") != "reflect") {
        unsupported("the STFT input is not reflection-padded");
    }
    const auto* padding = graph.constant("/stft/padding/Constant_1_output_0");
    if (!padding || padding->integers != std::vector<std::int64_t>{0, Silero::reflectPadding}) {
        unsupported("the STFT padding is not 64 samples at the end");
    }
    auto lstms = graph.nodesOf("LSTM");
    if (lstms.empty()) unsupported("no LSTM");
    for (const Node* lstm : lstms) expectAttribute(*lstm, "hidden_size", {Silero::stateSize});
    if (graph.nodesOf("Sigmoid").empty() || graph.nodesOf("Sqrt").empty()) {
        unsupported("no magnitude or no sigmoid output");
    }
}

Tensor tensorOf(const ConstantTensor& c) {
    return Tensor::fromValues<float>(Shape(c.shape.begin(), c.shape.end()), c.floats);
}

}  // namespace

void convertSileroVad(const std::filesystem::path& onnxFile, const std::filesystem::path& modelFolder,
                      std::int64_t steps) {
    if (steps < 1 || steps > 1024) throw ConversionError("steps must be 1 to 1024");
    const Graph graph = Graph::sampleRateBranch(onnxFile, 16000);
    checkOperations(graph);

    const std::int64_t state = Silero::stateSize, bins = Silero::frequencyBins;
    GgufWriter writer;
    ModelDescription description;
    description.architecture = Silero::architecture;
    description.inputs = {{"audio_input",
                           FeatureRole::input,
                           DataType::float32,
                           {1, Silero::contextSamples + steps * Silero::stepSamples}},
                          {"hidden_state", FeatureRole::input, DataType::float32, {1, state}},
                          {"cell_state", FeatureRole::input, DataType::float32, {1, state}}};
    description.outputs = {{"vad_output", FeatureRole::output, DataType::float32, {1, 1}},
                           {"new_hidden_state", FeatureRole::output, DataType::float32, {1, state}},
                           {"new_cell_state", FeatureRole::output, DataType::float32, {1, state}}};
    description.writeTo(writer);
    writer.setUInt32("sonwright.silero_vad.sample_rate", 16000);
    writer.setString("sonwright.silero_vad.source", onnxFile.filename().string());

    writer.addTensor("stft.forward_basis_buffer",
                     tensorOf(floats(graph, "stft.forward_basis_buffer", {2 * bins, 1, Silero::windowSamples})));
    std::int64_t channels = bins;
    for (int i = 0; i < 4; ++i) {
        const std::string prefix = "encoder." + std::to_string(i) + ".reparam_conv.";
        const std::int64_t out = Silero::encoderChannels[i];
        writer.addTensor(prefix + "weight", tensorOf(floats(graph, prefix + "weight", {out, channels, 3})));
        writer.addTensor(prefix + "bias", tensorOf(floats(graph, prefix + "bias", {out})));
        channels = out;
    }
    for (const char* name : {"decoder.rnn.weight_ih", "decoder.rnn.weight_hh"}) {
        writer.addTensor(name, tensorOf(floats(graph, name, {4 * state, state})));
    }
    for (const char* name : {"decoder.rnn.bias_ih", "decoder.rnn.bias_hh"}) {
        writer.addTensor(name, tensorOf(floats(graph, name, {4 * state})));
    }
    writer.addTensor("decoder.decoder.2.weight", tensorOf(floats(graph, "decoder.decoder.2.weight", {1, state, 1})));
    writer.addTensor("decoder.decoder.2.bias", tensorOf(floats(graph, "decoder.decoder.2.bias", {1})));

    std::filesystem::create_directories(modelFolder);
    writer.write(modelFolder / "model.gguf");
}

}  // namespace quillmere::onnx
