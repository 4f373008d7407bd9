#include "Sonwright/Networks/SileroVad.hpp"
#include "Sonwright/Shared/AudioConverter.hpp"
#include "Sonwright/VAD/VadManager.hpp"

#include "Platform/ModelRuntime/ArchitectureRegistry.hpp"
#include "onnx-to-model/OnnxGraph.hpp"
#include "onnx-to-model/SileroVadConverter.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>

using namespace sonwright;
namespace fs = std::filesystem;
namespace onnx = quillmere::onnx;

namespace {

// The real Silero VAD v5 weights, found beside the checkout (CMake passes where).
fs::path sileroOnnx() { return SILERO_VAD_ONNX; }

// ---- the ONNX graph's own arithmetic for one public step, in straight loops over its constants

struct OnnxReference {
    explicit OnnxReference(const onnx::Graph& graph) : g(graph) {}

    const std::vector<float>& c(const std::string& name) const { return g.constant(name)->floats; }

    // Conv with kernel k, padding p, stride s over [cin][t] -> [cout][tout].
    std::vector<std::vector<float>> conv(const std::vector<std::vector<float>>& in, const std::string& prefix, int cout,
                                         int k, int pad, int stride) const {
        const auto& w = c(prefix + "weight");
        const auto& b = c(prefix + "bias");
        const int cin = static_cast<int>(in.size()), t = static_cast<int>(in[0].size());
        const int tout = (t + 2 * pad - k) / stride + 1;
        std::vector<std::vector<float>> out(cout, std::vector<float>(tout));
        for (int o = 0; o < cout; ++o) {
            for (int x = 0; x < tout; ++x) {
                double sum = b[o];
                for (int i = 0; i < cin; ++i) {
                    for (int j = 0; j < k; ++j) {
                        const int src = x * stride + j - pad;
                        if (src >= 0 && src < t) sum += double(w[(o * cin + i) * k + j]) * in[i][src];
                    }
                }
                out[o][x] = static_cast<float>(std::max(sum, 0.0));  // every encoder layer ends in a ReLU
            }
        }
        return out;
    }

    static double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

    // One call of the public network: 64 context samples and 512 new ones, state [2][128].
    float step(const std::vector<float>& window, std::vector<float>& h, std::vector<float>& cell) const {
        std::vector<float> padded(window);
        for (int j = 0; j < 64; ++j) padded.push_back(window[window.size() - 2 - j]);  // Pad mode=reflect
        const auto& basis = c("stft.forward_basis_buffer");                            // [258][1][256]
        std::vector<std::vector<float>> magnitude(129, std::vector<float>(4));
        for (int t = 0; t < 4; ++t) {
            for (int k = 0; k < 129; ++k) {
                double re = 0, im = 0;
                for (int n = 0; n < 256; ++n) {
                    re += double(basis[k * 256 + n]) * padded[t * 128 + n];
                    im += double(basis[(129 + k) * 256 + n]) * padded[t * 128 + n];
                }
                magnitude[k][t] = static_cast<float>(std::sqrt(re * re + im * im));
            }
        }
        auto x = conv(magnitude, "encoder.0.reparam_conv.", 128, 3, 1, 1);
        x = conv(x, "encoder.1.reparam_conv.", 64, 3, 1, 2);
        x = conv(x, "encoder.2.reparam_conv.", 64, 3, 1, 2);
        x = conv(x, "encoder.3.reparam_conv.", 128, 3, 1, 1);

        // The graph hands ONNX's LSTM the rows in its gate order i, o, f, c (slices 0, 3, 1-2).
        const auto& wih = c("decoder.rnn.weight_ih");
        const auto& whh = c("decoder.rnn.weight_hh");
        const auto& bih = c("decoder.rnn.bias_ih");
        const auto& bhh = c("decoder.rnn.bias_hh");
        auto row = [](int gate, int j) {  // ONNX gate (i, o, f, c) to the constant's row
            static const int block[4] = {0, 3, 1, 2};
            return block[gate] * 128 + j;
        };
        std::vector<double> gate(4 * 128);
        for (int gi = 0; gi < 4; ++gi) {
            for (int j = 0; j < 128; ++j) {
                const int r = row(gi, j);
                double sum = double(bih[r]) + bhh[r];
                for (int k = 0; k < 128; ++k)
                    sum += double(wih[r * 128 + k]) * x[k][0] + double(whh[r * 128 + k]) * h[k];
                gate[gi * 128 + j] = sum;
            }
        }
        for (int j = 0; j < 128; ++j) {
            const double i = sigmoid(gate[j]), o = sigmoid(gate[128 + j]), f = sigmoid(gate[256 + j]),
                         z = std::tanh(gate[384 + j]);
            const double next = f * cell[j] + i * z;
            cell[j] = static_cast<float>(next);
            h[j] = static_cast<float>(o * std::tanh(next));
        }
        double logit = c("decoder.decoder.2.bias")[0];
        for (int j = 0; j < 128; ++j) logit += double(c("decoder.decoder.2.weight")[j]) * std::max(h[j], 0.0f);
        return static_cast<float>(sigmoid(logit));
    }

