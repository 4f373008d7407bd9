// How a network keeps its weights: prepared for many rows or plain for steps, float16 kept as
// float16, and layers combined into one product without changing what they compute.

#include "Platform/ModelRuntime/RuntimeError.hpp"
#include "Sonwright/Networks/DenseWeight.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace sonwright::networks {
namespace {

using quillmere::runtime::Compute;
using quillmere::runtime::DataType;
using quillmere::runtime::Tensor;
using quillmere::runtime::WeightPrecision;

Tensor randomMatrix(std::int64_t rows, std::int64_t columns, unsigned seed, DataType type) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> values(static_cast<std::size_t>(rows * columns));
    for (auto& v : values) v = dist(random);
    return Tensor::fromValues<float>({rows, columns}, values).converted(type);
}

// y = x W^T + b in double from the tensors as stored.
std::vector<double> expected(const LinearTensors& t, const std::vector<float>& x, std::int64_t rows) {
    const auto w = t.weight.toFloats();
    const auto b = t.bias ? t.bias->toFloats() : std::vector<float>();
    const std::int64_t N = t.weight.dim(0), K = t.weight.dim(1);
    std::vector<double> y(static_cast<std::size_t>(rows * N));
    for (std::int64_t r = 0; r < rows; ++r) {
        for (std::int64_t n = 0; n < N; ++n) {
            double sum = b.empty() ? 0.0 : b[n];
            for (std::int64_t k = 0; k < K; ++k) sum += static_cast<double>(w[n * K + k]) * x[r * K + k];
            y[r * N + n] = sum;
        }
    }
    return y;
}

std::vector<float> applied(const DenseWeight& weight, const std::vector<float>& x, std::int64_t rows) {
    std::vector<float> y(static_cast<std::size_t>(rows * weight.outputs()));
    std::vector<float> scratch(weight.workspaceSize(rows, Compute::singleThread()));
    weight.apply(Compute::singleThread(), rows, x.data(), weight.inputs(), y.data(), weight.outputs(),
                 scratch.empty() ? nullptr : scratch.data());
    return y;
}

TEST(DenseWeightTest, KeepsEachFormInItsPrecisionAndComputesTheProduct) {
    struct Case {
        const char* name;
        DataType stored;
        bool steps;
        std::optional<WeightPrecision> asked;
        WeightPrecision kept;
        double tolerance;
    };
    const Case cases[] = {
        {"steps, float16 read in place", DataType::float16, true, std::nullopt, WeightPrecision::float16, 1e-4},
        {"steps, float32", DataType::float32, true, std::nullopt, WeightPrecision::float32, 1e-4},
        {"rows, float16 unasked stays float16", DataType::float16, false, std::nullopt, WeightPrecision::float16, 1e-4},
        {"rows, float32 rounded to float16 once", DataType::float32, false, WeightPrecision::float16,
         WeightPrecision::float16, 2e-2},
        {"rows, int8", DataType::float16, false, WeightPrecision::int8, WeightPrecision::int8, 0.3},
    };
    const std::int64_t rows = 3;
    std::vector<float> x(static_cast<std::size_t>(rows * 40));
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.37f * static_cast<float>(i));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const LinearTensors tensors{randomMatrix(24, 40, 3, c.stored), randomMatrix(1, 24, 4, c.stored).reshaped({24})};
        const auto weight = c.steps ? DenseWeight::forSteps(tensors) : DenseWeight::forRows(tensors, c.asked);
        EXPECT_EQ(weight.precision(), c.kept);
        const auto y = applied(weight, x, rows);
        const auto want = expected(tensors, x, rows);
        for (std::size_t i = 0; i < y.size(); ++i) ASSERT_NEAR(y[i], want[i], c.tolerance) << i;
    }
}

TEST(DenseWeightTest, StackedAndJoinedLayersComputeWhatTheirPartsDo) {
    const std::int64_t rows = 2;
    // Stacked: [q; k] over one input, only q with a bias. Joined: a over x1 plus b over x2.
    const LinearTensors q{randomMatrix(5, 6, 1, DataType::float16),
                          randomMatrix(1, 5, 2, DataType::float32).reshaped({5})};
    const LinearTensors k{randomMatrix(3, 6, 3, DataType::float16), std::nullopt};
    const auto stacked = LinearTensors::stacked({q, k});
    EXPECT_EQ(stacked.weight.dataType(), DataType::float16);  // float16 parts stay float16
    std::vector<float> x(static_cast<std::size_t>(rows * 6));
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.1f * static_cast<float>(i) - 0.5f;
    const auto both = applied(DenseWeight::forSteps(stacked), x, rows);
    const auto wantQ = expected(q, x, rows), wantK = expected(k, x, rows);
    for (std::int64_t r = 0; r < rows; ++r) {
        for (std::int64_t n = 0; n < 5; ++n) EXPECT_NEAR(both[r * 8 + n], wantQ[r * 5 + n], 1e-5);
        for (std::int64_t n = 0; n < 3; ++n) EXPECT_NEAR(both[r * 8 + 5 + n], wantK[r * 3 + n], 1e-5);
    }

    const LinearTensors a{randomMatrix(4, 3, 5, DataType::float32),
                          randomMatrix(1, 4, 6, DataType::float32).reshaped({4})};
    const LinearTensors b{randomMatrix(4, 2, 7, DataType::float16),
                          randomMatrix(1, 4, 8, DataType::float32).reshaped({4})};
    const auto joined = LinearTensors::joined({a, b});
    EXPECT_EQ(joined.weight.dataType(), DataType::float32);
    const std::vector<float> x1 = {0.3f, -1.0f, 0.5f}, x2 = {2.0f, -0.25f};
    const auto sum = applied(DenseWeight::forRows(joined), {0.3f, -1.0f, 0.5f, 2.0f, -0.25f}, 1);
    const auto wantA = expected(a, x1, 1), wantB = expected(b, x2, 1);
    for (std::int64_t n = 0; n < 4; ++n) EXPECT_NEAR(sum[n], wantA[n] + wantB[n], 1e-5);

    EXPECT_THROW(LinearTensors::joined({a, q}), quillmere::runtime::RuntimeError);
    EXPECT_THROW(LinearTensors::stacked({a, q}), quillmere::runtime::RuntimeError);
}

}  // namespace
}  // namespace sonwright::networks
