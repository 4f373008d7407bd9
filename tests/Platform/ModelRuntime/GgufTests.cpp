#include "Platform/ModelRuntime/Gguf.hpp"

#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

namespace quillmere::runtime {
namespace {

GgufWriter sampleWriter(std::uint32_t alignment = 32) {
    GgufWriter writer(alignment);
    writer.setString("general.architecture", "reference.mlp");
    writer.set("u8", GgufValue::ofScalar(GgufType::uint8, 200));
    writer.set("i8", GgufValue::ofScalar(GgufType::int8, static_cast<std::uint64_t>(-5)));
    writer.set("u16", GgufValue::ofScalar(GgufType::uint16, 65000));
    writer.set("i16", GgufValue::ofScalar(GgufType::int16, static_cast<std::uint64_t>(-300)));
    writer.setUInt32("u32", 4000000000u);
    writer.set("i32", GgufValue::ofInt32(-7));
    writer.set("u64", GgufValue::ofUInt64(1ull << 40));
    writer.setInt64("i64", -(1ll << 40));
    writer.setFloat32("f32", 0.3f);
    writer.set("f64", GgufValue::ofFloat64(1e-300));
    writer.setBool("flag", true);
    writer.set("names", GgufValue::ofStrings({"a", "", "ünïcode"}));
    writer.set("dims", GgufValue::ofInt64s({1, -1, 3}));
    writer.set("nested", GgufValue::ofArray(GgufType::array, {GgufValue::ofInt64s({1}), GgufValue::ofInt64s({})}));
    Tensor weights = Tensor::allocate({3, 5}, DataType::float32);
    for (int i = 0; i < 15; ++i) weights.data<float>()[i] = static_cast<float>(i) * 0.5f;
    writer.addTensor("w", weights);
    writer.addTensor("h", weights.transposed(0, 1).converted(DataType::float16));
    writer.addTensor("ids", Tensor::fromValues<std::int32_t>({3}, {7, 8, 9}));
    writer.addTensor("big", Tensor::fromValues<std::int64_t>({1}, {1ll << 50}));
    writer.addTensor("d", Tensor::fromValues<double>({2, 1, 1}, {1.5, -2.5}));
    return writer;
}

TEST(GgufTest, RoundTripsEveryValueTypeAndTensorType) {
    for (std::uint32_t alignment : {32u, 64u, 1u}) {
        GgufWriter writer = sampleWriter(alignment);
        GgufFile file = GgufFile::fromBytes(writer.bytes());
        EXPECT_EQ(file.version(), 3u);
        EXPECT_EQ(file.alignment(), alignment);
        EXPECT_EQ(file.architecture(), "reference.mlp");
        EXPECT_EQ(file.integer("u8", 0), 200);
        EXPECT_EQ(file.integer("i8", 0), -5);
        EXPECT_EQ(file.integer("u16", 0), 65000);
        EXPECT_EQ(file.integer("i16", 0), -300);
        EXPECT_EQ(file.integer("u32", 0), 4000000000ll);
        EXPECT_EQ(file.integer("i32", 0), -7);
        EXPECT_EQ(file.integer("u64", 0), 1ll << 40);
        EXPECT_EQ(file.integer("i64", 0), -(1ll << 40));
        EXPECT_FLOAT_EQ(static_cast<float>(file.real("f32", 0)), 0.3f);
        EXPECT_EQ(file.real("f64", 0), 1e-300);
        EXPECT_TRUE(file.boolean("flag", false));
        EXPECT_EQ(file.find("names")->asStringArray(), (std::vector<std::string>{"a", "", "ünïcode"}));
        EXPECT_EQ(file.find("dims")->asInt64Array(), (std::vector<std::int64_t>{1, -1, 3}));
        EXPECT_EQ(file.find("nested")->elements.at(0).asInt64Array(), (std::vector<std::int64_t>{1}));
        EXPECT_EQ(file.integer("missing", 42), 42);
        EXPECT_THROW(file.string("u8"), RuntimeError);  // present but of another kind

        Tensor w = file.requireTensor("w");
        EXPECT_EQ(w.shape(), (Shape{3, 5}));
        EXPECT_EQ(w.at<float>({2, 4}), 7.0f);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(w.data()) % std::max(alignment, 4u), 0u);
        Tensor h = file.requireTensor("h");
        EXPECT_EQ(h.dataType(), DataType::float16);
        EXPECT_EQ(h.shape(), (Shape{5, 3}));
        EXPECT_EQ(h.toFloats()[3 * 4 + 2], 7.0f);
        EXPECT_EQ(file.requireTensor("ids").toDoubles(), (std::vector<double>{7, 8, 9}));
        EXPECT_EQ(file.requireTensor("big").data<std::int64_t>()[0], 1ll << 50);
        EXPECT_EQ(file.requireTensor("d").shape(), (Shape{2, 1, 1}));
        EXPECT_FALSE(file.tensor("nope").has_value());
        try {
            file.requireTensor("nope");
            FAIL();
        } catch (const RuntimeError& e) {
            EXPECT_EQ(e.kind(), RuntimeError::Kind::missingTensor);
        }
    }
}

TEST(GgufTest, MappedFileTensorsOutliveTheFileObjectAndNeverWriteBack) {
    testing::TempDir dir;
    const auto path = dir / "model.gguf";
    sampleWriter().write(path);
    Tensor w;
    {
        GgufFile file = GgufFile::open(path);
        EXPECT_EQ(file.path(), path);
        w = file.requireTensor("w");
    }
    EXPECT_EQ(w.at<float>({1, 1}), 3.0f);
    w.at<float>({1, 1}) = 99.0f;  // private mapping: the file keeps its bytes
    EXPECT_EQ(GgufFile::open(path).requireTensor("w").at<float>({1, 1}), 3.0f);

    try {
        GgufFile::open(dir / "absent.gguf");
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_EQ(e.kind(), RuntimeError::Kind::ioError);
        EXPECT_NE(std::string(e.what()).find("absent.gguf"), std::string::npos);
    }
}

std::vector<std::uint8_t> header(std::uint32_t magic, std::uint32_t version, std::uint64_t tensors, std::uint64_t kvs) {
    std::vector<std::uint8_t> out(24);
    std::memcpy(out.data(), &magic, 4);
    std::memcpy(out.data() + 4, &version, 4);
    std::memcpy(out.data() + 8, &tensors, 8);
    std::memcpy(out.data() + 16, &kvs, 8);
    return out;
}

TEST(GgufTest, MalformedFilesGiveClearErrors) {
    const auto valid = sampleWriter().bytes();
    auto badOffset = GgufWriter();
    badOffset.addTensor("t", Tensor::allocate({4}, DataType::float32));
    auto misaligned = badOffset.bytes();
    // The tensor's offset field is the 8 bytes before the data section's padding; nudge it.
    const std::size_t offsetField = 24 + 8 + 1 + 4 + 8 + 4;
    misaligned[offsetField] = 4;
    auto pastEnd = badOffset.bytes();
    pastEnd[offsetField + 1] = 1;  // offset 256, beyond 16 bytes of data
    // Metadata that would cost a hundred times its size in memory: 2^24 + 1 one-byte values.
    GgufWriter arrayWriter;
    arrayWriter.set("a", GgufValue::ofArray(GgufType::uint8, {}));
    auto bloated = arrayWriter.bytes();
    const std::size_t countField = 24 + 8 + 1 + 4 + 4;  // key "a", value type, element type
    const std::uint64_t tooMany = (1ull << 24) + 1;
    std::memcpy(bloated.data() + countField, &tooMany, 8);
    bloated.resize(bloated.size() + tooMany, 0);
    // An empty tensor [2^40, 2^40, 0]: no data at all, but strides that cannot be addressed.
    auto emptyWriter = GgufWriter();
    emptyWriter.addTensor("e", Tensor::allocate({2, 2, 0}, DataType::float32));
    auto unaddressable = emptyWriter.bytes();
    const std::size_t dimsField = 24 + 8 + 1 + 4;  // innermost dimension (the 0) first
    const std::uint64_t huge = 1ull << 40;
    std::memcpy(unaddressable.data() + dimsField + 8, &huge, 8);
    std::memcpy(unaddressable.data() + dimsField + 16, &huge, 8);

    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"empty", {}, "file ends inside the header"},
        {"magic", header(0x12345678, 3, 0, 0), "bad magic"},
        {"version", header(0x46554747, 7, 0, 0), "unsupported version 7"},
        {"huge kv count", header(0x46554747, 3, 0, 1ull << 60), "metadata count"},
        {"huge tensor count", header(0x46554747, 3, 1ull << 60, 0), "tensor count"},
        {"truncated", std::vector<std::uint8_t>(valid.begin(), valid.begin() + 200), "Malformed GGUF file"},
        {"data cut", std::vector<std::uint8_t>(valid.begin(), valid.end() - 24), "data of tensor d runs past the end"},
        {"misaligned", misaligned, "is not aligned"},
        {"past end", pastEnd, "runs past the end"},
        {"unaddressable", unaddressable, "tensor e is too large"},
        {"bloated metadata", bloated, "metadata arrays hold more than 16777216 values"},
    };
    for (const auto& c : cases) {
        try {
            GgufFile::fromBytes(c.bytes);
            ADD_FAILURE() << c.name << " was accepted";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(e.kind(), RuntimeError::Kind::malformedFile) << c.name;
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
        }
    }
}

