#include "Sonwright/Networks/FastConformerEncoder.hpp"

#include "Platform/ModelRuntime/DepthwiseConv2d.hpp"
#include "Platform/ModelRuntime/Kernels.hpp"
#include "Sonwright/Networks/FeatureAccess.hpp"

#include <algorithm>
#include <cmath>

namespace sonwright::networks {

using quillmere::runtime::Bindings;
using quillmere::runtime::Compute;
using quillmere::runtime::FeatureRole;
using quillmere::runtime::ModelDescription;
using quillmere::runtime::RunContext;
namespace kernels = quillmere::runtime::kernels;

namespace {

constexpr const char* kPrefix = "tdt.encoder.";
// The checkpoints' layer and batch normalisations use the library default.
constexpr float kNormEpsilon = 1e-5f;
// The subsampling convolutions: 3x3 kernels, stride 2, one sample of zero padding each side.
constexpr std::int64_t kSubsamplingKernel = 3;

std::string key(const char* name) { return std::string(kPrefix) + name; }
std::string layerKey(std::int64_t layer, const std::string& suffix) {
    return "encoder.layers." + std::to_string(layer) + "." + suffix;
}
std::string preEncodeConv(std::int64_t index, const char* what) {
    return "encoder.pre_encode.conv." + std::to_string(index) + "." + what;
}

struct Norm {
    std::vector<float> gamma, beta;
};

Norm readNorm(const NetworkWeights& w, const std::string& prefix, std::int64_t width) {
    return Norm{w.floats(prefix + ".weight", {width}), w.floats(prefix + ".bias", {width})};
}

LinearTensors readLinear(const NetworkWeights& w, const std::string& prefix, Shape shape, bool bias) {
    const std::int64_t outputs = shape.front();
    LinearTensors linear{w.tensor(prefix + ".weight", shape), std::nullopt};
    // Convolution kernels of width 1 are matrices with trailing unit dimensions.
    if (shape.size() > 2) linear.weight = linear.weight.reshaped({outputs, linear.weight.count() / outputs});
    if (bias) linear.bias = w.tensor(prefix + ".bias", {outputs});
    return linear;
}

// Workspace for one product of `rows` rows with the weight; null when it needs none.
void layerNorm(const Compute& compute, const Norm& norm, std::int64_t rows, std::int64_t width, const float* x,
               float* y) {
    kernels::layerNorm(compute, rows, width, x, width, norm.gamma.data(), norm.beta.data(), kNormEpsilon, y, width);
}

// Zeroes the rows at and after `valid`: frames past the real audio must not reach the
// convolutions that look across frames.
void maskRows(float* x, std::int64_t valid, std::int64_t rows, std::int64_t width) {
    if (valid < rows) std::fill(x + std::max<std::int64_t>(valid, 0) * width, x + rows * width, 0.0f);
}

std::int64_t halve(std::int64_t length) { return kernels::floorDivide(length - 1, 2) + 1; }

}  // namespace

// ---- configuration

std::int64_t FastConformerConfig::subsamplingStages() const noexcept {
    std::int64_t stages = 0;
    for (std::int64_t f = subsamplingFactor; f > 1; f /= 2) ++stages;
    return stages;
}

std::int64_t FastConformerConfig::subsampledLength(std::int64_t length) const noexcept {
    for (std::int64_t i = 0; i < subsamplingStages(); ++i) length = std::max<std::int64_t>(halve(length), 0);
    return length;
}

FastConformerConfig FastConformerConfig::read(const NetworkWeights& w) {
    FastConformerConfig c;
    c.featIn = w.integer(key("feat_in"));
    c.nLayers = w.integer(key("n_layers"));
    c.dModel = w.integer(key("d_model"));
    c.nHeads = w.integer(key("n_heads"));
    c.ffExpansionFactor = w.integer(key("ff_expansion_factor"));
    c.convKernelSize = w.integer(key("conv_kernel_size"));
    c.subsampling = w.text(key("subsampling"));
    c.subsamplingFactor = w.integer(key("subsampling_factor"));
    c.subsamplingConvChannels = w.integer(key("subsampling_conv_channels"));
    c.causalDownsampling = w.boolean(key("causal_downsampling"));
    c.xscaling = w.boolean(key("xscaling"));
    c.selfAttentionModel = w.text(key("self_attention_model"));
    c.attContextSize = w.integers(key("att_context_size"));
    c.convNormType = w.text(key("conv_norm_type"));
    c.useBias = w.boolean(key("use_bias"));
    c.featOut = w.integer(key("feat_out"));
    c.weightPrecision = w.weightPrecision(key("weight_precision"));

    if (c.subsampling != "dw_striding" || c.causalDownsampling) {
        w.unfit("only non-causal 'dw_striding' subsampling is supported, not '" + c.subsampling + "'");
    }
    if (c.subsamplingFactor < 2 || (c.subsamplingFactor & (c.subsamplingFactor - 1)) != 0) {
        w.unfit("the subsampling factor must be a power of two, not " + std::to_string(c.subsamplingFactor));
    }
    if (c.selfAttentionModel != "rel_pos") {
        w.unfit("only 'rel_pos' self-attention is supported, not '" + c.selfAttentionModel + "'");
    }
    if (c.attContextSize != std::vector<std::int64_t>{-1, -1}) w.unfit("only full attention context is supported");
    if (c.convNormType != "batch_norm") w.unfit("only 'batch_norm' in the convolution module is supported");
    if (c.featIn < 1 || c.nLayers < 0 || c.nLayers > 1024 || c.dModel < 2 || c.dModel % 2 != 0 || c.nHeads < 1 ||
        c.dModel % c.nHeads != 0 || c.ffExpansionFactor < 1 || c.convKernelSize < 1 || c.convKernelSize % 2 == 0 ||
        c.subsamplingConvChannels < 1 || c.subsampledLength(c.featIn) < 1) {
        w.unfit("inconsistent sizes: feat_in " + std::to_string(c.featIn) + ", d_model " + std::to_string(c.dModel) +
                ", n_heads " + std::to_string(c.nHeads) + ", conv_kernel_size " + std::to_string(c.convKernelSize));
    }
    return c;
}

Metadata FastConformerConfig::metadata() const {
    Metadata metadata{{key("feat_in"), GgufValue::ofInt64(featIn)},
                      {key("n_layers"), GgufValue::ofInt64(nLayers)},
                      {key("d_model"), GgufValue::ofInt64(dModel)},
                      {key("n_heads"), GgufValue::ofInt64(nHeads)},
                      {key("ff_expansion_factor"), GgufValue::ofInt64(ffExpansionFactor)},
                      {key("conv_kernel_size"), GgufValue::ofInt64(convKernelSize)},
                      {key("subsampling"), GgufValue::ofString(subsampling)},
                      {key("subsampling_factor"), GgufValue::ofInt64(subsamplingFactor)},
                      {key("subsampling_conv_channels"), GgufValue::ofInt64(subsamplingConvChannels)},
                      {key("causal_downsampling"), GgufValue::ofBool(causalDownsampling)},
                      {key("xscaling"), GgufValue::ofBool(xscaling)},
                      {key("self_attention_model"), GgufValue::ofString(selfAttentionModel)},
                      {key("att_context_size"), GgufValue::ofInt64s(attContextSize)},
                      {key("conv_norm_type"), GgufValue::ofString(convNormType)},
                      {key("use_bias"), GgufValue::ofBool(useBias)},
                      {key("feat_out"), GgufValue::ofInt64(featOut)}};
    if (weightPrecision) {
        metadata.emplace_back(key("weight_precision"), precisionValue(*weightPrecision));
    }
    return metadata;
}

std::vector<std::pair<std::string, Shape>> FastConformerConfig::tensorShapes() const {
    const std::int64_t C = subsamplingConvChannels, d = dModel, ff = ffWidth(), K = convKernelSize;
    std::vector<std::pair<std::string, Shape>> shapes;
    auto add = [&](std::string name, Shape shape) { shapes.emplace_back(std::move(name), std::move(shape)); };
    add("encoder.pre_encode.out.weight", {d, C * subsampledLength(featIn)});
    add("encoder.pre_encode.out.bias", {d});
    add(preEncodeConv(0, "weight"), {C, 1, kSubsamplingKernel, kSubsamplingKernel});
    add(preEncodeConv(0, "bias"), {C});
    for (std::int64_t stage = 1; stage < subsamplingStages(); ++stage) {
        const std::int64_t index = 3 * stage - 1;
        add(preEncodeConv(index, "weight"), {C, 1, kSubsamplingKernel, kSubsamplingKernel});
        add(preEncodeConv(index, "bias"), {C});
        add(preEncodeConv(index + 1, "weight"), {C, C, 1, 1});
        add(preEncodeConv(index + 1, "bias"), {C});
    }
    for (std::int64_t n = 0; n < nLayers; ++n) {
        auto l = [&](const char* suffix, Shape shape) { add(layerKey(n, suffix), std::move(shape)); };
        auto linear = [&](const std::string& name, Shape shape, bool withBias) {
            const std::int64_t outputs = shape.front();
            add(layerKey(n, name + ".weight"), std::move(shape));
            if (withBias) add(layerKey(n, name + ".bias"), {outputs});
        };
        auto norm = [&](const std::string& name) {
            add(layerKey(n, name + ".weight"), {d});
            add(layerKey(n, name + ".bias"), {d});
        };
        norm("norm_feed_forward1");
        linear("feed_forward1.linear1", {ff, d}, useBias);
        linear("feed_forward1.linear2", {d, ff}, useBias);
        norm("norm_conv");
        linear("conv.pointwise_conv1", {2 * d, d, 1}, useBias);
        linear("conv.depthwise_conv", {d, 1, K}, useBias);
        norm("conv.batch_norm");
        l("conv.batch_norm.running_mean", {d});
        l("conv.batch_norm.running_var", {d});
        linear("conv.pointwise_conv2", {d, d, 1}, useBias);
        norm("norm_self_att");
        l("self_attn.pos_bias_u", {nHeads, d / nHeads});
        l("self_attn.pos_bias_v", {nHeads, d / nHeads});
        for (const char* projection :
             {"self_attn.linear_q", "self_attn.linear_k", "self_attn.linear_v", "self_attn.linear_out"}) {
            linear(projection, {d, d}, useBias);
        }
        linear("self_attn.linear_pos", {d, d}, false);
        norm("norm_feed_forward2");
        linear("feed_forward2.linear1", {ff, d}, useBias);
        linear("feed_forward2.linear2", {d, ff}, useBias);
        norm("norm_out");
    }
    if (outputWidth() != d) {
        add("encoder.out_proj.weight", {outputWidth(), d});
        add("encoder.out_proj.bias", {outputWidth()});
    }
    return shapes;
}

ModelDescription FastConformerConfig::description() const {
    ModelDescription d;
    d.architecture = kFastConformerArchitecture;
    d.inputs = {{"mel", FeatureRole::input, DataType::float32, {1, featIn, -1}},
                {"mel_length", FeatureRole::input, DataType::int32, {1}}};
    d.outputs = {{"encoder", FeatureRole::output, DataType::float32, {1, outputWidth(), -1}},
                 {"encoder_length", FeatureRole::output, DataType::int32, {1}}};
    return d;
}

// ---- weights

struct FastConformerEncoder::Subsampling {
    struct Stage {
        std::vector<float> depthwise;  // tap-major [9, C]
        std::vector<float> depthwiseBias;
        DenseWeight pointwise;  // [C, C]
    };
    DenseWeight first;  // conv.0 as [C, 9] over the 3x3 patches of the input plane
    std::vector<Stage> stages;
    DenseWeight out;  // [d, C * frequency bins]
};

struct FastConformerEncoder::Layer {
    Norm ff1Norm;
    DenseWeight ff1In, ff1Out;
    Norm attentionNorm;
    DenseWeight queryKeyValue;  // [3d, d]: query, key and value side by side
    DenseWeight output, position;
    std::vector<float> biasU, biasV;  // [heads * headDim]
    Norm convNorm;
    DenseWeight pointwise1;
    std::vector<float> depthwise, depthwiseBias;  // tap-major [K, d], batch normalisation folded in
    DenseWeight pointwise2;
    Norm ff2Norm;
    DenseWeight ff2In, ff2Out;
    Norm outNorm;
};

FastConformerEncoder::FastConformerEncoder(const FastConformerConfig& config, const NetworkWeights& w)
    : config_(config) {
    const std::int64_t C = config.subsamplingConvChannels, d = config.dModel, ff = config.ffWidth(),
                       K = config.convKernelSize, taps = kSubsamplingKernel * kSubsamplingKernel;
    const bool bias = config.useBias;
    const auto precision = config.weightPrecision;
    auto prepared = [&](const LinearTensors& tensors) { return DenseWeight::forRows(tensors, precision); };
    // The subsampling's convolutions are small products over the raw features: kept in float32.
    auto subsamplingConv = [&](std::int64_t index, Shape shape) {
        return DenseWeight::forRows(
            LinearTensors{w.tensor(preEncodeConv(index, "weight"), shape).reshaped({C, shape[1] * shape[2] * shape[3]}),
                          w.tensor(preEncodeConv(index, "bias"), {C})},
            quillmere::runtime::WeightPrecision::float32);
    };

    auto sub = std::make_unique<Subsampling>();
    sub->first = subsamplingConv(0, {C, 1, 3, 3});
    for (std::int64_t stage = 1; stage < config.subsamplingStages(); ++stage) {
        const std::int64_t index = 3 * stage - 1;
        Subsampling::Stage s;
        const auto filters = w.floats(preEncodeConv(index, "weight"), {C, 1, 3, 3});
        s.depthwise.resize(static_cast<std::size_t>(taps * C));
        for (std::int64_t c = 0; c < C; ++c) {
            for (std::int64_t t = 0; t < taps; ++t) s.depthwise[t * C + c] = filters[c * taps + t];
        }
        s.depthwiseBias = w.floats(preEncodeConv(index, "bias"), {C});
        s.pointwise = subsamplingConv(index + 1, {C, C, 1, 1});
        sub->stages.push_back(std::move(s));
    }
    sub->out = prepared(readLinear(w, "encoder.pre_encode.out", {d, C * config.subsampledLength(config.featIn)}, true));
    subsampling_ = std::move(sub);

    for (std::int64_t n = 0; n < config.nLayers; ++n) {
        auto name = [&](const char* suffix) { return layerKey(n, suffix); };
        Layer layer;
        layer.ff1Norm = readNorm(w, name("norm_feed_forward1"), d);
        layer.ff1In = prepared(readLinear(w, name("feed_forward1.linear1"), {ff, d}, bias));
        layer.ff1Out = prepared(readLinear(w, name("feed_forward1.linear2"), {d, ff}, bias));
        layer.attentionNorm = readNorm(w, name("norm_self_att"), d);
        layer.queryKeyValue =
            prepared(LinearTensors::stacked({readLinear(w, name("self_attn.linear_q"), {d, d}, bias),
                                             readLinear(w, name("self_attn.linear_k"), {d, d}, bias),
                                             readLinear(w, name("self_attn.linear_v"), {d, d}, bias)}));
        layer.output = prepared(readLinear(w, name("self_attn.linear_out"), {d, d}, bias));
        layer.position = prepared(readLinear(w, name("self_attn.linear_pos"), {d, d}, false));
        layer.biasU = w.floats(name("self_attn.pos_bias_u"), {config.nHeads, d / config.nHeads});
        layer.biasV = w.floats(name("self_attn.pos_bias_v"), {config.nHeads, d / config.nHeads});
        layer.convNorm = readNorm(w, name("norm_conv"), d);
        layer.pointwise1 = prepared(readLinear(w, name("conv.pointwise_conv1"), {2 * d, d, 1}, bias));
        layer.pointwise2 = prepared(readLinear(w, name("conv.pointwise_conv2"), {d, d, 1}, bias));

        // Inference batch normalisation is an affine map per channel: fold it into the
        // depthwise filter and its bias once here.
        const auto filters = w.floats(name("conv.depthwise_conv.weight"), {d, 1, K});
        const auto filterBias =
            bias ? w.floats(name("conv.depthwise_conv.bias"), {d}) : std::vector<float>(static_cast<std::size_t>(d));
        const Norm batchNorm = readNorm(w, name("conv.batch_norm"), d);
        const auto mean = w.floats(name("conv.batch_norm.running_mean"), {d});
        const auto variance = w.floats(name("conv.batch_norm.running_var"), {d});
        layer.depthwise.resize(static_cast<std::size_t>(K * d));
        layer.depthwiseBias.resize(static_cast<std::size_t>(d));
        for (std::int64_t c = 0; c < d; ++c) {
            const double scale = batchNorm.gamma[c] / std::sqrt(static_cast<double>(variance[c]) + kNormEpsilon);
            for (std::int64_t k = 0; k < K; ++k)
                layer.depthwise[k * d + c] = static_cast<float>(filters[c * K + k] * scale);
            layer.depthwiseBias[c] = static_cast<float>((filterBias[c] - mean[c]) * scale + batchNorm.beta[c]);
        }
        layer.ff2Norm = readNorm(w, name("norm_feed_forward2"), d);
        layer.ff2In = prepared(readLinear(w, name("feed_forward2.linear1"), {ff, d}, bias));
        layer.ff2Out = prepared(readLinear(w, name("feed_forward2.linear2"), {d, ff}, bias));
        layer.outNorm = readNorm(w, name("norm_out"), d);
        layers_.push_back(std::move(layer));
    }
    if (config.outputWidth() != d) {
        outProjection_ = prepared(readLinear(w, "encoder.out_proj", {config.outputWidth(), d}, true));
    }
}

FastConformerEncoder::~FastConformerEncoder() = default;

// ---- computation

void FastConformerEncoder::subsample(RunContext& context, const float* mel, std::int64_t ldMel, std::int64_t frames,
                                     std::int64_t melLength, float* out) const {
    const Compute& compute = context.compute;
    const auto& sub = *subsampling_;
    const std::int64_t C = config_.subsamplingConvChannels, F = config_.featIn;
    const std::int64_t taps = kSubsamplingKernel * kSubsamplingKernel;
    // Time is the image's height and frequency its width; activations are kept channels-last
    // ([height, width, C]) so every pointwise step is one product over rows of channels.
    std::int64_t height = halve(frames), width = halve(F), valid = halve(melLength);
    kernels::DepthwiseConv2dParams p;
    p.channels = C;
    p.kernelH = p.kernelW = kSubsamplingKernel;
    p.strideH = p.strideW = 2;
    p.padTop = p.padBottom = p.padLeft = p.padRight = 1;

    // Rows [y0, y1) of the first convolution's output (after its ReLU and the length mask).
    float* patches = nullptr;
    float* firstScratch = nullptr;
    auto firstRows = [&](std::int64_t y0, std::int64_t y1, float* rows) {
        compute.parallelFor(y1 - y0, 8, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t y = y0 + begin; y < y0 + end; ++y) {
                for (std::int64_t x = 0; x < width; ++x) {
                    float* patch = patches + ((y - y0) * width + x) * taps;
                    for (std::int64_t ky = 0; ky < kSubsamplingKernel; ++ky) {
                        for (std::int64_t kx = 0; kx < kSubsamplingKernel; ++kx) {
                            const std::int64_t t = 2 * y + ky - 1, f = 2 * x + kx - 1;
                            const bool inside = t >= 0 && t < melLength && t < frames && f >= 0 && f < F;
                            patch[ky * kSubsamplingKernel + kx] = inside ? mel[f * ldMel + t] : 0.0f;
                        }
                    }
                }
            }
        });
        sub.first.apply(compute, (y1 - y0) * width, patches, taps, rows, C, firstScratch);
        kernels::activate(compute, kernels::Activation::relu, (y1 - y0) * width * C, rows, rows);
        maskRows(rows, valid - y0, y1 - y0, width * C);
    };
    // The pointwise half of a stage, after its depthwise output b of h x wd pixels.
    auto pointwise = [&](const Subsampling::Stage& stage, const float* b, std::int64_t h, std::int64_t wd,
                         std::int64_t v) {
        float* c = context.workspace.floats(static_cast<std::size_t>(h * wd * C));
        stage.pointwise.apply(compute, h * wd, b, C, c, C, productScratch(context, stage.pointwise, h * wd));
        kernels::activate(compute, kernels::Activation::relu, h * wd * C, c, c);
        maskRows(c, v, h, wd * C);
        return c;
    };

    float* a = nullptr;
    std::size_t next = 0;
    if (sub.stages.empty()) {
        patches = context.workspace.floats(static_cast<std::size_t>(height * width * taps));
        a = context.workspace.floats(static_cast<std::size_t>(height * width * C));
        firstScratch = productScratch(context, sub.first, height * width);
        firstRows(0, height, a);
    } else {
        // The first convolution's output is the largest activation of the network (750 x 64 x 256
        // values for a 15 s window): it is made in bands of rows, each consumed by the first
        // depthwise stage and that stage's pointwise product while it is still in the cache, so
        // only the stage's output is ever whole.
        constexpr std::int64_t kBand = 32;  // depthwise output rows per band
        const auto& stage = sub.stages.front();
        const std::int64_t h = p.outputHeight(height), wd = p.outputWidth(width), v = halve(valid);
        const std::int64_t bandRows = 2 * kBand + 1;
        patches = context.workspace.floats(static_cast<std::size_t>(bandRows * width * taps));
        float* band = context.workspace.floats(static_cast<std::size_t>(bandRows * width * C));
        float* b = context.workspace.floats(static_cast<std::size_t>(kBand * wd * C));
        a = context.workspace.floats(static_cast<std::size_t>(h * wd * C));
        firstScratch = productScratch(context, sub.first, std::min(bandRows, height) * width);
        float* pointwiseScratch = productScratch(context, stage.pointwise, std::min(kBand, h) * wd);
        for (std::int64_t r0 = 0; r0 < h; r0 += kBand) {
            const std::int64_t r1 = std::min(h, r0 + kBand);
            const std::int64_t y0 = std::max<std::int64_t>(0, 2 * r0 - 1);
            const std::int64_t y1 = std::min(height, 2 * (r1 - 1) + 2);
            firstRows(y0, y1, band);
            kernels::depthwiseConv2dChannelsLastRows(compute, p, height, width, band, y0, y1 - y0,
                                                     stage.depthwise.data(), stage.depthwiseBias.data(), b, r0, r1);
            maskRows(b, v - r0, r1 - r0, wd * C);
            stage.pointwise.apply(compute, (r1 - r0) * wd, b, C, a + r0 * wd * C, C, pointwiseScratch);
        }
        kernels::activate(compute, kernels::Activation::relu, h * wd * C, a, a);
        maskRows(a, v, h, wd * C);
        height = h;
        width = wd;
        valid = v;
        next = 1;
    }
    for (; next < sub.stages.size(); ++next) {
        const auto& stage = sub.stages[next];
        const std::int64_t h = p.outputHeight(height), wd = p.outputWidth(width), v = halve(valid);
        float* b = context.workspace.floats(static_cast<std::size_t>(h * wd * C));
        kernels::depthwiseConv2dChannelsLast(compute, p, height, width, a, stage.depthwise.data(),
                                             stage.depthwiseBias.data(), b);
        maskRows(b, v, h, wd * C);
        a = pointwise(stage, b, h, wd, v);
        height = h;
        width = wd;
        valid = v;
    }
    // The output projection reads each frame channel-major: (channel, frequency).
    float* flat = context.workspace.floats(static_cast<std::size_t>(height * C * width));
    for (std::int64_t t = 0; t < height; ++t) {
        for (std::int64_t f = 0; f < width; ++f) {
            const float* src = a + (t * width + f) * C;
            float* dst = flat + t * C * width + f;
            for (std::int64_t ch = 0; ch < C; ++ch) dst[ch * width] = src[ch];
        }
    }
    sub.out.apply(compute, height, flat, C * width, out, config_.dModel, productScratch(context, sub.out, height));
}

