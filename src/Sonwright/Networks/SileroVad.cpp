#include "Sonwright/Networks/SileroVad.hpp"

#include "Platform/ModelRuntime/ArchitectureRegistry.hpp"
#include "Platform/ModelRuntime/Gguf.hpp"
#include "Platform/ModelRuntime/Kernels.hpp"
#include "Sonwright/Networks/DenseWeight.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace sonwright {

namespace {

using namespace quillmere::runtime;
using namespace SileroVad;
using networks::DenseWeight;
using networks::LinearTensors;

[[noreturn]] void unfit(const std::string& message) {
    throw RuntimeError(RuntimeError::Kind::featureMismatch, std::string(architecture) + ": " + message);
}

Tensor floatTensor(const GgufFile& weights, const std::string& name, const Shape& shape) {
    Tensor t = weights.requireTensor(name);
    if (t.dataType() != DataType::float32) t = t.converted(DataType::float32);
    if (!t.isContiguous()) t = t.clone();
    if (t.shape() != shape) unfit(name + " has shape " + shapeText(t.shape()) + ", expected " + shapeText(shape));
    return t;
}

// Frames after a kernel-3, padding-1 convolution of the given stride.
constexpr std::int64_t convolvedLength(std::int64_t length, std::int64_t stride) { return (length - 1) / stride + 1; }

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// Weights laid out once at load for the products the program runs, over time-major rows (one row
// per frame), so no call packs a weight.
struct EncoderLayer {
    DenseWeight conv;  // [out, 3*in]: the three taps of all input channels, tap-major
    std::int64_t in = 0, out = 0, stride = 1;
};

// A kernel-3, padding-1 convolution as one product: row (step, t) of the unfolded input holds the
// input frames t*stride-1, t*stride and t*stride+1 of its own step, zero outside that step.
void unfold(const float* input, std::int64_t steps, std::int64_t length, std::int64_t channels, std::int64_t stride,
            std::int64_t outLength, float* columns) {
    const std::size_t rowBytes = static_cast<std::size_t>(channels) * sizeof(float);
    for (std::int64_t s = 0; s < steps; ++s) {
        for (std::int64_t t = 0; t < outLength; ++t) {
            float* row = columns + (s * outLength + t) * 3 * channels;
            for (std::int64_t k = 0; k < 3; ++k) {
                const std::int64_t src = t * stride + k - 1;
                if (src >= 0 && src < length) {
                    std::memcpy(row + k * channels, input + (s * length + src) * channels, rowBytes);
                } else {
                    std::memset(row + k * channels, 0, rowBytes);
                }
            }
        }
    }
}

class SileroVadProgram final : public Program {
public:
    SileroVadProgram(DenseWeight basis, std::vector<EncoderLayer> encoder, DenseWeight inputProjection,
                     DenseWeight recurrent, Tensor decoderWeight, float decoderBias)
        : basis_(std::move(basis)), encoder_(std::move(encoder)), inputProjection_(std::move(inputProjection)),
          recurrent_(std::move(recurrent)), decoderWeight_(std::move(decoderWeight)), decoderBias_(decoderBias) {}

