// The application's transducer decoder on 15-second windows.
//
//   quillmere_audio_decoder_bench
//
// DecodeLoop: the decode loop alone over a scripted window (187 frames, a token every fourth
// frame, the rest blank) with the scripted joint and prediction network of the tests, so the
// figure is the loop's own cost per window: frame copies, graph dispatch, blank runs and their
// loudness, late-emission checks. Counter: windows per second.
//
// LiveWindow: one live window end to end, as a streaming worker decodes it: the log-mel front end
// graph, the full-size FastConformer encoder (24 layers, width 1024, 8 heads, feed-forward 4096,
// random weights written once to temporary model folders) prepared in float32 or int8 on a budget
// of 1 or 4 threads, and the decode loop with the full-size prediction network and joint (640
// wide, 8192 tokens) in float32 or int8 steps. Random weights answer a token on almost every
// frame (the worst case: 250 tokens in 187 frames); at the speech rate the joint's blank logit is
// raised so that, as on speech, most frames are blank and a token comes every three to four
// frames. Counters: each stage's milliseconds, the real-time factor of the whole window, the
// decode loop's time as a percentage of the encoder's (target: under 5), the tokens it produced
// and the share of blank frames.

#include "Audio/Streaming/Accelerate/AccelerateTdtDecoder.hpp"
#include "Platform/ModelRuntime/Model.hpp"
#include "Platform/ModelRuntime/PreparedLinear.hpp"
#include "Sonwright/support/ScriptedTransducer.hpp"
#include "Sonwright/support/TinyTransducer.hpp"

#include "BenchSupport.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>

using quillmere::bench::TemporaryFolder;

namespace {

namespace fs = std::filesystem;
using quillmere::AccelerateTdtDecoder;
using quillmere::runtime::Model;
using quillmere::runtime::ModelConfiguration;

constexpr std::size_t kWindowSamples = 240000;
constexpr double kWindowSeconds = 15.0;

// Speech-like audio: drifting tones over low noise, with a pause.
std::vector<float> speechLike() {
    std::vector<float> samples(kWindowSamples);
    std::uint64_t state = 12345;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        const float noise = static_cast<float>(static_cast<std::int64_t>(state >> 40) - (1 << 23)) / (1 << 23);
        const double t = static_cast<double>(i) / 16000.0;
        const bool pause = std::fmod(t, 4.0) > 3.4;
        const double voice = std::sin(t * (900 + 300 * std::sin(t))) + 0.5 * std::sin(t * 2300);
        samples[i] = static_cast<float>((pause ? 0.0 : 0.2 * voice) + 0.003 * noise);
    }
    return samples;
}

