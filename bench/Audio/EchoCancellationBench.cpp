#include "Audio/LocalVQE/GraphModelWriter.hpp"
#include "Audio/LocalVQE/LocalVQEContext.hpp"
#include "Audio/LocalVQEProcessor.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <unistd.h>

using namespace quillmere;

namespace {

// A model of the shipped size (about 1.3 million weights: the two 512-point transforms, the
// network of GraphModelShape's defaults and the front-end), with random weights. The real file's
// channel counts are not public; these give the same parameter budget.
localvqe::GraphModelShape realShape(bool network, bool frontEnd) {
    localvqe::GraphModelShape shape;
    shape.network = network;
    shape.frontEnd = frontEnd;
    shape.standalone = !network;
    return shape;
}

struct ModelFile {
    std::filesystem::path path;
    explicit ModelFile(const localvqe::GraphModelShape& shape) {
        std::string folder = (std::filesystem::temp_directory_path() / "quillmere-bench-XXXXXX").string();
        if (::mkdtemp(folder.data()) == nullptr) std::abort();
        path = std::filesystem::path(folder) / "model.gguf";
        localvqe::writeGraphModel(shape, localvqe::randomTensorFill(7), path);
        ::setenv("LOCALVQE_ALLOW_UNHASHED", "1", 1);
    }
    ~ModelFile() {
        std::error_code ignored;
        std::filesystem::remove_all(path.parent_path(), ignored);
    }
};

std::vector<float> noise(std::size_t n, std::uint32_t seed) {
    std::mt19937 engine(seed);
    std::normal_distribution<float> draw(0.0f, 0.1f);
    std::vector<float> v(n);
    for (float& x : v) x = draw(engine);
    return v;
}

// One 16 ms hop through the library interface on one thread. Real time is 16 ms per hop, so
// audioSecondsPerSecond is the real-time factor.
void hopBench(benchmark::State& state, bool network, bool frontEnd) {
    const ModelFile file(realShape(network, frontEnd));
    localvqe::LocalVQEOptions options;
    options.setModelPath(file.path.string());
    options.setThreads(1);
    const auto ctx = localvqe::LocalVQEContext::create(options);
    if (!ctx) {
        state.SkipWithError("model did not load");
        return;
    }
    const auto mic = noise(256 * 64, 1), ref = noise(256 * 64, 2);
    std::vector<float> out(256);
    std::size_t hop = 0;
    for (auto _ : state) {
        const std::size_t at = (hop++ % 64) * 256;
        ctx->processFrame(mic.data() + at, ref.data() + at, 256, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["audioSecondsPerSecond"] =
        benchmark::Counter(0.016 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_EchoCancellerHop_Cascade(benchmark::State& state) { hopBench(state, true, true); }
void BM_EchoCancellerHop_NetworkOnly(benchmark::State& state) { hopBench(state, true, false); }
void BM_EchoCancellerHop_FrontEndOnly(benchmark::State& state) { hopBench(state, false, true); }

// The live canceller as a meeting feeds it: 20 ms buffers of both streams, one core.
void BM_StreamingCanceller_Cascade(benchmark::State& state) {
    const ModelFile file(realShape(true, true));
    std::size_t emitted = 0;
    auto processor = LocalVQEProcessor::create(file.path.string(), "Bench", 1, RefBypassConfig::fromEnv({}),
                                               [&](std::span<const float> cleaned) { emitted += cleaned.size(); }, {});
    if (!processor) {
        state.SkipWithError("model did not load");
        return;
    }
    const auto mic = noise(320 * 50, 3), ref = noise(320 * 50, 4);
    std::size_t buffer = 0;
    for (auto _ : state) {
        const std::size_t at = (buffer++ % 50) * 320;
        processor->feedSystem(std::span<const float>(ref).subspan(at, 320));
        processor->feedMic(std::span<const float>(mic).subspan(at, 320));
    }
    state.counters["audioSecondsPerSecond"] =
        benchmark::Counter(0.02 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_EchoCancellerHop_Cascade)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EchoCancellerHop_NetworkOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EchoCancellerHop_FrontEndOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StreamingCanceller_Cascade)->Unit(benchmark::kMicrosecond);
