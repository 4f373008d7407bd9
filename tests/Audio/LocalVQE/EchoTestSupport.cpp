#include "Audio/LocalVQE/EchoTestSupport.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

namespace quillmere::testing {

localvqe::GraphModelShape tinyNetworkShape(std::int32_t version) {
    localvqe::GraphModelShape shape;
    shape.version = version;
    shape.nFft = 32;
    shape.hopLength = 16;
    shape.dmax = 4;
    shape.alignChannels = 3;
    shape.encoderChannels = {3, 4, 5, 5, 6};
    shape.bottleneckHidden = 7;
    return shape;
}

localvqe::GraphModelShape frontEndOnlyShape() {
    localvqe::GraphModelShape shape;
    shape.network = false;
    shape.frontEnd = true;
    shape.standalone = true;
    return shape;
}

localvqe::TensorFill quietFrontEndFill(std::uint32_t seed) {
    auto random = localvqe::randomTensorFill(seed);
    return [random](const std::string& name, const runtime::Shape& shape, std::span<float> values) {
        if (name.rfind("daf.", 0) == 0) {
            std::fill(values.begin(), values.end(), 0.0f);
        } else {
            random(name, shape, values);
        }
    };
}

std::filesystem::path writeModel(const std::filesystem::path& folder, const localvqe::GraphModelShape& shape,
                                 const localvqe::TensorFill& fill, const std::string& name) {
    const auto path = folder / name;
    localvqe::writeGraphModel(shape, fill, path);
    return path;
}

EchoScene makeEchoScene(const EchoSceneOptions& o) {
    constexpr double rate = 16000.0;
    const auto n = static_cast<std::int64_t>(o.seconds * rate);
    std::mt19937 engine(o.seed);
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    EchoScene scene;
    scene.delaySamples = o.delaySamples;

    // Far end: low-passed noise with a syllable-like envelope (about 4 Hz), never fully silent.
    scene.far.resize(static_cast<std::size_t>(n));
    float low = 0.0f;
    for (std::int64_t i = 0; i < n; ++i) {
        low = 0.7f * low + 0.3f * gauss(engine);
        const double t = static_cast<double>(i) / rate;
        const double envelope = 0.35 + 0.65 * std::pow(std::sin(std::numbers::pi * 4.0 * t) * 0.5 + 0.5, 2.0);
        scene.far[static_cast<std::size_t>(i)] = static_cast<float>(low * envelope);
    }
    const double farEnergy = energy(scene.far, 0, n) / static_cast<double>(n);
    for (float& v : scene.far) v = static_cast<float>(v * o.farRms / std::sqrt(farEnergy));
    const auto leadIn = std::min<std::int64_t>(n, static_cast<std::int64_t>(o.farLeadInSeconds * rate));
    std::fill(scene.far.begin(), scene.far.begin() + leadIn, 0.0f);

    // Room: a direct path, then a decaying random tail.
    std::vector<float> room(static_cast<std::size_t>(o.roomTaps + 1));
    room[0] = o.echoGain;
    for (std::int32_t k = 1; k <= o.roomTaps; ++k) {
        room[static_cast<std::size_t>(k)] =
            0.25f * o.echoGain * gauss(engine) * std::exp(-static_cast<float>(k) / 250.0f);
    }
    scene.echo.assign(static_cast<std::size_t>(n), 0.0f);
    for (std::int64_t i = o.delaySamples; i < n; ++i) {
        const std::int64_t source = i - o.delaySamples;
        double sum = 0.0;
        const std::int64_t taps = std::min<std::int64_t>(o.roomTaps, source);
        for (std::int64_t k = 0; k <= taps; ++k) {
            sum += static_cast<double>(room[static_cast<std::size_t>(k)]) *
                   scene.far[static_cast<std::size_t>(source - k)];
        }
        scene.echo[static_cast<std::size_t>(i)] = static_cast<float>(sum);
    }

    // Near end: a voiced-like harmonic tone with vibrato in bursts, harmonics up to about 4 kHz.
    scene.near.assign(static_cast<std::size_t>(n), 0.0f);
    for (const auto& [startSeconds, endSeconds] : o.nearBurstSeconds) {
        const auto begin = static_cast<std::int64_t>(startSeconds * rate);
        const auto end = std::min<std::int64_t>(n, static_cast<std::int64_t>(endSeconds * rate));
        scene.nearBursts.emplace_back(begin, end);
        double phase = 0.0;
        for (std::int64_t i = begin; i < end; ++i) {
            const double t = static_cast<double>(i - begin) / rate;
            phase += 2.0 * std::numbers::pi * (160.0 + 12.0 * std::sin(2.0 * std::numbers::pi * 5.0 * t)) / rate;
            double v = 0.0;
            for (int h = 1; h <= 25; ++h) v += std::sin(h * phase) / h;
            const double fade = std::min({1.0, t / 0.02, (static_cast<double>(end - i) / rate) / 0.02});
            scene.near[static_cast<std::size_t>(i)] = static_cast<float>(v * fade * o.nearRms / 0.9);
        }
    }
    scene.mic.resize(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
        const auto k = static_cast<std::size_t>(i);
        scene.mic[k] = scene.echo[k] + scene.near[k] + o.micNoiseRms * gauss(engine);
    }
    return scene;
}

double energy(const std::vector<float>& x, std::int64_t begin, std::int64_t end) {
    double sum = 0.0;
    for (std::int64_t i = begin; i < end; ++i)
        sum += static_cast<double>(x[static_cast<std::size_t>(i)]) * x[static_cast<std::size_t>(i)];
    return sum;
}

double energyRatioDb(const std::vector<float>& a, const std::vector<float>& b, std::int64_t begin, std::int64_t end) {
    return 10.0 * std::log10((energy(a, begin, end) + 1e-20) / (energy(b, begin, end) + 1e-20));
}

}  // namespace quillmere::testing
