#include "Platform/ModelRuntime/Kernels.hpp"
#include "Platform/ModelRuntime/PreparedLinear.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <thread>

namespace quillmere::runtime {
namespace {

std::vector<float> randomValues(std::size_t n, std::uint32_t seed, float scale = 1.0f) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<float> v(n);
    for (auto& x : v) x = dist(random);
    return v;
}

struct Product {
    std::int64_t M, N, K;
    std::vector<float> x, w, b;  // x [M, ldx], w [N, K], b [N]
    std::int64_t ldx, ldy;

    Product(std::int64_t m, std::int64_t n, std::int64_t k, std::int64_t padX, std::int64_t padY, std::uint32_t seed)
        : M(m), N(n), K(k), ldx(k + padX), ldy(n + padY) {
        x = randomValues(static_cast<std::size_t>(M * ldx), seed, 2.0f);
        w = randomValues(static_cast<std::size_t>(N * K), seed + 1, 1.0f / std::sqrt(static_cast<float>(K)));
        b = randomValues(static_cast<std::size_t>(N), seed + 2);
    }
    Tensor weight(DataType type) const {
        return Tensor::fromValues<float>({N, K}, std::span<const float>(w)).converted(type);
    }
    Tensor bias() const { return Tensor::fromValues<float>({N}, std::span<const float>(b)); }
    // In double, from the weights as the given element type holds them.
    std::vector<float> reference(DataType type, bool withBias) const {
        const auto held = weight(type).toFloats();
        std::vector<float> y(static_cast<std::size_t>(M * ldy), -7.0f);
        for (std::int64_t i = 0; i < M; ++i) {
            for (std::int64_t j = 0; j < N; ++j) {
                double sum = withBias ? b[j] : 0.0;
                for (std::int64_t k = 0; k < K; ++k) sum += static_cast<double>(x[i * ldx + k]) * held[j * K + k];
                y[i * ldy + j] = static_cast<float>(sum);
            }
        }
        return y;
    }
    std::vector<float> run(const PreparedLinear& prepared, const Compute& compute) const {
        std::vector<float> y(static_cast<std::size_t>(M * ldy), -7.0f);
        std::vector<float> scratch(kernels::linearWorkspaceSize(prepared, M, compute));
        kernels::linear(compute, M, x.data(), ldx, prepared, y.data(), ldy, scratch.data());
        return y;
    }
};

// The largest error over the largest magnitude of the reference; padding must stay untouched.
double relativeError(const Product& p, const std::vector<float>& actual, const std::vector<float>& expected) {
    double worst = 0, largest = 1e-30;
    for (std::int64_t i = 0; i < p.M; ++i) {
        for (std::int64_t j = 0; j < p.ldy; ++j) {
            const auto at = static_cast<std::size_t>(i * p.ldy + j);
            if (j >= p.N) {
                EXPECT_EQ(actual[at], -7.0f) << "padding at row " << i;
                continue;
            }
            worst = std::max(worst, std::fabs(static_cast<double>(actual[at]) - expected[at]));
            largest = std::max(largest, std::fabs(static_cast<double>(expected[at])));
        }
    }
    return worst / largest;
}

TEST(PreparedLinearTest, EveryPrecisionMatchesTheProductWithinItsBound) {
    // float32 and float16 are exact products of the weights they hold; int8 drifts with its two
    // quantisations (7-bit inputs on processors without VNNI roughly double the input's share).
    struct Case {
        std::int64_t M, N, K, padX, padY;
    };
    const Case cases[] = {{1, 1, 1, 0, 0},       {3, 5, 7, 2, 1},       {17, 300, 70, 0, 3},
                          {130, 1000, 80, 5, 0}, {125, 512, 384, 0, 0}, {40, 1100, 96, 0, 0}};
    const struct {
        WeightPrecision precision;
        DataType stored;
        double bound;
    } precisions[] = {{WeightPrecision::float32, DataType::float32, 1e-5},
                      {WeightPrecision::float32, DataType::float16, 1e-5},
                      {WeightPrecision::float16, DataType::float16, 1e-5},
                      {WeightPrecision::int8, DataType::float32, 3e-2}};
    for (const auto& c : cases) {
        const Product p(c.M, c.N, c.K, c.padX, c.padY, static_cast<std::uint32_t>(c.M * 7 + c.N));
        for (const auto& precision : precisions) {
            for (bool withBias : {true, false}) {
                const auto prepared = PreparedLinear::prepare(p.weight(precision.stored),
                                                              withBias ? p.bias() : Tensor(), precision.precision);
                const auto expected = p.reference(precision.stored, withBias);
                for (const auto& compute : {Compute::singleThread(), Compute{4, nullptr}}) {
                    const auto error = relativeError(p, p.run(prepared, compute), expected);
                    EXPECT_LT(error, precision.bound)
                        << weightPrecisionName(precision.precision) << " from " << dataTypeName(precision.stored) << " "
                        << c.M << "x" << c.N << "x" << c.K << " on " << compute.threads << " threads"
                        << (withBias ? " with bias" : "");
                }
            }
        }
    }
}

TEST(PreparedLinearTest, ProductsRunOnTheFastKernelWhateverTheirSplitOrStrides) {
    // oneDNN falls back to its reference code (a thousand times slower, same results) for
    // operands it cannot take; none of the encoder's calls may end up there.
    const Product p(125, 1024, 512, 3, 5, 41);
    for (auto precision : {WeightPrecision::float32, WeightPrecision::int8}) {
        const auto prepared = PreparedLinear::prepare(p.weight(DataType::float32), p.bias(), precision);
        for (const auto& compute : {Compute::singleThread(), Compute{16, nullptr}}) {
            for (std::int64_t rows : {1, 7, 125, 188}) {
                EXPECT_NE(prepared.kernelName(rows, compute).rfind("ref", 0), 0u)
                    << weightPrecisionName(precision) << " " << rows << " rows on " << compute.threads
                    << " threads: " << prepared.kernelName(rows, compute);
            }
        }
    }
}

TEST(PreparedLinearTest, Float16WeightsAreUsedInPlaceAndOthersOwnOnePreparedCopy) {
    const Product p(4, 64, 32, 0, 0, 5);
    const Tensor half = p.weight(DataType::float16);
    const auto inPlace = PreparedLinear::prepare(half);
    EXPECT_EQ(inPlace.precision(), WeightPrecision::float16);
    EXPECT_EQ(inPlace.ownedBytes(), 0u);
    EXPECT_EQ(PreparedLinear::prepare(p.weight(DataType::float32)).ownedBytes(), 64u * 32u * 4u);
    // One byte a weight, plus the kernel's padding of the inner dimension.
    const auto int8Bytes = PreparedLinear::prepare(half, {}, WeightPrecision::int8).ownedBytes();
    EXPECT_GE(int8Bytes, 64u * 32u);
    EXPECT_LT(int8Bytes, 64u * 32u * 4u);
}

TEST(PreparedLinearTest, ManyThreadsShareOnePreparedWeight) {
    // Windows of long audio run side by side, each on one thread, over one prepared weight set.
    const Product p(125, 512, 256, 0, 0, 11);
    for (auto precision : {WeightPrecision::float32, WeightPrecision::int8}) {
        const auto prepared = PreparedLinear::prepare(p.weight(DataType::float32), p.bias(), precision);
        const auto expected = p.run(prepared, Compute::singleThread());
        std::vector<std::vector<float>> results(8);
        std::vector<std::thread> threads;
        for (auto& result : results) {
            threads.emplace_back([&] {
                for (int round = 0; round < 4; ++round) result = p.run(prepared, Compute::singleThread());
            });
        }
        for (auto& t : threads) t.join();
        for (const auto& result : results) EXPECT_EQ(result, expected) << weightPrecisionName(precision);
    }
}

TEST(PreparedLinearTest, Int8KeepsANonFiniteInputToItsOwnRow) {
    Product p(3, 16, 8, 0, 0, 21);
    p.x[8 + 3] = NAN;
    p.x[16 + 1] = INFINITY;
    const auto prepared = PreparedLinear::prepare(p.weight(DataType::float32), p.bias(), WeightPrecision::int8);
    const auto y = p.run(prepared, Compute::singleThread());
    const auto expected = p.reference(DataType::float32, true);
    for (std::int64_t j = 0; j < p.N; ++j) {
        EXPECT_NEAR(y[j], expected[j], 0.05f * (1.0f + std::fabs(expected[j])));
        EXPECT_TRUE(std::isnan(y[16 + j]));
        EXPECT_FALSE(std::isfinite(y[32 + j]));
    }
}

TEST(PreparedLinearTest, MisuseIsRefused) {
    const Product p(2, 4, 3, 0, 0, 31);
    const Tensor w = p.weight(DataType::float32);
    EXPECT_THROW(PreparedLinear::prepare(Tensor::allocate({4, 3}, DataType::int32)), RuntimeError);
    EXPECT_THROW(PreparedLinear::prepare(Tensor::allocate({12}, DataType::float32)), RuntimeError);
    EXPECT_THROW(PreparedLinear::prepare(w.transposed(0, 1)), RuntimeError);
    EXPECT_THROW(PreparedLinear::prepare(w, Tensor::allocate({3}, DataType::float32)), RuntimeError);
    EXPECT_THROW(PreparedLinear::prepare(w, {}, WeightPrecision::float16), RuntimeError);
    Tensor withNaN = w.clone();
    withNaN.data<float>()[5] = NAN;
    EXPECT_THROW(PreparedLinear::prepare(withNaN, {}, WeightPrecision::int8), RuntimeError);
    const auto prepared = PreparedLinear::prepare(w);
    std::vector<float> y(8), scratch(prepared.workspaceSize(2, Compute::singleThread()));
    EXPECT_THROW(prepared.apply(Compute::singleThread(), 2, p.x.data(), 2, y.data(), 4, scratch.data()), RuntimeError);
    EXPECT_THROW(PreparedLinear().apply(Compute::singleThread(), 2, p.x.data(), 3, y.data(), 4, scratch.data()),
                 RuntimeError);
}

}  // namespace
}  // namespace quillmere::runtime