    void run(RunContext& runContext, Bindings& bindings) const override {
        // A few hundred thousand multiply-adds per step: splitting them over threads costs more
        // than it saves, whatever thread budget the model was loaded with.
        RunContext context{Compute::singleThread(), runContext.workspace};
        const Tensor& audioInput = bindings.input("audio_input");
        const Tensor& hiddenInput = bindings.input("hidden_state");
        const Tensor& cellInput = bindings.input("cell_state");
        const std::int64_t length = audioInput.count();
        if (length < contextSamples + stepSamples || (length - contextSamples) % stepSamples != 0) {
            unfit("audio_input needs 64 samples of context and a whole number of 512-sample steps, not " +
                  std::to_string(length));
        }
        const std::int64_t steps = (length - contextSamples) / stepSamples;
        Tensor audio = audioInput.isContiguous() ? audioInput : audioInput.clone();
        Tensor hiddenDense = hiddenInput.isContiguous() ? hiddenInput : hiddenInput.clone();
        Tensor cellDense = cellInput.isContiguous() ? cellInput : cellInput.clone();

        Workspace& ws = context.workspace;
        float* h = ws.floats(stateSize);
        float* c = ws.floats(stateSize);
        std::memcpy(h, hiddenDense.data<float>(), stateSize * sizeof(float));
        std::memcpy(c, cellDense.data<float>(), stateSize * sizeof(float));

        const float* encoded = encode(context, audio.data<float>(), steps);

        // The input projection of every step at once, both biases included: [steps, 4*state].
        float* projected = ws.floats(static_cast<std::size_t>(steps * 4 * stateSize));
        apply(context, inputProjection_, steps, encoded, stateSize, projected, 4 * stateSize);

        float* recurrent = ws.floats(4 * stateSize);
        float probability = 0.0f;
        float previous = -1.0f;  // no step before the first
        const float* w = decoderWeight_.data<float>();
        for (std::int64_t s = 0; s < steps; ++s) {
            float* gates = projected + s * 4 * stateSize;
            apply(context, recurrent_, 1, h, stateSize, recurrent, 4 * stateSize);
            kernels::addScaled(4 * stateSize, gates, recurrent, 1.0f, gates);
            kernels::lstmUpdate(stateSize, gates, c, h, c);
            float logit = decoderBias_;
            for (std::int64_t j = 0; j < stateSize; ++j) logit += w[j] * std::max(h[j], 0.0f);
            // The highest probability two consecutive steps (64 ms) both reach: a word much shorter
            // than the window still counts, while the one fading step after a word, or a click,
            // does not. A window of one step answers with that step.
            const float current = sigmoid(logit);
            if (steps == 1) probability = current;
            if (previous >= 0.0f) probability = std::max(probability, std::min(previous, current));
            previous = current;
        }

        *bindings.output("vad_output", {1, 1}).data<float>() = probability;
        bindings.output("new_hidden_state", {1, stateSize})
            .copyFrom(Tensor::borrow(h, {1, stateSize}, DataType::float32));
        bindings.output("new_cell_state", {1, stateSize})
            .copyFrom(Tensor::borrow(c, {1, stateSize}, DataType::float32));
    }

private:
    static void apply(RunContext& context, const DenseWeight& weight, std::int64_t rows, const float* x,
                      std::int64_t ldx, float* y, std::int64_t ldy) {
        weight.apply(context.compute, rows, x, ldx, y, ldy, networks::productScratch(context, weight, rows));
    }

    // STFT magnitudes and the encoder for all steps; returns [steps, 128 channels].
    const float* encode(RunContext& context, const float* audio, std::int64_t steps) const {
        Workspace& ws = context.workspace;
        const std::int64_t framesPerStep =
            (stepSamples + contextSamples + reflectPadding - windowSamples) / hopSamples + 1;
        const std::int64_t frameCount = steps * framesPerStep;
        float* frames = ws.floats(static_cast<std::size_t>(frameCount * windowSamples));
        float padded[contextSamples + stepSamples + reflectPadding];
        for (std::int64_t s = 0; s < steps; ++s) {
            const float* window = audio + s * stepSamples;
            const std::int64_t n = contextSamples + stepSamples;
            std::memcpy(padded, window, n * sizeof(float));
            for (std::int64_t j = 0; j < reflectPadding; ++j) padded[n + j] = window[n - 2 - j];
            for (std::int64_t t = 0; t < framesPerStep; ++t) {
                std::memcpy(frames + (s * framesPerStep + t) * windowSamples, padded + t * hopSamples,
                            windowSamples * sizeof(float));
            }
        }
        const std::int64_t basisRows = 2 * frequencyBins;
        float* spectrum = ws.floats(static_cast<std::size_t>(frameCount * basisRows));
        apply(context, basis_, frameCount, frames, windowSamples, spectrum, basisRows);

        // Magnitudes, time-major: [steps * frames, bins].
        float* current = ws.floats(static_cast<std::size_t>(frameCount * frequencyBins));
        for (std::int64_t f = 0; f < frameCount; ++f) {
            const float* row = spectrum + f * basisRows;
            float* magnitude = current + f * frequencyBins;
            for (std::int64_t k = 0; k < frequencyBins; ++k) {
                const float re = row[k], im = row[frequencyBins + k];
                magnitude[k] = std::sqrt(re * re + im * im);
            }
        }

        std::int64_t length = framesPerStep;
        for (const auto& layer : encoder_) {
            const std::int64_t outLength = convolvedLength(length, layer.stride);
            const std::int64_t rows = steps * outLength;
            float* columns = ws.floats(static_cast<std::size_t>(rows * 3 * layer.in));
            unfold(current, steps, length, layer.in, layer.stride, outLength, columns);
            float* out = ws.floats(static_cast<std::size_t>(rows * layer.out));
            apply(context, layer.conv, rows, columns, 3 * layer.in, out, layer.out);
            kernels::activate(context.compute, kernels::Activation::relu, rows * layer.out, out, out);
            current = out;
            length = outLength;
        }
        if (length != 1) unfit("the encoder must end in one frame per step");
        return current;
    }

