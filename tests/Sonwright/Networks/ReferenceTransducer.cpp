#include "Sonwright/Networks/ReferenceTransducer.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>
#include <stdexcept>

namespace sonwright::testing::reference {

namespace {

const std::vector<double>& values(const Weights& w, const std::string& name) {
    auto it = w.find(name);
    if (it == w.end()) throw std::runtime_error("reference: no weight " + name);
    return it->second;
}

Matrix zeros(std::size_t rows, std::size_t columns) { return Matrix(rows, std::vector<double>(columns, 0.0)); }

}  // namespace

Weights weightsOf(const networks::TensorMap& tensors) {
    Weights weights;
    for (const auto& [name, tensor] : tensors) weights.emplace(name, tensor.toDoubles());
    return weights;
}

Mel preprocess(const networks::MelPreprocessorConfig& config, const Weights& weights, const std::vector<float>& samples,
               std::int64_t length) {
    const std::int64_t n = static_cast<std::int64_t>(samples.size());
    const std::int64_t real = std::clamp<std::int64_t>(length, 0, n);
    const std::int64_t nFFT = config.nFFT, hop = config.hopLength(), win = config.winLength();
    const std::int64_t bins = nFFT / 2 + 1, F = config.features;
    // Pre-emphasis over the real samples; the rest is silence.
    std::vector<double> padded(static_cast<std::size_t>(n + nFFT), 0.0);
    for (std::int64_t i = 0; i < real; ++i)
        padded[i + nFFT / 2] = samples[i] - (i > 0 ? config.preemph * samples[i - 1] : 0.0);
    const auto window = values(weights, "preprocessor.featurizer.window");
    const auto bank = values(weights, "preprocessor.featurizer.fb");
    std::vector<double> cosines(static_cast<std::size_t>(bins * nFFT)), sines(cosines.size());
    for (std::int64_t k = 0; k < bins; ++k) {
        for (std::int64_t j = 0; j < nFFT; ++j) {
            const double angle = -2.0 * std::numbers::pi * static_cast<double>((k * j) % nFFT) / nFFT;
            cosines[k * nFFT + j] = std::cos(angle);
            sines[k * nFFT + j] = std::sin(angle);
        }
    }
    const std::int64_t frames = n / hop + 1, offset = (nFFT - win) / 2;
    Mel mel{zeros(static_cast<std::size_t>(F), static_cast<std::size_t>(frames)), real / hop};
    Matrix logs = zeros(static_cast<std::size_t>(F), static_cast<std::size_t>(frames));
    std::vector<double> buffer(static_cast<std::size_t>(nFFT)), power(static_cast<std::size_t>(bins));
    for (std::int64_t t = 0; t < frames; ++t) {
        std::fill(buffer.begin(), buffer.end(), 0.0);
        for (std::int64_t j = 0; j < win; ++j) buffer[offset + j] = padded[t * hop + offset + j] * window[j];
        for (std::int64_t k = 0; k < bins; ++k) {
            double re = 0, im = 0;
            for (std::int64_t j = 0; j < nFFT; ++j) {
                re += buffer[j] * cosines[k * nFFT + j];
                im += buffer[j] * sines[k * nFFT + j];
            }
            power[k] = std::pow(re * re + im * im, config.magPower / 2.0);
        }
        for (std::int64_t m = 0; m < F; ++m) {
            double energy = 0;
            for (std::int64_t k = 0; k < bins; ++k) energy += bank[m * bins + k] * power[k];
            logs[m][t] = config.logZeroGuardType == "add" ? std::log(energy + config.logZeroGuardValue)
                                                          : std::log(std::max(energy, config.logZeroGuardValue));
        }
    }
    for (std::int64_t m = 0; m < F; ++m) {
        double mean = 0, deviation = 0;
        if (config.normalize == "per_feature" && mel.valid > 0) {
            for (std::int64_t t = 0; t < mel.valid; ++t) mean += logs[m][t];
            mean /= static_cast<double>(mel.valid);
            for (std::int64_t t = 0; t < mel.valid; ++t) deviation += (logs[m][t] - mean) * (logs[m][t] - mean);
            deviation = std::sqrt(deviation / static_cast<double>(mel.valid - 1));
            if (std::isnan(deviation)) deviation = 0.0;
            deviation += 1e-5;
        } else {
            deviation = 1.0;
        }
        for (std::int64_t t = 0; t < mel.valid; ++t) mel.features[m][t] = (logs[m][t] - mean) / deviation;
    }
    return mel;
}

}  // namespace sonwright::testing::reference
