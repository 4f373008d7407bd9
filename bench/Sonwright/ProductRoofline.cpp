#include "ProductRoofline.hpp"

#include "Core/Task.hpp"
#include "Platform/ModelRuntime/Kernels.hpp"

#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <vector>

#include <sys/resource.h>

namespace sonwright::bench {

using namespace quillmere::runtime;

double productRoofline(WeightPrecision precision, int products, int threads) {
    constexpr std::int64_t M = 188, K = 1024, N = 4096, copies = 6, rounds = 8;
    static std::mutex mutex;
    static std::map<WeightPrecision, std::vector<PreparedLinear>> prepared;
    std::vector<PreparedLinear>* weights = nullptr;
    {
        std::lock_guard lock(mutex);
        weights = &prepared[precision];
        Random random{3};
        while (static_cast<std::int64_t>(weights->size()) < copies) {
            Tensor w = Tensor::allocate({N, K}, DataType::float32, false);
            for (std::int64_t j = 0; j < N * K; ++j) w.data<float>()[j] = random.next(0.03f);
            weights->push_back(PreparedLinear::prepare(
                precision == WeightPrecision::float16 ? w.converted(DataType::float16) : w, {}, precision));
        }
    }
    const Compute compute{threads, nullptr};
    auto runAll = [&] {
        std::vector<quillmere::Task<void>> tasks;
        for (int p = 0; p < products; ++p) {
            tasks.push_back(quillmere::Task<void>::run([&, p] {
                Random random{static_cast<std::uint64_t>(p) + 5};
                std::vector<float> x(static_cast<std::size_t>(M * K)), y(static_cast<std::size_t>(M * N));
                for (auto& v : x) v = random.next(1.0f);
                std::vector<float> scratch(weights->front().workspaceSize(M, compute));
                for (std::int64_t r = 0; r < rounds; ++r) {
                    kernels::linear(compute, M, x.data(), K, (*weights)[static_cast<std::size_t>((r + p) % copies)],
                                    y.data(), N, scratch.data());
                }
            }));
        }
        for (auto& task : tasks) task.get();
    };
    runAll();  // every thread's primitives made
    const auto start = std::chrono::steady_clock::now();
    runAll();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return 2.0 * M * N * K * rounds * products / seconds;
}

double windowProductFlops(const networks::FastConformerConfig& c, std::int64_t melFrames) {
    const double C = static_cast<double>(c.subsamplingConvChannels), d = static_cast<double>(c.dModel);
    const double ff = static_cast<double>(c.ffWidth());
    double flops = 0;
    double height = static_cast<double>(melFrames), width = static_cast<double>(c.featIn);
    auto halve = [](double x) { return std::floor((x - 1) / 2) + 1; };
    height = halve(height);
    width = halve(width);
    for (std::int64_t s = 1; s < c.subsamplingStages(); ++s) {
        height = halve(height);
        width = halve(width);
        flops += 2 * height * width * C * C;
    }
    const double T = height;
    flops += 2 * T * C * width * d;
    const double layer = 2 * (2 * T * d * ff * 2) + 4 * 2 * T * d * d + 2 * T * d * 2 * d + 2 * T * d * d;
    return flops + static_cast<double>(c.nLayers) * layer;
}

double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

}  // namespace sonwright::bench