TEST(GgufTest, AnEmptyTensorTakesNoMemoryWhateverItsOtherDimensions) {
    // [2^36, 0]: a file of a hundred bytes whose tensor, sized by its nonzero dimension, would
    // ask for 256 GB.
    GgufWriter writer;
    writer.addTensor("e", Tensor::allocate({2, 0}, DataType::float32));
    auto bytes = writer.bytes();
    const std::size_t outerDimension = 24 + 8 + 1 + 4 + 8;  // after the innermost (the 0)
    const std::uint64_t huge = 1ull << 36;
    std::memcpy(bytes.data() + outerDimension, &huge, 8);
    const GgufFile file = GgufFile::fromBytes(bytes);
    const Tensor empty = file.requireTensor("e");
    EXPECT_EQ(empty.shape(), (Shape{std::int64_t{1} << 36, 0}));
    EXPECT_EQ(empty.count(), 0);
    EXPECT_EQ(empty.availableBytes(), 0u);
    EXPECT_LE(Tensor::allocate({std::int64_t{1} << 36, 0}, DataType::float32).availableBytes(), kTensorAlignment);
}

TEST(GgufTest, RandomDamageNeverCrashes) {
    const auto valid = sampleWriter().bytes();
    std::mt19937 random(1234);
    int refused = 0;
    for (int round = 0; round < 600; ++round) {
        auto bytes = valid;
        if (round % 3 == 0) {
            bytes.resize(random() % bytes.size());
        } else {
            const int flips = 1 + static_cast<int>(random() % 4);
            for (int f = 0; f < flips; ++f)
                bytes[random() % bytes.size()] ^= static_cast<std::uint8_t>(1u << (random() % 8));
        }
        try {
            GgufFile file = GgufFile::fromBytes(bytes);
            // Whatever was accepted must be readable within bounds.
            for (const auto& info : file.tensorInfos()) {
                auto t = file.requireTensor(info.name);
                (void)t.toDoubles();
            }
        } catch (const RuntimeError&) {
            ++refused;
        }
    }
    EXPECT_GT(refused, 100);
}