namespace {

struct LayerScratch {
    float *norm, *hidden, *part, *queryKeyValue, *attended, *conv, *attention;
};

}  // namespace

FastConformerEncoder::Encoded FastConformerEncoder::compute(RunContext& context, const float* mel, std::int64_t ldMel,
                                                            std::int64_t frames, std::int64_t melLength) const {
    const Compute& compute = context.compute;
    const std::int64_t d = config_.dModel, H = config_.nHeads, ff = config_.ffWidth(), K = config_.convKernelSize;
    const std::int64_t real = std::clamp<std::int64_t>(melLength, 0, frames);
    const std::int64_t T = config_.subsampledLength(frames), valid = config_.subsampledLength(real);
    if (T == 0) return Encoded{nullptr, 0, 0};

    float* x = context.workspace.floats(static_cast<std::size_t>(T * d));
    subsample(context, mel, ldMel, frames, real, x);
    if (config_.xscaling) {
        const float scale = std::sqrt(static_cast<float>(d));
        for (std::int64_t i = 0; i < T * d; ++i) x[i] *= scale;
    }
    const auto positions = projectedPositions(compute, T);

    const kernels::AttentionParams attention{T, T, H, d / H, valid};
    LayerScratch s{};
    s.norm = context.workspace.floats(static_cast<std::size_t>(T * d));
    s.hidden = context.workspace.floats(static_cast<std::size_t>(T * std::max(ff, 2 * d)));
    s.part = context.workspace.floats(static_cast<std::size_t>(T * d));
    s.queryKeyValue = context.workspace.floats(static_cast<std::size_t>(T * 3 * d));
    s.attended = context.workspace.floats(static_cast<std::size_t>(T * d));
    s.conv = context.workspace.floats(static_cast<std::size_t>(T * d));
    s.attention = context.workspace.floats(kernels::attentionWorkspaceSize(attention, compute));
    // One scratch serves every weight product of the layers, each in turn.
    std::size_t productFloats = 0;
    for (const auto& layer : layers_) {
        for (const DenseWeight* weight : {&layer.ff1In, &layer.ff1Out, &layer.queryKeyValue, &layer.output,
                                          &layer.pointwise1, &layer.pointwise2, &layer.ff2In, &layer.ff2Out}) {
            productFloats = std::max(productFloats, weight->workspaceSize(T, compute));
        }
    }
    float* const scratch = productFloats ? context.workspace.floats(productFloats) : nullptr;

    auto feedForward = [&](const Norm& norm, const DenseWeight& in, const DenseWeight& out) {
        layerNorm(compute, norm, T, d, x, s.norm);
        in.apply(compute, T, s.norm, d, s.hidden, ff, scratch);
        kernels::activate(compute, kernels::Activation::silu, T * ff, s.hidden, s.hidden);
        out.apply(compute, T, s.hidden, ff, s.part, d, scratch);
        kernels::addScaled(T * d, x, s.part, 0.5f, x);
    };
    for (std::size_t n = 0; n < layers_.size(); ++n) {
        const auto& layer = layers_[n];
        const float* layerPositions = positions->data() + n * static_cast<std::size_t>((2 * T - 1) * d);
        feedForward(layer.ff1Norm, layer.ff1In, layer.ff1Out);

        layerNorm(compute, layer.attentionNorm, T, d, x, s.norm);
        layer.queryKeyValue.apply(compute, T, s.norm, d, s.queryKeyValue, 3 * d, scratch);
        if (valid > 0) {
            const float* q = s.queryKeyValue;
            kernels::attention(compute, attention, q, 3 * d, q + d, 3 * d, q + 2 * d, 3 * d, layerPositions, d,
                               layer.biasU.data(), layer.biasV.data(), s.attended, d, s.attention);
        }
        // A frame past the audio attends to nothing, as in the checkpoints' masked softmax.
        maskRows(s.attended, valid, T, d);
        layer.output.apply(compute, T, s.attended, d, s.part, d, scratch);
        kernels::addScaled(T * d, x, s.part, 1.0f, x);

        layerNorm(compute, layer.convNorm, T, d, x, s.norm);
        layer.pointwise1.apply(compute, T, s.norm, d, s.hidden, 2 * d, scratch);
        kernels::glu(compute, T, d, s.hidden, 2 * d, s.conv, d);
        maskRows(s.conv, valid, T, d);
        kernels::depthwiseConv1dTimeMajor(compute, d, T, K, (K - 1) / 2, (K - 1) / 2, s.conv, d, layer.depthwise.data(),
                                          layer.depthwiseBias.data(), s.part, d);
        kernels::activate(compute, kernels::Activation::silu, T * d, s.part, s.part);
        layer.pointwise2.apply(compute, T, s.part, d, s.conv, d, scratch);
        kernels::addScaled(T * d, x, s.conv, 1.0f, x);

        feedForward(layer.ff2Norm, layer.ff2In, layer.ff2Out);
        layerNorm(compute, layer.outNorm, T, d, x, x);
    }
    if (!outProjection_) return Encoded{x, T, valid};
    float* projected = context.workspace.floats(static_cast<std::size_t>(T * config_.outputWidth()));
    outProjection_->apply(compute, T, x, d, projected, config_.outputWidth(),
                          productScratch(context, *outProjection_, T));
    return Encoded{projected, T, valid};
}