    DenseWeight basis_;  // [2*bins, window]: real rows, then imaginary rows
    std::vector<EncoderLayer> encoder_;
    DenseWeight inputProjection_;  // [4*state, state] with both LSTM biases, all steps at once
    DenseWeight recurrent_;        // [4*state, state], one matrix-vector product per step
    Tensor decoderWeight_;         // [state]
    float decoderBias_;
};

void requireFeature(const FeatureDescription* feature, const char* name, const Shape& shape) {
    if (!feature) unfit(std::string("needs the feature ") + name);
    if (feature->dataType != DataType::float32) unfit(std::string(name) + " must be float32");
    if (feature->shape != shape) {
        unfit(std::string(name) + " must have shape " + shapeText(shape) + ", not " + shapeText(feature->shape));
    }
}

std::shared_ptr<const Program> buildSileroVad(const GgufFile& weights, const ModelDescription& description) {
    Tensor basis = floatTensor(weights, "stft.forward_basis_buffer", {2 * frequencyBins, 1, windowSamples});
    std::vector<EncoderLayer> encoder;
    std::int64_t channels = frequencyBins;
    for (int i = 0; i < 4; ++i) {
        const std::string prefix = "encoder." + std::to_string(i) + ".reparam_conv.";
        EncoderLayer layer;
        layer.in = channels;
        layer.out = encoderChannels[i];
        layer.stride = encoderStrides[i];
        const Tensor weight = floatTensor(weights, prefix + "weight", {layer.out, layer.in, 3});
        // [out, in, tap] -> [out, tap, in], the order of the unfolded rows.
        std::vector<float> tapMajor(static_cast<std::size_t>(layer.out * 3 * layer.in));
        const float* w = weight.data<float>();
        for (std::int64_t o = 0; o < layer.out; ++o) {
            for (std::int64_t ch = 0; ch < layer.in; ++ch) {
                for (std::int64_t k = 0; k < 3; ++k) {
                    tapMajor[static_cast<std::size_t>((o * 3 + k) * layer.in + ch)] = w[(o * layer.in + ch) * 3 + k];
                }
            }
        }
        layer.conv = DenseWeight::forRows({Tensor::fromValues<float>({layer.out, 3 * layer.in}, tapMajor),
                                           floatTensor(weights, prefix + "bias", {layer.out})});
        channels = layer.out;
        encoder.push_back(std::move(layer));
    }
    Tensor wih = floatTensor(weights, "decoder.rnn.weight_ih", {4 * stateSize, stateSize});
    Tensor whh = floatTensor(weights, "decoder.rnn.weight_hh", {4 * stateSize, stateSize});
    Tensor bih = floatTensor(weights, "decoder.rnn.bias_ih", {4 * stateSize});
    Tensor bhh = floatTensor(weights, "decoder.rnn.bias_hh", {4 * stateSize});
    Tensor decoderWeight = floatTensor(weights, "decoder.decoder.2.weight", {1, stateSize, 1});
    Tensor decoderBias = floatTensor(weights, "decoder.decoder.2.bias", {1});

    const auto* audio = description.input("audio_input");
    if (!audio || audio->shape.size() != 2 || audio->shape[0] != 1) unfit("needs an input audio_input [1, samples]");
    const std::int64_t samples = audio->shape[1];
    if (audio->dataType != DataType::float32 || samples < contextSamples + stepSamples ||
        (samples - contextSamples) % stepSamples != 0) {
        unfit("audio_input must be float32 [1, 64 + a multiple of 512]");
    }
    requireFeature(description.input("hidden_state"), "hidden_state", {1, stateSize});
    requireFeature(description.input("cell_state"), "cell_state", {1, stateSize});
    requireFeature(description.output("vad_output"), "vad_output", {1, 1});
    requireFeature(description.output("new_hidden_state"), "new_hidden_state", {1, stateSize});
    requireFeature(description.output("new_cell_state"), "new_cell_state", {1, stateSize});

    std::vector<float> gateBias(static_cast<std::size_t>(4 * stateSize));
    for (std::int64_t i = 0; i < 4 * stateSize; ++i) gateBias[i] = bih.data<float>()[i] + bhh.data<float>()[i];
    return std::make_shared<SileroVadProgram>(
        DenseWeight::forRows({basis.reshaped({2 * frequencyBins, windowSamples}), std::nullopt}), std::move(encoder),
        DenseWeight::forRows({wih, Tensor::fromValues<float>({4 * stateSize}, gateBias)}),
        DenseWeight::forSteps({whh, std::nullopt}), decoderWeight.reshaped({stateSize}), decoderBias.data<float>()[0]);
}

}  // namespace

void registerSileroVadArchitecture(ArchitectureRegistry& registry) {
    registry.add(SileroVad::architecture, buildSileroVad);
}

}  // namespace sonwright
