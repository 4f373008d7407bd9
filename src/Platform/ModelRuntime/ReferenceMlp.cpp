#include "Platform/ModelRuntime/ArchitectureRegistry.hpp"
#include "Platform/ModelRuntime/Gguf.hpp"
#include "Platform/ModelRuntime/Kernels.hpp"
#include "Platform/ModelRuntime/PreparedLinear.hpp"

#include <algorithm>
#include <cstring>

namespace quillmere::runtime {

namespace {

[[noreturn]] void unfit(const std::string& message) {
    throw RuntimeError(RuntimeError::Kind::featureMismatch, "reference.mlp: " + message);
}

struct DenseLayer {
    PreparedLinear linear;  // float16 weights stay float16, used in place from the weight file
    std::int64_t in = 0, out = 0;
};

class ReferenceMlp final : public Program {
public:
    ReferenceMlp(std::vector<DenseLayer> layers, kernels::Activation activation, bool hasMemory)
        : layers_(std::move(layers)), activation_(activation), hasMemory_(hasMemory) {
        for (const auto& l : layers_) widest_ = std::max(widest_, l.out);
    }

    std::size_t workspaceHint() const override { return static_cast<std::size_t>(2 * widest_) * sizeof(float); }

    void run(RunContext& context, Bindings& bindings) const override {
        const Tensor& input = bindings.input("input");
        if (input.rank() != 2 || input.dim(1) != layers_.front().in) {
            unfit("input " + shapeText(input.shape()) + " needs " + std::to_string(layers_.front().in) + " columns");
        }
        const std::int64_t rows = input.dim(0);
        // The input may be any strided view; the layers read it as rows of `in` values.
        Tensor dense = input.isContiguous() ? input : input.clone();
        const float* x = dense.data<float>();
        std::int64_t ldx = layers_.front().in;
        float* buffers[2] = {context.workspace.floats(static_cast<std::size_t>(rows * widest_)),
                             context.workspace.floats(static_cast<std::size_t>(rows * widest_))};
        for (std::size_t i = 0; i < layers_.size(); ++i) {
            const auto& layer = layers_[i];
            float* y = buffers[i % 2];
            float* scratch = context.workspace.floats(layer.linear.workspaceSize(rows, context.compute));
            kernels::linear(context.compute, rows, x, ldx, layer.linear, y, layer.out, scratch);
            if (i + 1 < layers_.size()) kernels::activate(context.compute, activation_, rows * layer.out, y, y);
            x = y;
            ldx = layer.out;
        }
        const std::int64_t width = layers_.back().out;
        Tensor& output = bindings.output("output", {rows, width});
        Tensor result = Tensor::borrow(const_cast<float*>(x), {rows, width}, DataType::float32);
        if (hasMemory_) {
            Tensor& memory = bindings.state("memory");
            if (memory.shape() != Shape{width}) unfit("state memory must have shape [" + std::to_string(width) + "]");
            kernels::binary(context.compute, kernels::BinaryOp::add, result, memory, result);
            if (rows > 0) memory.copyFrom(result.select(0, rows - 1));
        }
        output.copyFrom(result);
    }

private:
    std::vector<DenseLayer> layers_;
    kernels::Activation activation_;
    bool hasMemory_;
    std::int64_t widest_ = 0;
};

kernels::Activation activationNamed(const std::string& name) {
    using kernels::Activation;
    const std::pair<const char*, Activation> table[] = {{"identity", Activation::identity}, {"relu", Activation::relu},
                                                        {"relu6", Activation::relu6},       {"silu", Activation::silu},
                                                        {"elu", Activation::elu},           {"tanh", Activation::tanh},
                                                        {"sigmoid", Activation::sigmoid}};
    for (const auto& [n, a] : table) {
        if (name == n) return a;
    }
    unfit("unknown activation '" + name + "'");
}

std::shared_ptr<const Program> buildReferenceMlp(const GgufFile& weights, const ModelDescription& description) {
    const auto count = weights.integer("reference.mlp.layers", 1);
    if (count < 1 || count > 1024) unfit("layer count " + std::to_string(count));
    std::vector<DenseLayer> layers;
    for (std::int64_t i = 0; i < count; ++i) {
        const std::string prefix = "layers." + std::to_string(i);
        DenseLayer layer;
        const Tensor weight = weights.requireTensor(prefix + ".weight");
        const Tensor bias = weights.requireTensor(prefix + ".bias");
        if (weight.rank() != 2 || weight.count() == 0 || bias.shape() != Shape{weight.dim(0)}) {
            unfit(prefix + " has weight " + shapeText(weight.shape()) + " and bias " + shapeText(bias.shape()));
        }
        layer.linear = PreparedLinear::prepare(weight, bias);
        layer.out = weight.dim(0);
        layer.in = weight.dim(1);
        if (!layers.empty() && layers.back().out != layer.in) unfit(prefix + " does not follow the previous layer");
        layers.push_back(std::move(layer));
    }
    const auto* input = description.input("input");
    const auto* output = description.output("output");
    if (!input || !output) unfit("needs an input 'input' and an output 'output'");
    if (input->dataType != DataType::float32 || input->shape.size() != 2 ||
        (input->shape[1] != -1 && input->shape[1] != layers.front().in)) {
        unfit("input must be float32 [rows, " + std::to_string(layers.front().in) + "]");
    }
    if ((output->dataType != DataType::float32 && output->dataType != DataType::float16) || output->shape.size() != 2) {
        unfit("output must be float32 or float16 [rows, out]");
    }
    const auto* memory = description.state("memory");
    if (memory && (memory->dataType != DataType::float32 || memory->shape != Shape{layers.back().out})) {
        unfit("state memory must be float32 [" + std::to_string(layers.back().out) + "]");
    }
    return std::make_shared<ReferenceMlp>(
        std::move(layers), activationNamed(weights.string("reference.mlp.activation", "relu")), memory != nullptr);
}

}  // namespace

void registerReferenceArchitecture(ArchitectureRegistry& registry) { registry.add("reference.mlp", buildReferenceMlp); }

}  // namespace quillmere::runtime
