#include "Sonwright/Networks/MelPreprocessor.hpp"

#include "Platform/ModelRuntime/Kernels.hpp"
#include "Sonwright/Networks/DenseWeight.hpp"
#include "Sonwright/Networks/FeatureAccess.hpp"
#include "Sonwright/Shared/AudioMelSpectrogram.hpp"

#include <algorithm>
#include <cmath>

namespace sonwright::networks {

using quillmere::runtime::Bindings;
using quillmere::runtime::FeatureRole;
using quillmere::runtime::ModelDescription;
using quillmere::runtime::RunContext;
using quillmere::runtime::kernels::floorDivide;

namespace {

constexpr const char* kPrefix = "tdt.preprocessor.";
// The checkpoints add this to the standard deviation (not the variance) before dividing.
constexpr double kNormalizeEpsilon = 1e-5;

std::string key(const char* name) { return std::string(kPrefix) + name; }

enum class Normalization { perFeature, allFeatures, none };

Normalization normalizationOf(const std::string& name) {
    if (name == "per_feature") return Normalization::perFeature;
    if (name == "all_features") return Normalization::allFeatures;
    return Normalization::none;
}

}  // namespace

std::int64_t MelPreprocessorConfig::winLength() const {
    return std::llround(windowSize * static_cast<double>(sampleRate));
}

std::int64_t MelPreprocessorConfig::hopLength() const {
    return std::llround(windowStride * static_cast<double>(sampleRate));
}

MelPreprocessorConfig MelPreprocessorConfig::read(const NetworkWeights& w) {
    MelPreprocessorConfig c;
    c.sampleRate = w.integer(key("sample_rate"));
    c.features = w.integer(key("features"));
    c.nFFT = w.integer(key("n_fft"));
    c.windowSize = w.real(key("window_size"));
    c.windowStride = w.real(key("window_stride"));
    c.window = w.text(key("window"));
    c.preemph = w.real(key("preemph"));
    c.normalize = w.text(key("normalize"));
    c.logZeroGuardType = w.text(key("log_zero_guard_type"));
    c.logZeroGuardValue = w.real(key("log_zero_guard_value"));
    c.padTo = w.integer(key("pad_to"));
    c.magPower = w.real(key("mag_power"));
    c.frameSplicing = w.integer(key("frame_splicing"));
    if (c.sampleRate <= 0 || c.features <= 0 || c.hopLength() <= 0 || c.winLength() <= 0 || c.nFFT < c.winLength() ||
        c.padTo < 0 || c.nFFT > (1 << 20)) {
        w.unfit("sample rate " + std::to_string(c.sampleRate) + ", " + std::to_string(c.features) + " features, FFT " +
                std::to_string(c.nFFT) + ", window " + std::to_string(c.winLength()) + ", hop " +
                std::to_string(c.hopLength()) + ", pad_to " + std::to_string(c.padTo) + " cannot make frames");
    }
    if (c.window != "hann") w.unfit("only the Hann window is supported, not '" + c.window + "'");
    if (c.logZeroGuardType != "add" && c.logZeroGuardType != "clamp") {
        w.unfit("log_zero_guard_type must be 'add' or 'clamp', not '" + c.logZeroGuardType + "'");
    }
    if (c.frameSplicing != 1) w.unfit("frame splicing is not supported");
    if (!(c.magPower > 0.0)) w.unfit("mag_power must be positive");
    return c;
}

Metadata MelPreprocessorConfig::metadata() const {
    return {{key("sample_rate"), GgufValue::ofInt64(sampleRate)},
            {key("features"), GgufValue::ofInt64(features)},
            {key("n_fft"), GgufValue::ofInt64(nFFT)},
            {key("window_size"), GgufValue::ofFloat64(windowSize)},
            {key("window_stride"), GgufValue::ofFloat64(windowStride)},
            {key("window"), GgufValue::ofString(window)},
            {key("preemph"), GgufValue::ofFloat64(preemph)},
            {key("normalize"), GgufValue::ofString(normalize)},
            {key("log_zero_guard_type"), GgufValue::ofString(logZeroGuardType)},
            {key("log_zero_guard_value"), GgufValue::ofFloat64(logZeroGuardValue)},
            {key("pad_to"), GgufValue::ofInt64(padTo)},
            {key("mag_power"), GgufValue::ofFloat64(magPower)},
            {key("frame_splicing"), GgufValue::ofInt64(frameSplicing)}};
}

std::vector<std::pair<std::string, Shape>> MelPreprocessorConfig::tensorShapes() const {
    return {{"preprocessor.featurizer.window", {winLength()}},
            {"preprocessor.featurizer.fb", {1, features, nFFT / 2 + 1}}};
}

ModelDescription MelPreprocessorConfig::description() const {
    ModelDescription d;
    d.architecture = kMelPreprocessorArchitecture;
    d.inputs = {{"audio_signal", FeatureRole::input, DataType::float32, {1, -1}},
                {"audio_length", FeatureRole::input, DataType::int32, {1}}};
    d.outputs = {{"mel", FeatureRole::output, DataType::float32, {1, features, -1}},
                 {"mel_length", FeatureRole::output, DataType::int32, {1}}};
    return d;
}

struct MelPreprocessor::Impl {
    AudioMelSpectrogram mel;  // window, filterbank and DFT, used through its const members only
    DenseWeight filterbank;   // [features, nFFT/2+1]
    Normalization normalization;
};

MelPreprocessor::MelPreprocessor(const MelPreprocessorConfig& config, std::vector<float> window,
                                 std::vector<float> filterbank)
    : config_(config) {
    const std::int64_t bins = config.nFFT / 2 + 1;
    auto dense = DenseWeight::forRows({Tensor::fromValues<float>({config.features, bins}, filterbank), std::nullopt});
    impl_ = std::make_unique<const Impl>(Impl{
        AudioMelSpectrogram(config.sampleRate, config.features, config.nFFT, config.hopLength(), config.winLength(),
                            static_cast<float>(config.preemph), 1, static_cast<float>(config.logZeroGuardValue),
                            config.logZeroGuardType == "add" ? AudioMelSpectrogram::LogFloorMode::additive
                                                             : AudioMelSpectrogram::LogFloorMode::clamped,
                            std::move(window), std::move(filterbank)),
        std::move(dense), normalizationOf(config.normalize)});
}

MelPreprocessor::~MelPreprocessor() = default;

std::int64_t MelPreprocessor::outputFrames(std::int64_t samples) const noexcept {
    const std::int64_t half = config_.nFFT / 2;
    const std::int64_t frames = floorDivide(samples + 2 * half - config_.nFFT, config_.hopLength()) + 1;
    return config_.padTo > 1 ? (frames + config_.padTo - 1) / config_.padTo * config_.padTo : frames;
}

std::size_t MelPreprocessor::workspaceHint() const {
    // One 15-second window: the padded signal, one DFT buffer per frame and the energies.
    const std::int64_t samples = 15 * config_.sampleRate, frames = outputFrames(samples);
    return static_cast<std::size_t>(samples + config_.nFFT + frames * (config_.nFFT + 2 + 2 * config_.features)) *
           sizeof(float);
}

std::int64_t MelPreprocessor::compute(RunContext& context, const float* samples, std::int64_t n, std::int64_t length,
                                      float* mel, std::int64_t ldMel) const {
    const auto& spectrogram = impl_->mel;
    const std::int64_t nFFT = config_.nFFT, hop = config_.hopLength(), half = nFFT / 2, F = config_.features;
    const std::int64_t real = std::clamp<std::int64_t>(length, 0, n);
    const std::int64_t paddedLength = n + 2 * half;
    const std::int64_t frames = floorDivide(paddedLength - nFFT, hop) + 1;
    const std::int64_t rows = outputFrames(n);
    const std::int64_t valid = std::clamp<std::int64_t>(floorDivide(real + 2 * half - nFFT, hop), 0, frames);

    // Samples past the real length are silence, whatever the caller's buffer holds there.
    float* padded = context.workspace.floats(static_cast<std::size_t>(paddedLength));
    spectrogram.fillPadded(std::span<const float>(samples, static_cast<std::size_t>(real)), 0.0f, half, padded);
    std::fill(padded + real + 2 * half, padded + paddedLength, 0.0f);

    const std::int64_t ldSpectrum = nFFT + 2;
    float* spectra = context.workspace.floats(static_cast<std::size_t>(frames * ldSpectrum));
    const double exponent = config_.magPower / 2.0;
    context.compute.parallelFor(frames, 16, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t t = begin; t < end; ++t) {
            float* row = spectra + t * ldSpectrum;
            spectrogram.framePower(padded, paddedLength, t * hop, row, row);
            if (exponent != 1.0) {
                for (std::int64_t k = 0; k <= half; ++k) row[k] = static_cast<float>(std::pow(row[k], exponent));
            }
        }
    });
    float* energies = context.workspace.floats(static_cast<std::size_t>(frames * F));
    const std::size_t scratch = impl_->filterbank.workspaceSize(frames, context.compute);
    impl_->filterbank.apply(context.compute, frames, spectra, ldSpectrum, energies, F,
                            scratch ? context.workspace.floats(scratch) : nullptr);
    for (std::int64_t i = 0; i < frames * F; ++i) energies[i] = spectrogram.logEnergy(energies[i]);

    // Statistics over the valid frames only; the padding after them is zero.
    auto normalizeBand = [&](std::int64_t m, double mean, double deviation) {
        float* out = mel + m * ldMel;
        for (std::int64_t t = 0; t < valid; ++t) {
            out[t] = static_cast<float>((energies[t * F + m] - mean) / deviation);
        }
        std::fill(out + valid, out + rows, 0.0f);
    };
    auto deviationOf = [&](double squares, std::int64_t count) {
        // One value has no spread: the checkpoints turn the undefined deviation into 0.
        const double deviation = count > 1 ? std::sqrt(squares / static_cast<double>(count - 1)) : 0.0;
        return deviation + kNormalizeEpsilon;
    };
    if (valid == 0 || impl_->normalization == Normalization::none) {
        for (std::int64_t m = 0; m < F; ++m) normalizeBand(m, 0.0, 1.0);
    } else if (impl_->normalization == Normalization::perFeature) {
        for (std::int64_t m = 0; m < F; ++m) {
            double sum = 0;
            for (std::int64_t t = 0; t < valid; ++t) sum += energies[t * F + m];
            const double mean = sum / static_cast<double>(valid);
            double squares = 0;
            for (std::int64_t t = 0; t < valid; ++t) {
                const double d = energies[t * F + m] - mean;
                squares += d * d;
            }
            normalizeBand(m, mean, deviationOf(squares, valid));
        }
    } else {
        double sum = 0;
        for (std::int64_t i = 0; i < valid * F; ++i) sum += energies[i];
        const double mean = sum / static_cast<double>(valid * F);
        double squares = 0;
        for (std::int64_t i = 0; i < valid * F; ++i) squares += (energies[i] - mean) * (energies[i] - mean);
        const double deviation = deviationOf(squares, valid * F);
        for (std::int64_t m = 0; m < F; ++m) normalizeBand(m, mean, deviation);
    }
    return valid;
}