    const onnx::Graph& g;
};

class SileroVadTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(sileroOnnx())) << "the Silero VAD weights are missing at " << sileroOnnx();
        onnx::convertSileroVad(sileroOnnx(), folder);
    }
    quillmere::testing::TempDir dir;
    fs::path folder = dir / "silero-vad-unified-256ms-v6.2.1.mlmodelc";
};

TEST_F(SileroVadTest, ConvertedNetworkFollowsTheOnnxGraph) {
    registerSileroVadArchitecture(quillmere::runtime::ArchitectureRegistry::shared());
    auto model = quillmere::runtime::Model::load(folder, {quillmere::runtime::ComputeUnits::cpuOnly});
    VadManager manager(VadConfig{}, model);
    const auto graph = onnx::Graph::sampleRateBranch(sileroOnnx(), 16000);
    OnnxReference reference(graph);

    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    std::vector<float> audio(3 * 4096);
    for (std::size_t i = 0; i < audio.size(); ++i) {
        const float t = static_cast<float>(i) / 16000.0f;
        audio[i] =
            i < 4096 ? noise(random) : 0.3f * std::sin(2 * float(M_PI) * (150 + 400 * t) * t) + noise(random) * 0.2f;
    }
    std::vector<float> h(128, 0.0f), cell(128, 0.0f), context(64, 0.0f);
    std::optional<VadState> state;
    for (int chunk = 0; chunk < 3; ++chunk) {
        const auto* samples = audio.data() + chunk * 4096;
        std::vector<float> steps;
        for (int s = 0; s < 8; ++s) {
            std::vector<float> window(context);
            window.insert(window.end(), samples + s * 512, samples + s * 512 + 512);
            steps.push_back(reference.step(window, h, cell));
            context.assign(window.end() - 64, window.end());
        }
        float highest = 0;  // reached by two consecutive steps
        for (int s = 0; s + 1 < 8; ++s) highest = std::max(highest, std::min(steps[s], steps[s + 1]));
        const VadResult result = manager.processChunk(std::span(samples, 4096), state);
        EXPECT_NEAR(result.probability, highest, 1e-4) << "chunk " << chunk;
        for (int j = 0; j < 128; ++j) {
            ASSERT_NEAR(result.outputState.hiddenState[j], h[j], 1e-4) << "chunk " << chunk << " hidden " << j;
            ASSERT_NEAR(result.outputState.cellState[j], cell[j], 1e-4) << "chunk " << chunk << " cell " << j;
        }
        state = result.outputState;
    }
}

TEST_F(SileroVadTest, ConverterRefusesWhatItCannotRun) {
    std::ofstream(dir / "garbage.onnx") << "not a graph";
    EXPECT_THROW(onnx::convertSileroVad(dir / "garbage.onnx", dir / "out.mlmodelc"), onnx::ConversionError);
    EXPECT_THROW(onnx::convertSileroVad(sileroOnnx(), dir / "out.mlmodelc", 0), onnx::ConversionError);
    EXPECT_FALSE(fs::exists(dir / "out.mlmodelc" / "model.gguf"));
}

// ---- the whole road on generated speech