void BM_DecodeLoop(benchmark::State& state) {
    AccelerateTdtDecoder::resetProcessStateForTesting();
    TemporaryFolder folder("quillmere-decoder-bench");
    sonwright::testing::writeScriptedDecoderFolder(folder.path);
    std::vector<sonwright::testing::ScriptedFrame> frames(187);
    for (std::size_t f = 0; f < frames.size(); f += 4) {
        frames[f].tokens = {{static_cast<std::int64_t>(f % 1000) + 1, 1, 0.9f, std::nullopt}};
    }
    sonwright::testing::writeScriptedEncoder(folder.path / "Encoder.mlmodelc", frames);
    sonwright::AsrModels models;
    models.encoder = Model::load(folder.path / "Encoder.mlmodelc");
    models.vocabulary = quillmere::bench::numberedWordPieces();
    AccelerateTdtDecoder decoder(models, folder.path);
    const auto samples = speechLike();
    std::size_t tokens = 0;
    for (auto _ : state) {
        tokens = decoder.transcribe(samples, 0, 0, false, {}).size();
        state.SetIterationTime(decoder.lastWindowTimings().decodeMs / 1e3);
    }
    state.counters["tokens"] = static_cast<double>(tokens);
    state.counters["windows_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    AccelerateTdtDecoder::resetProcessStateForTesting();
}

// A full-size set on disk, written once for the program and removed at its end: float32
// weights, or float16 weights prepared as int8 (the converter's encoders) with int8 steps.
struct FullSizeSet {
    TemporaryFolder folder;
    explicit FullSizeSet(bool int8) : folder(int8 ? "quillmere-decoder-bench-full8" : "quillmere-decoder-bench-full") {
        auto spec = sonwright::testing::TinyTransducerSpec::fullSize();
        if (int8) {
            spec.weightType = quillmere::runtime::DataType::float16;
            spec.encoderPrecision = quillmere::runtime::WeightPrecision::int8;
            spec.stepPrecision = quillmere::runtime::WeightPrecision::int8;
        }
        sonwright::testing::writeTinyTransducer(folder.path, spec);
    }
};

const FullSizeSet& fullSizeSet(bool int8) {
    static const FullSizeSet single(false);
    if (!int8) return single;
    static const FullSizeSet narrow(true);
    return narrow;
}

// The blank-logit offset that brings the full-size random joint to the rate of speech on the
// bench's window: about three blank frames in four and a token every three to four frames.
constexpr float kSpeechRateBlankOffset = 1.01f;

// The decoder's folders of the full-size set with the joint's blank raised to the speech rate:
// the same step weights (the same seed) beside a small encoder, which the decoder does not use.
struct SpeechRateSteps {
    TemporaryFolder folder;
    explicit SpeechRateSteps(bool int8)
        : folder(int8 ? "quillmere-decoder-bench-speech8" : "quillmere-decoder-bench-speech") {
        sonwright::testing::TinyTransducerSpec spec;
        spec.jointHidden = 640;
        spec.weightType = int8 ? quillmere::runtime::DataType::float16 : quillmere::runtime::DataType::float32;
        if (int8) spec.stepPrecision = quillmere::runtime::WeightPrecision::int8;
        spec.blankLogitOffset = kSpeechRateBlankOffset;
        sonwright::testing::writeTinyTransducer(folder.path, spec);
    }
};

const fs::path& decoderFolder(bool int8, bool speechRate) {
    if (!speechRate) return fullSizeSet(int8).folder.path;
    static const SpeechRateSteps single(false);
    if (!int8) return single.folder.path;
    static const SpeechRateSteps narrow(true);
    return narrow.folder.path;
}

// Arguments: threads, the encoder in int8 (else float32), the steps in int8 (else float32), the
// joint at the speech rate (else the worst case).
void BM_LiveWindow(benchmark::State& state) {
    AccelerateTdtDecoder::resetProcessStateForTesting();
    ModelConfiguration configuration;
    configuration.threads = static_cast<int>(state.range(0));
    sonwright::AsrModels models;
    models.encoder = Model::load(fullSizeSet(state.range(1) != 0).folder.path / "Encoder.mlmodelc", configuration);
    models.vocabulary = quillmere::bench::numberedWordPieces();
    AccelerateTdtDecoder decoder(models, decoderFolder(state.range(2) != 0, state.range(3) != 0));
    const auto samples = speechLike();
    decoder.transcribe(samples, 0, 0, false, {});  // the first window sets up the contexts; not timed
    AccelerateTdtDecoder::WindowTimings timings;
    std::size_t tokens = 0;
    for (auto _ : state) {
        tokens = decoder.transcribe(samples, 0, 0, false, {}).size();
        timings = decoder.lastWindowTimings();
        state.SetIterationTime((timings.preprocessMs + timings.encodeMs + timings.decodeMs) / 1e3);
    }
    const double total = timings.preprocessMs + timings.encodeMs + timings.decodeMs;
    state.counters["threads"] = static_cast<double>(state.range(0));
    state.counters["preprocess_ms"] = timings.preprocessMs;
    state.counters["encode_ms"] = timings.encodeMs;
    state.counters["decode_ms"] = timings.decodeMs;
    state.counters["realtime_x"] = kWindowSeconds * 1e3 / total;
    state.counters["decode_pct_of_encode"] = 100.0 * timings.decodeMs / timings.encodeMs;
    state.counters["tokens"] = static_cast<double>(tokens);
    state.counters["blank_ratio"] = decoder.lastBlankRatio();
    AccelerateTdtDecoder::resetProcessStateForTesting();
}

// One step of each full-size graph the decode loop runs: float32 weights as stored (0), float16
// weights used in place (1), or float32 weights the folder asks to prepare as int8 (2): where the
// loop's time goes.
const TemporaryFolder& stepNetworks(std::int64_t variant) {
    static const auto make = [](std::int64_t v) {
        auto folder = std::make_unique<TemporaryFolder>("quillmere-decoder-bench-steps" + std::to_string(v));
        sonwright::testing::TinyTransducerSpec spec;  // a small encoder inside; the steps are full size
        spec.jointHidden = 640;
        spec.weightType = v == 1 ? quillmere::runtime::DataType::float16 : quillmere::runtime::DataType::float32;
        if (v == 2) spec.stepPrecision = quillmere::runtime::WeightPrecision::int8;
        sonwright::testing::writeTinyTransducer(folder->path, spec);
        return folder;
    };
    static const std::unique_ptr<TemporaryFolder> folders[3] = {make(0), make(1), make(2)};
    return *folders[std::clamp<std::int64_t>(variant, 0, 2)];
}

void BM_JointStep(benchmark::State& state) {
    quillmere::BNNSGraphRunner joint(std::make_shared<const quillmere::BNNSCompiledGraph>(
        stepNetworks(state.range(0)).path / "JointDecision.mlmodelc", true));
    std::vector<float> projection(640, 0.1f), frame(1024);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = std::sin(0.1f * static_cast<float>(i));
    std::int32_t token = 0, duration = 0;
    float probability = 0;
    const quillmere::runtime::GraphArgument arguments[5] = {
        {&token, 4}, {&probability, 4}, {&duration, 4}, {projection.data(), 2560}, {frame.data(), 4096}};
    for (auto _ : state) benchmark::DoNotOptimize(joint.execute(arguments));
    state.counters["us_per_step"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1e-6,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_PredictionStep(benchmark::State& state) {
    quillmere::BNNSGraphRunner decoder(std::make_shared<const quillmere::BNNSCompiledGraph>(
        stepNetworks(state.range(0)).path / "Decoder.mlmodelc", true));
    std::vector<float> projection(640), hIn(1280, 0.0f), cIn(1280, 0.0f), hOut(1280), cOut(1280);
    std::int32_t length = 1, target = 17;
    const quillmere::runtime::GraphArgument arguments[7] = {
        {projection.data(), 2560}, {hOut.data(), 5120}, {cOut.data(), 5120}, {cIn.data(), 5120},
        {hIn.data(), 5120},        {&length, 4},        {&target, 4}};
    for (auto _ : state) benchmark::DoNotOptimize(decoder.execute(arguments));
    state.counters["us_per_step"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1e-6,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The joint's largest product alone, one row [1 x 640] x [640 x 8198], in each weight precision the
// runtime prepares (0 float32, 1 float16, 2 int8): what a step could cost with each.
void BM_JointOutputProduct(benchmark::State& state) {
    using quillmere::runtime::PreparedLinear;
    using quillmere::runtime::Tensor;
    using quillmere::runtime::WeightPrecision;
    const auto precision = static_cast<WeightPrecision>(state.range(0));
    const std::int64_t N = 8198, K = 640;
    Tensor weight =
        Tensor::allocate({N, K}, precision == WeightPrecision::float16 ? quillmere::runtime::DataType::float16
                                                                       : quillmere::runtime::DataType::float32);
    weight.fill(0.01);
    Tensor bias = Tensor::allocate({N}, quillmere::runtime::DataType::float32);
    const auto prepared = PreparedLinear::prepare(weight, bias, precision);
    const auto compute = quillmere::runtime::Compute::singleThread();
    std::vector<float> x(K, 0.5f), y(N), workspace(prepared.workspaceSize(1, compute));
    for (auto _ : state) prepared.apply(compute, 1, x.data(), K, y.data(), N, workspace.data());
    state.SetLabel(std::string(quillmere::runtime::weightPrecisionName(precision)) + " " +
                   prepared.kernelName(1, compute));
}

void minimum(benchmark::internal::Benchmark* b) {
    b->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
}

BENCHMARK(BM_DecodeLoop)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->Apply(minimum);
BENCHMARK(BM_JointStep)->Arg(0)->Arg(1)->Arg(2)->ArgName("precision")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PredictionStep)->Arg(0)->Arg(1)->Arg(2)->ArgName("precision")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JointOutputProduct)->Arg(0)->Arg(1)->Arg(2)->ArgName("precision")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LiveWindow)
    ->ArgsProduct({{1, 4}, {0, 1}, {0, 1}, {0, 1}})
    ->ArgNames({"threads", "encoder_int8", "steps_int8", "speech_rate"})
    ->UseManualTime()
    ->Iterations(3)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond)
    ->Apply(minimum);

}  // namespace
