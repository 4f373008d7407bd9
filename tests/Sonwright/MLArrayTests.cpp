#include "Sonwright/Diarizer/DiarizerError.hpp"
#include "Sonwright/Shared/ANEMemoryUtils.hpp"
#include "Sonwright/Shared/MLArrayCache.hpp"
#include "Sonwright/Shared/MLModelConfigurationUtils.hpp"
#include "Sonwright/Shared/Repo.hpp"

#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>

using namespace sonwright;
namespace U = ANEMemoryUtils;

namespace {

TEST(ANEMemoryUtils, StridesAndAllocationSizes) {
    EXPECT_EQ(U::calculateOptimalStrides({1, 80, 3000}), (Strides{240640, 3008, 1}));
    EXPECT_EQ(U::calculateOptimalStrides({4, 16}), (Strides{16, 1}));
    EXPECT_EQ(U::calculateOptimalStrides({2, 32}), (Strides{32, 1}));
    EXPECT_EQ(U::calculateOptimalStrides({7}), (Strides{1}));
    EXPECT_TRUE(U::calculateOptimalStrides({}).empty());
    EXPECT_EQ(U::alignedByteCount({3}, DataType::float32), 64u);
    EXPECT_EQ(U::alignedByteCount({1, 80, 3000}, DataType::float32), 962560u);
    EXPECT_EQ(U::getElementSize(DataType::float16), 2u);
    EXPECT_EQ(U::getElementSize(DataType::float64), 8u);
    EXPECT_EQ(U::getElementSize(DataType::int32), 4u);

    auto array = U::createAlignedArray({2, 10}, DataType::float32, true);
    EXPECT_EQ(array.strides(), (Strides{16, 1}));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(array.data()) % 64, 0u);
    EXPECT_EQ(array.toFloats(), std::vector<float>(20, 0.0f));

    // Shapes whose strides or byte size overflow 64 bits are refused, not allocated short.
    const std::int64_t huge = std::int64_t{1} << 40;
    for (const Shape& shape : {Shape{huge, huge}, Shape{0, huge, huge}, Shape{std::int64_t{1} << 62}}) {
        try {
            U::createAlignedArray(shape, DataType::float32, false);
            ADD_FAILURE() << "allocated an overflowing shape";
        } catch (const U::ANEMemoryError& e) {
            EXPECT_EQ(e.kind(), U::ANEMemoryError::Kind::allocationFailed);
        }
    }
}

TEST(ANEMemoryUtils, ViewsCopiesAndConversion) {
    auto source = U::createAlignedArray({1000}, DataType::float32, true);
    auto* values = static_cast<float*>(source.data());
    std::iota(values, values + 1000, 0.0f);

    auto view = U::createZeroCopyView(source, 980, {20});
    EXPECT_TRUE(view.sharesStorageWith(source));
    EXPECT_EQ(view.toFloats().front(), 980.0f);
    EXPECT_THROW(U::createZeroCopyView(source, 990, {20}), U::ANEMemoryError);

    ANEMemoryOptimizer optimizer;
    EXPECT_NO_THROW(optimizer.createZeroCopyView(source, {20}, 980));
    try {
        optimizer.createZeroCopyView(source, {2, 10}, 980);  // its padded span is 32 elements
        FAIL();
    } catch (const DiarizerError& e) {
        EXPECT_EQ(e.kind(), DiarizerError::Kind::invalidArrayBounds);
        EXPECT_STREQ(e.what(), "Array bounds exceeded for zero-copy view.");
    }

    // Padded and dense layouts of the same 3 × 5 values.
    auto padded = U::createAlignedArray({3, 5}, DataType::float32, true);
    auto dense = Tensor::allocate({3, 5}, DataType::float32);
    for (std::int64_t r = 0; r < 3; ++r) {
        for (std::int64_t c = 0; c < 5; ++c) dense.at<float>({r, c}) = static_cast<float>(10 * r + c);
    }
    U::strideAwareCopy(dense, padded);
    EXPECT_EQ(padded.toFloats(), dense.toFloats());
    auto back = Tensor::allocate({3, 5}, DataType::float32);
    U::strideAwareCopy(padded, back);
    EXPECT_EQ(back.toFloats(), dense.toFloats());

    auto half = U::convertToFloat16(padded);
    EXPECT_EQ(half.dataType(), DataType::float16);
    EXPECT_EQ(half.toFloats(), dense.toFloats());
    EXPECT_THROW(U::convertToFloat16(half), U::ANEMemoryError);

    auto ints = U::createAlignedArray({2, 3}, DataType::int32, true);
    reset(ints, 7);
    EXPECT_EQ(ints.toDoubles(), std::vector<double>(6, 7.0));
    auto floats = U::createAlignedArray({37}, DataType::float32, false);
    reset(floats, 2.5);
    EXPECT_EQ(floats.toFloats(), std::vector<float>(37, 2.5f));
    reset(padded, -1);  // every element of a padded array, none of its padding beyond
    EXPECT_EQ(padded.toFloats(), std::vector<float>(15, -1.0f));
    reset(half, 9);
    EXPECT_EQ(half.toFloats(), dense.toFloats());
}