TEST(GgufTest, ExtremeValuesInAnyFieldNeverCrash) {
    // Lengths, counts, dimensions and offsets set to the values that break arithmetic.
    const auto valid = sampleWriter().bytes();
    const std::uint64_t extremes[] = {0, 1, 0x7fffffffull, 0xffffffffull, 1ull << 40, 1ull << 62, 1ull << 63, ~0ull};
    std::mt19937 random(77);
    for (int round = 0; round < 400; ++round) {
        auto bytes = valid;
        const std::size_t at = random() % (bytes.size() - 8);
        const std::uint64_t value = extremes[random() % std::size(extremes)];
        std::memcpy(bytes.data() + at, &value, round % 2 ? 8 : 4);
        try {
            GgufFile file = GgufFile::fromBytes(bytes);
            for (const auto& info : file.tensorInfos()) (void)file.requireTensor(info.name).toDoubles();
        } catch (const RuntimeError&) {}
    }
}

TEST(GgufTest, ConcurrentWritesOfOneFileEachLandWhole) {
    testing::TempDir dir;
    const auto path = dir / "model.gguf";
    // Writers of different sizes, so a mix of two writes cannot pass for either.
    std::vector<std::vector<std::uint8_t>> expected;
    std::vector<GgufWriter> writers;
    for (int w = 0; w < 8; ++w) {
        writers.push_back(sampleWriter());
        writers.back().addTensor("pad", Tensor::allocate({64 * (w + 1)}, DataType::float32));
        expected.push_back(writers.back().bytes());
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (std::size_t w = 0; w < writers.size(); ++w) {
        threads.emplace_back([&, w] {
            for (int round = 0; round < 20; ++round) {
                try {
                    writers[w].write(path);
                } catch (const RuntimeError&) {
                    ++failures;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);

    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(std::find(expected.begin(), expected.end(), written), expected.end()) << "a torn file";
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "temporaries left behind";
}

TEST(GgufTest, AFailedWriteKeepsTheTargetAndLeavesNoTemporary) {
    testing::TempDir dir;
    // The target is a folder that is not empty, so it cannot be replaced.
    const auto path = dir / "model.gguf";
    std::filesystem::create_directory(path);
    std::ofstream(path / "keep") << "x";
    try {
        sampleWriter().write(path);
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_EQ(e.kind(), RuntimeError::Kind::ioError);
        EXPECT_NE(std::string(e.what()).find("model.gguf"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(std::filesystem::exists(path / "keep"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "temporaries left behind";
}

}  // namespace
}  // namespace quillmere::runtime