std::shared_ptr<const std::vector<float>> FastConformerEncoder::projectedPositions(const Compute& compute,
                                                                                   std::int64_t T) const {
    {
        std::lock_guard lock(positionsMutex_);
        for (const auto& [frames, values] : positions_) {
            if (frames == T) return values;
        }
    }
    const std::int64_t d = config_.dModel, rows = 2 * T - 1;
    std::vector<float> encodings(static_cast<std::size_t>(rows * d));
    kernels::relativePositionalEncoding(T, d, encodings.data());
    auto projected = std::make_shared<std::vector<float>>(layers_.size() * static_cast<std::size_t>(rows * d));
    std::vector<float> scratch;
    for (std::size_t n = 0; n < layers_.size(); ++n) {
        scratch.resize(std::max(scratch.size(), layers_[n].position.workspaceSize(rows, compute)));
        layers_[n].position.apply(compute, rows, encodings.data(), d,
                                  projected->data() + n * static_cast<std::size_t>(rows * d), d, scratch.data());
    }
    std::lock_guard lock(positionsMutex_);
    if (positions_.size() >= 2) positions_.erase(positions_.begin());
    positions_.emplace_back(T, projected);
    return projected;
}

void FastConformerEncoder::run(RunContext& context, Bindings& bindings) const {
    const Tensor& melFeature = bindings.input("mel");
    const std::int64_t frames = melFeature.dim(2);
    const float* mel = nullptr;
    if (melFeature.isContiguous()) {
        mel = static_cast<const float*>(melFeature.data());
    } else {
        float* dense = context.workspace.floats(static_cast<std::size_t>(melFeature.count()));
        readFloats(melFeature, dense);
        mel = dense;
    }
    writeOutputs(bindings, compute(context, mel, frames, frames, readInteger(bindings.input("mel_length"))));
}