TEST(ANEMemoryOptimizer, PoolAndFlatCopies) {
    ANEMemoryOptimizer optimizer;
    auto a = optimizer.getPooledBuffer("mel", {1, 80}, DataType::float32);
    static_cast<float*>(a.data())[0] = 42;
    auto again = optimizer.getPooledBuffer("mel", {1, 80}, DataType::float32);
    EXPECT_TRUE(again.sharesStorageWith(a));
    EXPECT_EQ(static_cast<float*>(again.data())[0], 42.0f);
    auto reshaped = optimizer.getPooledBuffer("mel", {1, 40}, DataType::float32);
    EXPECT_FALSE(reshaped.sharesStorageWith(a));
    EXPECT_EQ(static_cast<float*>(reshaped.data())[0], 0.0f);
    EXPECT_FALSE(optimizer.initializePooledBuffer("mel", {1, 40}, DataType::float32).sharesStorageWith(reshaped));
    optimizer.clearBufferPool();
    EXPECT_EQ(optimizer.pooledCount(), 0u);

    auto destination = U::createAlignedArray({16}, DataType::float32, false);
    reset(destination, 5);
    std::vector<float> ten(10, 1.0f);
    optimizer.optimizedCopy(ten, destination, 4, false);
    auto values = destination.toFloats();
    EXPECT_EQ(values, (std::vector<float>{5, 5, 5, 5, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 5, 5}));
    optimizer.optimizedCopy(ten, destination, 4, true);
    values = destination.toFloats();
    EXPECT_EQ(values[13], 1.0f);
    EXPECT_EQ(values[14], 0.0f);
    EXPECT_EQ(values[15], 0.0f);
    EXPECT_EQ(values[3], 5.0f);
    auto ints = U::createAlignedArray({16}, DataType::int32, true);
    optimizer.optimizedCopy(ten, ints, 0, true);
    EXPECT_EQ(ints.toDoubles(), std::vector<double>(16, 0.0));
}

TEST(MLArrayCache, ReuseBudgetAndPrewarm) {
    MLArrayCache cache;
    auto a = cache.getArray({4}, DataType::float32);
    auto b = cache.getArray({4}, DataType::float32);
    static_cast<float*>(b.data())[0] = 3;
    cache.returnArray(a);
    cache.returnArray(b);
    auto first = cache.getArray({4}, DataType::float32);
    EXPECT_TRUE(first.sharesStorageWith(b));
    EXPECT_EQ(static_cast<float*>(first.data())[0], 0.0f);  // cleared when returned

    MLArrayCache budget;
    budget.returnArray(U::createAlignedArray({1}, DataType::float32, true));
    budget.returnArray(U::createAlignedArray({2}, DataType::float32, true));
    for (int i = 0; i < 40; ++i) budget.returnArray(U::createAlignedArray({3}, DataType::float32, true));
    EXPECT_EQ(budget.keyCount(), 3u);
    EXPECT_EQ(budget.cachedCount({3}, DataType::float32), 33u);

    MLArrayCache one, thirty, many;
    one.prewarm({{{8}, DataType::float32}});
    EXPECT_EQ(one.cachedCount({8}, DataType::float32), 5u);
    std::vector<std::pair<Shape, DataType>> pairs;
    for (int i = 1; i <= 30; ++i) pairs.push_back({{i}, DataType::float32});
    thirty.prewarm(pairs);
    EXPECT_EQ(thirty.cachedCount({30}, DataType::float32), 3u);
    for (int i = 31; i <= 101; ++i) pairs.push_back({{i}, DataType::float32});
    many.prewarm(pairs);
    EXPECT_EQ(many.keyCount(), 101u);
    EXPECT_EQ(many.cachedCount({1}, DataType::float32), 0u);
}

TEST(ZeroCopyDiarizerFeatureProvider, ChainAndBatches) {
    auto out = U::createAlignedArray({1, 4}, DataType::float32, true);
    ZeroCopyDiarizerFeatureProvider segmentation({{"segments", out}});
    EXPECT_FALSE(ZeroCopyDiarizerFeatureProvider::chain(segmentation, "missing", "input", {}));
    auto extra = U::createAlignedArray({1}, DataType::float32, true);
    auto chained =
        ZeroCopyDiarizerFeatureProvider::chain(segmentation, "segments", "input", {{"input", extra}, {"mask", extra}});
    ASSERT_TRUE(chained);
    EXPECT_TRUE(chained->featureValue("input")->sharesStorageWith(out));
    EXPECT_EQ(chained->featureNames(), (std::vector<std::string>{"input", "mask"}));

    std::vector<Tensor> waves(3, out), masks(2, extra);
    auto batch = ZeroCopyDiarizerFeatureProvider::batchProvider(waves, masks);
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[0].featureNames(), (std::vector<std::string>{"mask", "waveform"}));
}

TEST(MLModelConfigurationUtils, ModelsDirectoryAndConfiguration) {
    quillmere::testing::TempDir dir;
    quillmere::testing::ScopedEnv data("XDG_DATA_HOME", dir.path().string());
    EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(), dir / "Sonwright" / "Models");
    EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(Repo::parakeetEou320),
              dir / "Sonwright" / "Models" / "parakeet-eou-streaming/320ms");
    auto configuration = MLModelConfigurationUtils::defaultConfiguration(quillmere::runtime::ComputeUnits::cpuOnly);
    EXPECT_TRUE(configuration.allowLowPrecisionAccumulationOnGPU);
    EXPECT_EQ(configuration.computeUnits, quillmere::runtime::ComputeUnits::cpuOnly);
}

}  // namespace
