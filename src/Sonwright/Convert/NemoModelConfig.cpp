#include "Sonwright/Convert/NemoModelConfig.hpp"

#include "Platform/ModelRuntime/RuntimeError.hpp"
#include "Sonwright/Convert/ConversionError.hpp"

#include <yaml-cpp/yaml.h>

#include <cmath>
#include <limits>
#include <vector>

namespace sonwright::convert {

namespace {

// Fields of model_config.yaml by dotted path, with messages that name the path.
class Fields {
public:
    explicit Fields(YAML::Node root) : root_(std::move(root)) {}

    // The node at the path, or nothing when a part is missing or null.
    std::optional<YAML::Node> find(std::string_view path) const {
        auto node = lookup(path);
        if (!node || node->IsNull()) return std::nullopt;
        return node;
    }
    // The yaml writes the field as null (as opposed to leaving it out).
    bool isNull(std::string_view path) const {
        auto node = lookup(path);
        return node && node->IsNull();
    }

    std::optional<std::int64_t> integer(std::string_view path) const {
        const auto node = find(path);
        if (!node) return std::nullopt;
        return toInteger(*node, path);
    }
    std::optional<double> real(std::string_view path) const {
        const auto node = find(path);
        if (!node) return std::nullopt;
        double value = 0;
        if (!node->IsScalar() || !YAML::convert<double>::decode(*node, value) || !std::isfinite(value)) {
            wrong(path, "a number");
        }
        return value;
    }
    std::optional<bool> boolean(std::string_view path) const {
        const auto node = find(path);
        if (!node) return std::nullopt;
        bool value = false;
        if (!node->IsScalar() || !YAML::convert<bool>::decode(*node, value)) wrong(path, "true or false");
        return value;
    }
    std::optional<std::string> text(std::string_view path) const {
        const auto node = find(path);
        if (!node) return std::nullopt;
        if (!node->IsScalar()) wrong(path, "a text");
        return node->Scalar();
    }
    std::optional<std::vector<std::int64_t>> integers(std::string_view path) const {
        const auto node = find(path);
        if (!node) return std::nullopt;
        if (!node->IsSequence()) wrong(path, "a list of integers");
        std::vector<std::int64_t> out;
        for (const auto& item : *node) out.push_back(toInteger(item, path));
        return out;
    }

    std::int64_t requiredInteger(std::string_view path) const { return required(integer(path), path); }
    bool requiredBoolean(std::string_view path) const { return required(boolean(path), path); }
    std::string requiredText(std::string_view path) const { return required(text(path), path); }

    [[noreturn]] static void wrong(std::string_view path, const std::string& expected) {
        throw ConversionError(ConversionError::Kind::invalidConfiguration,
                              "model_config.yaml gives " + std::string(path) + " a value that is not " + expected);
    }

private:
    template <class T>
    static T required(std::optional<T> value, std::string_view path) {
        if (!value) {
            throw ConversionError(ConversionError::Kind::invalidConfiguration,
                                  "model_config.yaml does not give " + std::string(path));
        }
        return *value;
    }

    std::optional<YAML::Node> lookup(std::string_view path) const {
        YAML::Node node = root_;  // a handle: rebinding it never changes the document
        std::size_t start = 0;
        while (true) {
            const auto dot = path.find('.', start);
            const std::string part(path.substr(start, dot == std::string_view::npos ? dot : dot - start));
            if (!node.IsMap()) return std::nullopt;
            const YAML::Node child = static_cast<const YAML::Node&>(node)[part];
            if (!child.IsDefined()) return std::nullopt;
            node.reset(child);
            if (dot == std::string_view::npos) return node;
            if (node.IsNull()) return std::nullopt;
            start = dot + 1;
        }
    }

    static std::int64_t toInteger(const YAML::Node& node, std::string_view path) {
        std::int64_t value = 0;
        if (!node.IsScalar() || !YAML::convert<std::int64_t>::decode(node, value)) wrong(path, "an integer");
        return value;
    }