void FastConformerEncoder::writeOutputs(Bindings& bindings, const Encoded& encoded) const {
    const std::int64_t width = config_.outputWidth();
    const Tensor& out = bindings.output("encoder", {1, width, encoded.count});
    // Frames are computed time-major; the feature is [1, width, frames] with any strides.
    float* base = static_cast<float*>(out.data());
    const std::int64_t channelStride = out.stride(1), timeStride = out.stride(2);
    for (std::int64_t c = 0; c < width; ++c) {
        float* row = base + c * channelStride;
        for (std::int64_t t = 0; t < encoded.count; ++t) row[t * timeStride] = encoded.frames[t * width + c];
    }
    writeInteger(bindings.output("encoder_length", {1}), static_cast<std::int32_t>(encoded.valid));
}

std::shared_ptr<const quillmere::runtime::Program> buildFastConformerEncoder(const NetworkWeights& weights,
                                                                             const ModelDescription& description) {
    const auto config = FastConformerConfig::read(weights);
    expectFeature(weights, description, "mel", FeatureRole::input, DataType::float32, {1, config.featIn, -1});
    expectFeature(weights, description, "mel_length", FeatureRole::input, DataType::int32, {1});
    expectFeature(weights, description, "encoder", FeatureRole::output, DataType::float32,
                  {1, config.outputWidth(), -1});
    expectFeature(weights, description, "encoder_length", FeatureRole::output, DataType::int32, {1});
    return std::make_shared<FastConformerEncoder>(config, weights);
}

}  // namespace sonwright::networks