void MelPreprocessor::run(RunContext& context, Bindings& bindings) const {
    const Tensor& audio = bindings.input("audio_signal");
    const std::int64_t n = audio.dim(1);
    const std::int64_t length = readInteger(bindings.input("audio_length"));
    float* samples = context.workspace.floats(static_cast<std::size_t>(n));
    readFloats(audio, samples);
    const std::int64_t rows = outputFrames(n);
    float* mel = context.workspace.floats(static_cast<std::size_t>(config_.features * rows));
    const std::int64_t valid = compute(context, samples, n, length, mel, rows);
    writeFloats(mel, bindings.output("mel", {1, config_.features, rows}));
    writeInteger(bindings.output("mel_length", {1}), static_cast<std::int32_t>(valid));
}

std::shared_ptr<const MelPreprocessor> makeMelPreprocessor(const NetworkWeights& weights) {
    const auto config = MelPreprocessorConfig::read(weights);
    const std::int64_t bins = config.nFFT / 2 + 1;
    std::vector<float> window = weights.hasTensor("preprocessor.featurizer.window")
                                    ? weights.floats("preprocessor.featurizer.window", {config.winLength()})
                                    : AudioMelSpectrogram::createHannWindow(config.winLength(), false);
    std::vector<float> filterbank;
    if (weights.hasTensor("preprocessor.featurizer.fb")) {
        filterbank = weights.floats("preprocessor.featurizer.fb", {1, config.features, bins});
    } else {
        for (const auto& band : AudioMelSpectrogram::createMelFilterbank(
                 config.nFFT, config.features, config.sampleRate, 0.0f, static_cast<float>(config.sampleRate) * 0.5f)) {
            filterbank.insert(filterbank.end(), band.begin(), band.end());
        }
    }
    return std::make_shared<MelPreprocessor>(config, std::move(window), std::move(filterbank));
}

std::shared_ptr<const quillmere::runtime::Program> buildMelPreprocessor(const NetworkWeights& weights,
                                                                        const ModelDescription& description) {
    auto program = makeMelPreprocessor(weights);
    const auto& config = program->config();
    expectFeature(weights, description, "audio_signal", FeatureRole::input, DataType::float32, {1, -1});
    expectFeature(weights, description, "audio_length", FeatureRole::input, DataType::int32, {1});
    expectFeature(weights, description, "mel", FeatureRole::output, DataType::float32, {1, config.features, -1});
    expectFeature(weights, description, "mel_length", FeatureRole::output, DataType::int32, {1});
    return program;
}

}  // namespace sonwright::networks
