#include "Platform/ModelRuntime/Tensor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <numeric>
#include <random>

namespace quillmere::runtime {
namespace {

Tensor iota(Shape shape) {
    Tensor t = Tensor::allocate(std::move(shape), DataType::float32);
    float* p = t.data<float>();
    for (std::int64_t i = 0; i < t.count(); ++i) p[i] = static_cast<float>(i);
    return t;
}

TEST(TensorTest, AllocationIsAlignedDenseAndCleared) {
    Tensor t = Tensor::allocate({2, 3, 5}, DataType::float16);
    EXPECT_EQ(t.strides(), (Strides{15, 5, 1}));
    EXPECT_EQ(t.count(), 30);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(t.data()) % kTensorAlignment, 0u);
    for (double v : t.toDoubles()) EXPECT_EQ(v, 0.0);
    EXPECT_TRUE(t.isContiguous());

    Tensor padded = Tensor::allocate({2, 3}, DataType::float32, Strides{16, 1});
    EXPECT_FALSE(padded.isContiguous());
    EXPECT_EQ(padded.span(), 19);
    EXPECT_GE(padded.availableBytes(), 32u * 4);  // first stride x first dimension
    EXPECT_NO_THROW(padded.view(0, {32}));
}

TEST(TensorTest, ElementSizesAndNames) {
    struct Case {
        DataType type;
        std::size_t size;
        const char* name;
    };
    for (auto c : {Case{DataType::float16, 2, "float16"}, Case{DataType::float32, 4, "float32"},
                   Case{DataType::float64, 8, "float64"}, Case{DataType::int32, 4, "int32"},
                   Case{DataType::int64, 8, "int64"}}) {
        EXPECT_EQ(elementSize(c.type), c.size);
        EXPECT_EQ(dataTypeName(c.type), c.name);
        EXPECT_EQ(dataTypeFromName(c.name), c.type);
    }
    EXPECT_FALSE(dataTypeFromName("bfloat16").has_value());
}

TEST(TensorTest, ViewsShareStorageAndHonourStrides) {
    Tensor t = iota({3, 4});
    Tensor column = t.select(1, 2);  // 2, 6, 10
    EXPECT_EQ(column.shape(), (Shape{3}));
    EXPECT_EQ(column.toFloats(), (std::vector<float>{2, 6, 10}));
    Tensor transposed = t.transposed(0, 1);
    EXPECT_FALSE(transposed.isContiguous());
    EXPECT_EQ(transposed.at<float>({3, 1}), 7.0f);
    transposed.at<float>({3, 1}) = -1.0f;
    EXPECT_EQ(t.at<float>({1, 3}), -1.0f);
    EXPECT_TRUE(transposed.sharesStorageWith(t));

    Tensor dense = transposed.contiguous();
    EXPECT_FALSE(dense.sharesStorageWith(t));
    EXPECT_EQ(dense.toFloats(), transposed.toFloats());
    EXPECT_EQ(dense.at<float>({3, 1}), -1.0f);

    // A view keeps its storage alive after the source is gone.
    Tensor rows;
    {
        Tensor source = iota({4, 2});
        rows = source.slice(0, 1, 2);
    }
    EXPECT_EQ(rows.toFloats(), (std::vector<float>{2, 3, 4, 5}));
}

TEST(TensorTest, ViewsOutsideTheStorageAreRefused) {
    Tensor t = iota({2, 3});
    EXPECT_NO_THROW(t.view(2, {2, 2}));
    EXPECT_THROW(t.view(3, {2, 2}), RuntimeError);
    EXPECT_THROW(t.view(0, {2, 2}, {5, 1}), RuntimeError);  // span 7 of 6
    EXPECT_NO_THROW(t.view(0, {2, 2}, {4, 1}));             // span 6 of 6
    EXPECT_THROW(t.slice(1, 2, 2), RuntimeError);
    EXPECT_THROW(t.at<float>({2, 0}), RuntimeError);
    EXPECT_THROW(t.at<std::int32_t>({0, 0}), RuntimeError);
    EXPECT_THROW(t.transposed(0, 1).reshaped({6}), RuntimeError);
    EXPECT_EQ(t.reshaped({3, -1}).shape(), (Shape{3, 2}));
    EXPECT_THROW(t.reshaped({4, -1}), RuntimeError);
    try {
        t.view(5, {2});
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_EQ(e.kind(), RuntimeError::Kind::invalidShape);
    }
}

TEST(TensorTest, LayoutsWhoseSizeOrOffsetsOverflowAreRefused) {
    constexpr std::int64_t big = std::int64_t{1} << 40;
    Tensor t = iota({2, 3});
    const std::vector<std::function<void()>> cases = {
        // Holds no element, yet its dense strides would not fit.
        [] {
            Tensor::allocate({0, big, big}, DataType::float32);
        },
        [] {
            Tensor::allocate({2, 2}, DataType::float32, Strides{std::int64_t{1} << 62, 1});
        },
        [&] {
            Tensor::borrow(t.data(), {2, 2}, DataType::float32, {std::int64_t{1} << 61, 1});
        },
        [&] { t.view(std::numeric_limits<std::int64_t>::max() / 2, {1}); },
        [&] {
            t.view(0, {2, big}, {big, big});
        },
        [&] {
            t.reshaped({big, big, 0});
        },
        [&] {
            t.broadcastTo({big, big, 2, 3});
        },
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        try {
            cases[i]();
            ADD_FAILURE() << "case " << i << " was accepted";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(e.kind(), RuntimeError::Kind::invalidShape) << i;
        }
    }
    EXPECT_NO_THROW(t.view(6, {0}));  // an empty view at the very end is fine
}

TEST(TensorTest, FloatToIntegerCopiesTruncateAndSaturate) {
    Tensor floats = Tensor::fromValues<float>({6}, {2.7f, -2.7f, NAN, 1e20f, -1e20f, INFINITY});
    EXPECT_EQ(floats.converted(DataType::int32).toDoubles(),
              (std::vector<double>{2, -2, 0, 2147483647.0, -2147483648.0, 2147483647.0}));
    const auto wide = floats.converted(DataType::int64).toDoubles();
    EXPECT_EQ(wide[2], 0.0);
    EXPECT_EQ(wide[3], static_cast<double>(std::numeric_limits<std::int64_t>::max()));
}

TEST(TensorTest, CopyBetweenLayoutsAndTypes) {
    Tensor source = iota({2, 3, 4});
    Tensor padded = Tensor::allocate({2, 3, 4}, DataType::float32, Strides{48, 16, 1});
    padded.copyFrom(source);
    EXPECT_EQ(padded.toFloats(), source.toFloats());
    // Padding stays untouched (zero).
    EXPECT_EQ(padded.data<float>()[4], 0.0f);

    Tensor permutedSource = source.permuted({2, 0, 1});
    Tensor target = Tensor::allocate(permutedSource.shape(), DataType::float16);
    target.copyFrom(permutedSource);
    EXPECT_EQ(target.toFloats(), permutedSource.toFloats());

    Tensor ints = target.converted(DataType::int64);
    EXPECT_EQ(ints.toDoubles(), permutedSource.toDoubles());
    EXPECT_THROW(target.copyFrom(source), RuntimeError);

    Tensor broadcast = Tensor::fromValues<float>({3, 1}, {1, 2, 3}).broadcastTo({2, 3, 4});
    EXPECT_EQ(broadcast.strides(), (Strides{0, 1, 0}));
    EXPECT_EQ(broadcast.at<float>({1, 2, 3}), 3.0f);
    EXPECT_THROW(iota({3, 2}).broadcastTo({3, 4}), RuntimeError);
}

TEST(TensorTest, FillAndRankZeroAndEmpty) {
    Tensor t = Tensor::allocate({2, 3}, DataType::int32, Strides{8, 2});
    t.fill(7);
    for (double v : t.toDoubles()) EXPECT_EQ(v, 7.0);
    EXPECT_EQ(t.data<std::int32_t>()[1], 0);  // gaps between strided elements untouched

    Tensor scalar = Tensor::allocate({}, DataType::float64);
    scalar.fill(2.5);
    EXPECT_EQ(scalar.count(), 1);
    EXPECT_EQ(scalar.toDoubles(), (std::vector<double>{2.5}));

    Tensor empty = Tensor::allocate({0, 4}, DataType::float32);
    EXPECT_EQ(empty.count(), 0);
    EXPECT_EQ(empty.span(), 0);
    empty.fill(1);
    empty.copyFrom(Tensor::allocate({0, 4}, DataType::float32));
    EXPECT_TRUE(empty.toDoubles().empty());
}

TEST(TensorTest, AdoptReleasesOnceAndBorrowNever) {
    static int released = 0;
    released = 0;
    {
        void* block = allocateAligned(64);
        Tensor owner = Tensor::adopt(block, {16}, DataType::float32, {}, [](void* p) {
            ++released;
            std::free(p);
        });
        Tensor copy = owner;
        Tensor view = owner.slice(0, 4, 4);
    }
    EXPECT_EQ(released, 1);
    float local[6] = {1, 2, 3, 4, 5, 6};
    {
        Tensor borrowed = Tensor::borrow(local, {3, 2}, DataType::float32);
        borrowed.at<float>({2, 1}) = 60;
        EXPECT_THROW(borrowed.view(0, {2}, {}).view(4, {3}), RuntimeError);
        // A declared block size lets views reach past the first layout.
        Tensor head = Tensor::borrow(local, {2}, DataType::float32, {}, sizeof local);
        EXPECT_EQ(head.view(4, {2}).toFloats(), (std::vector<float>{5, 60}));
        EXPECT_THROW(head.view(5, {2}), RuntimeError);
    }
    EXPECT_EQ(local[5], 60);
}

TEST(HalfTest, ConversionsRoundTripAndRound) {
    struct Case {
        float value;
        std::uint16_t bits;
    };
    for (auto c :
         {Case{0.0f, 0x0000}, Case{-0.0f, 0x8000}, Case{1.0f, 0x3c00}, Case{-2.0f, 0xc000}, Case{65504.0f, 0x7bff},
          Case{65520.0f, 0x7c00}, Case{INFINITY, 0x7c00}, Case{5.9604645e-8f, 0x0001}, Case{6.1035156e-5f, 0x0400},
          Case{1.0009765625f, 0x3c01}, Case{1.00048828125f, 0x3c00} /* ties to even */, Case{2.98e-8f, 0x0000}}) {
        EXPECT_EQ(floatToHalf(c.value), c.bits) << c.value;
    }
    EXPECT_TRUE(std::isnan(halfToFloat(floatToHalf(NAN))));
    // Every finite half survives a round trip, in bulk and one at a time.
    std::vector<std::uint16_t> all;
    for (std::uint32_t b = 0; b < 0x10000; ++b) {
        if (((b >> 10) & 0x1f) != 0x1f) all.push_back(static_cast<std::uint16_t>(b));
    }
    std::vector<float> floats(all.size());
    convertHalfToFloat(all.data(), floats.data(), all.size());
    std::vector<std::uint16_t> back(all.size());
    convertFloatToHalf(floats.data(), back.data(), floats.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        ASSERT_EQ(halfToFloat(all[i]), floats[i]) << all[i];
        ASSERT_EQ(back[i], all[i]);
    }
    // The bulk path (processor instructions) rounds exactly like the scalar one, across the
    // range, at the subnormal edge and for a count that leaves a tail.
    std::mt19937 random(5);
    std::uniform_real_distribution<float> exponent(-27.0f, 17.0f);
    std::vector<float> values(1003);
    for (auto& v : values)
        v = std::ldexp(1.0f + static_cast<float>(random() % 4096) / 4096.0f, static_cast<int>(exponent(random))) *
            (random() % 2 ? 1.0f : -1.0f);
    values[0] = NAN;
    std::vector<std::uint16_t> bulk(values.size());
    convertFloatToHalf(values.data(), bulk.data(), values.size());
    for (std::size_t i = 1; i < values.size(); ++i) ASSERT_EQ(bulk[i], floatToHalf(values[i])) << values[i];
    EXPECT_TRUE(std::isnan(halfToFloat(bulk[0])));
}

}  // namespace
}  // namespace quillmere::runtime