// Speech that espeak-ng says into a WAV file, at 16 kHz, without the silence it leaves around it.
std::vector<float> spoken(const fs::path& dir, const std::string& name, const std::string& text) {
    const fs::path wav = dir / (name + ".wav");
    const std::string command = "espeak-ng -w '" + wav.string() + "' '" + text + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("espeak-ng failed; is it installed?");
    auto samples = AudioConverter().resampleAudioFile(wav);
    auto loud = [](float v) { return std::abs(v) > 0.01f; };
    auto first = std::find_if(samples.begin(), samples.end(), loud);
    auto last = std::find_if(samples.rbegin(), samples.rend(), loud).base();
    return std::vector<float>(first, last);
}

struct Stretch {
    std::int64_t start, end;  // samples
};

TEST_F(SileroVadTest, FindsSpeechBetweenSilenceAndNoise) {
    registerSileroVadArchitecture(quillmere::runtime::ArchitectureRegistry::shared());
    VadManager manager(VadConfig{}, quillmere::runtime::Model::load(folder));

    std::mt19937 random(11);
    // White noise at -30 dBFS (RMS 0.0316).
    std::normal_distribution<float> noise(0.0f, std::pow(10.0f, -30.0f / 20.0f));
    std::vector<float> audio;
    std::vector<Stretch> speech;
    auto silence = [&](double seconds) { audio.resize(audio.size() + std::size_t(seconds * 16000), 0.0f); };
    auto hiss = [&](double seconds) {
        for (std::size_t i = 0; i < std::size_t(seconds * 16000); ++i) audio.push_back(noise(random));
    };
    auto say = [&](const std::string& name, const std::string& text) {
        auto words = spoken(dir.path(), name, text);
        speech.push_back({std::int64_t(audio.size()), std::int64_t(audio.size() + words.size())});
        audio.insert(audio.end(), words.begin(), words.end());
    };
    silence(2.0);
    say("first", "Hello there, this is a short test of the meeting recorder.");
    hiss(3.0);
    say("second", "The second sentence comes after some noise.");
    silence(3.0);

    // The detector decides per chunk of 256 ms, so a speech edge is placed no finer than the
    // chunk that holds it; from there each edge may move by the padding plus 100 ms.
    const auto config = VadSegmentationConfig::defaultConfig();
    const double tolerance = config.speechPadding + 0.1;
    auto chunkStart = [](std::int64_t sample) { return double(sample / 4096 * 4096) / 16000; };
    auto chunkEnd = [](std::int64_t sample) { return double((sample + 4095) / 4096 * 4096) / 16000; };
    auto expectAround = [&](double startTime, double endTime, const Stretch& words, const char* what) {
        EXPECT_GE(startTime, chunkStart(words.start) - tolerance) << what;
        EXPECT_LE(startTime, double(words.start) / 16000 + 0.1) << what;
        EXPECT_GE(endTime, double(words.end) / 16000 - 0.1) << what;
        EXPECT_LE(endTime, chunkEnd(words.end) + tolerance) << what;
    };

    const auto segments = manager.segmentSpeech(audio, config);
    ASSERT_EQ(segments.size(), speech.size());
    for (std::size_t i = 0; i < speech.size(); ++i) {
        expectAround(segments[i].startTime, segments[i].endTime, speech[i], "segment");
    }

    // The live road: one chunk at a time, events only around the words.
    VadStreamState state = manager.makeStreamState();
    std::vector<VadStreamEvent> events;
    for (std::size_t offset = 0; offset < audio.size(); offset += 4096) {
        const auto n = std::min<std::size_t>(4096, audio.size() - offset);
        auto result = manager.processStreamingChunk(std::span(audio).subspan(offset, n), state, config, true, 3);
        if (result.event) events.push_back(*result.event);
        state = result.state;
    }
    ASSERT_EQ(events.size(), 2 * speech.size());
    for (std::size_t i = 0; i < speech.size(); ++i) {
        ASSERT_TRUE(events[2 * i].isStart() && events[2 * i + 1].isEnd());
        expectAround(*events[2 * i].time, *events[2 * i + 1].time, speech[i], "stream");
    }
}

}  // namespace