    YAML::Node root_;
};

[[noreturn]] void inconsistent(const std::string& message) {
    throw ConversionError(ConversionError::Kind::invalidConfiguration, "model_config.yaml: " + message);
}

std::int64_t nextPowerOfTwo(std::int64_t n) {
    std::int64_t p = 1;
    while (p < n && p < (std::int64_t{1} << 40)) p *= 2;
    return p;
}

networks::MelPreprocessorConfig readPreprocessor(const Fields& f) {
    networks::MelPreprocessorConfig c;
    c.sampleRate = f.integer("preprocessor.sample_rate").value_or(16000);
    c.features = f.integer("preprocessor.features").value_or(64);
    c.windowSize = f.real("preprocessor.window_size").value_or(0.02);
    c.windowStride = f.real("preprocessor.window_stride").value_or(0.01);
    c.nFFT = f.integer("preprocessor.n_fft").value_or(nextPowerOfTwo(c.winLength()));
    c.window = f.text("preprocessor.window").value_or("hann");
    // An explicit null turns pre-emphasis off, as it does in the checkpoints' code.
    c.preemph = f.isNull("preprocessor.preemph") ? 0.0 : f.real("preprocessor.preemph").value_or(0.97);
    c.normalize = f.text("preprocessor.normalize").value_or("per_feature");
    c.logZeroGuardType = f.text("preprocessor.log_zero_guard_type").value_or("add");
    if (const auto guard = f.text("preprocessor.log_zero_guard_value");
        guard && (*guard == "tiny" || *guard == "eps")) {
        c.logZeroGuardValue =
            *guard == "tiny" ? std::numeric_limits<float>::min() : std::numeric_limits<float>::epsilon();
    } else {
        c.logZeroGuardValue = f.real("preprocessor.log_zero_guard_value").value_or(0x1p-24);
    }
    c.padTo = f.integer("preprocessor.pad_to").value_or(16);
    c.magPower = f.real("preprocessor.mag_power").value_or(2.0);
    c.frameSplicing = f.integer("preprocessor.frame_splicing").value_or(1);
    if (!f.boolean("preprocessor.log").value_or(true)) inconsistent("preprocessor.log false is not supported");
    if (f.boolean("preprocessor.exact_pad").value_or(false)) inconsistent("preprocessor.exact_pad is not supported");
    if (f.real("preprocessor.pad_value").value_or(0.0) != 0.0) {
        inconsistent("preprocessor.pad_value other than 0 is not supported");
    }
    return c;
}

networks::FastConformerConfig readEncoder(const Fields& f) {
    networks::FastConformerConfig c;
    c.featIn = f.requiredInteger("encoder.feat_in");
    c.nLayers = f.requiredInteger("encoder.n_layers");
    c.dModel = f.requiredInteger("encoder.d_model");
    c.nHeads = f.requiredInteger("encoder.n_heads");
    c.ffExpansionFactor = f.requiredInteger("encoder.ff_expansion_factor");
    c.convKernelSize = f.requiredInteger("encoder.conv_kernel_size");
    c.subsampling = f.requiredText("encoder.subsampling");
    c.subsamplingFactor = f.requiredInteger("encoder.subsampling_factor");
    c.subsamplingConvChannels = f.requiredInteger("encoder.subsampling_conv_channels");
    if (c.subsamplingConvChannels == -1) c.subsamplingConvChannels = c.dModel;  // -1: as wide as the model
    c.xscaling = f.requiredBoolean("encoder.xscaling");
    c.causalDownsampling = f.boolean("encoder.causal_downsampling").value_or(false);
    c.selfAttentionModel = f.text("encoder.self_attention_model").value_or("rel_pos");
    c.attContextSize = f.integers("encoder.att_context_size").value_or(std::vector<std::int64_t>{-1, -1});
    c.convNormType = f.text("encoder.conv_norm_type").value_or("batch_norm");
    c.useBias = f.boolean("encoder.use_bias").value_or(true);
    c.featOut = f.integer("encoder.feat_out").value_or(-1);
    return c;
}

networks::PredictionNetworkConfig readDecoder(const Fields& f) {
    networks::PredictionNetworkConfig c;
    c.vocabSize = f.requiredInteger("decoder.vocab_size");
    c.predHidden = f.requiredInteger("decoder.prednet.pred_hidden");
    c.predRnnLayers = f.requiredInteger("decoder.prednet.pred_rnn_layers");
    c.blankAsPad = f.boolean("decoder.blank_as_pad").value_or(true);
    if (f.text("decoder.normalization_mode")) {
        inconsistent("decoder.normalization_mode is not supported (the prediction network has no normalisation)");
    }
    return c;
}

networks::JointNetworkConfig readJoint(const Fields& f) {
    networks::JointNetworkConfig c;
    c.encoderHidden = f.requiredInteger("joint.jointnet.encoder_hidden");
    c.predHidden = f.requiredInteger("joint.jointnet.pred_hidden");
    c.jointHidden = f.requiredInteger("joint.jointnet.joint_hidden");
    c.activation = f.requiredText("joint.jointnet.activation");
    c.numClasses = f.requiredInteger("joint.num_classes");
    auto durations = f.integers("model_defaults.tdt_durations");
    if (!durations) durations = f.integers("decoding.durations");
    if (!durations) durations = f.integers("loss.tdt_kwargs.durations");
    if (!durations) inconsistent("no token-and-duration durations (model_defaults.tdt_durations)");
    c.durations = *durations;
    if (const auto extra = f.integer("joint.num_extra_outputs");
        extra && *extra != static_cast<std::int64_t>(c.durations.size())) {
        inconsistent("joint.num_extra_outputs is " + std::to_string(*extra) + " but " +
                     std::to_string(c.durations.size()) + " durations are listed");
    }
    c.topK = 0;
    return c;
}

// Runs a network's own checks over a configuration through its metadata.
template <class Config>
void checkWithNetwork(const Config& config, const char* architecture) {
    try {
        Config::read(networks::NetworkWeights(networks::TensorMap{}, config.metadata(), architecture));
    } catch (const quillmere::runtime::RuntimeError& error) {
        inconsistent(error.what());
    }
}

}  // namespace

NemoModelConfig NemoModelConfig::parse(std::string_view yaml) {
    YAML::Node root;
    try {
        root = YAML::Load(std::string(yaml));
    } catch (const YAML::Exception& error) {
        throw ConversionError(ConversionError::Kind::invalidConfiguration,
                              std::string("model_config.yaml cannot be read: ") + error.what());
    }
    if (!root.IsMap()) inconsistent("the file is not a mapping");
    const Fields f(root);

    NemoModelConfig c;
    c.preprocessor = readPreprocessor(f);
    c.encoder = readEncoder(f);
    c.decoder = readDecoder(f);
    c.joint = readJoint(f);
    if (auto model = f.text("tokenizer.model_path")) {
        std::string name = *model;
        if (name.rfind("nemo:", 0) == 0) name.erase(0, 5);
        c.tokenizerModel = name;
    }

    checkWithNetwork(c.preprocessor, networks::kMelPreprocessorArchitecture);
    checkWithNetwork(c.encoder, networks::kFastConformerArchitecture);
    checkWithNetwork(c.decoder, networks::kPredictionNetworkArchitecture);
    checkWithNetwork(c.joint, networks::kJointNetworkArchitecture);

    auto mismatch = [](const std::string& a, std::int64_t x, const std::string& b, std::int64_t y) {
        if (x != y) inconsistent(a + " (" + std::to_string(x) + ") differs from " + b + " (" + std::to_string(y) + ")");
    };
    mismatch("encoder.feat_in", c.encoder.featIn, "preprocessor.features", c.preprocessor.features);
    mismatch("joint.jointnet.encoder_hidden", c.joint.encoderHidden, "the encoder's output width",
             c.encoder.outputWidth());
    mismatch("joint.jointnet.pred_hidden", c.joint.predHidden, "decoder.prednet.pred_hidden", c.decoder.predHidden);
    mismatch("joint.num_classes", c.joint.numClasses, "decoder.vocab_size", c.decoder.vocabSize);
    return c;
}

}  // namespace sonwright::convert
