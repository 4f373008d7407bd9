#include "Audio/LocalVQE/EchoTestSupport.hpp"
#include "Audio/LocalVQE/LocalVQEBridge.hpp"
#include "Audio/LocalVQE/LocalVQEContext.hpp"
#include "Utilities/CapturedLog.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <thread>

namespace quillmere::localvqe {
namespace {

using testing::CapturedLog;
using testing::ScopedEnv;
using testing::TempDir;

// A network that passes the microphone window through unchanged: identity transforms and a mask
// that keeps the current bin. Overlap-add then gives the previous hop, twice over.
TensorFill passThroughFill(std::uint32_t seed, std::int32_t nFft) {
    auto random = randomTensorFill(seed);
    return [random, nFft](const std::string& name, const runtime::Shape& shape, std::span<float> values) {
        random(name, shape, values);
        if (name == "encoder.conv.weight" || name == "decoder.linear.weight") {
            std::fill(values.begin(), values.end(), 0.0f);
            for (std::int32_t i = 0; i < nFft; ++i) values[static_cast<std::size_t>(i * nFft + i)] = 1.0f;
        } else if (name == "dec1.deconv.conv.weight") {
            std::fill(values.begin(), values.end(), 0.0f);
        } else if (name == "dec1.deconv.conv.bias") {
            std::fill(values.begin(), values.end(), 0.0f);
            values[7] = 1.0f;
            values[27 + 7] = 1.0f;
        }
    };
}

class LocalVQEContextTest : public ::testing::Test {
protected:
    std::unique_ptr<LocalVQEContext> open(const GraphModelShape& shape, const TensorFill& fill) {
        const auto path = testing::writeModel(dir.path(), shape, fill, "c" + std::to_string(serial++) + ".gguf");
        LocalVQEOptions options;
        options.setModelPath(path.string());
        options.setThreads(1);
        return LocalVQEContext::create(options);
    }
    static std::vector<float> noise(std::size_t n, std::uint32_t seed) {
        std::mt19937 engine(seed);
        std::uniform_real_distribution<float> draw(-0.5f, 0.5f);
        std::vector<float> v(n);
        for (float& x : v) x = draw(engine);
        return v;
    }

    TempDir dir;
    ScopedEnv bypass{"LOCALVQE_ALLOW_UNHASHED", "1"};
    ScopedEnv threads{"GGML_NTHREADS", std::nullopt};
    int serial = 0;
};

TEST_F(LocalVQEContextTest, OptionsRefuseEmptyPathsAndThreadCountsOutside0To32) {
    LocalVQEOptions options;
    EXPECT_EQ(options.setModelPath(""), kBadArgument);
    EXPECT_EQ(options.modelPath, "");
    for (const std::int32_t bad : {33, -1}) {
        EXPECT_EQ(options.setThreads(bad), kBadArgument);
        EXPECT_EQ(options.threads, 0);
    }
    EXPECT_EQ(options.setThreads(32), kOk);
    EXPECT_EQ(options.threads, 32);
    CapturedLog log;
    EXPECT_EQ(LocalVQEContext::create(LocalVQEOptions{}), nullptr);
    EXPECT_TRUE(log.anyContains("localvqe: options missing model_path"));
}

TEST_F(LocalVQEContextTest, HopsOfTheWrongLengthAreRefusedWithoutTouchingTheOutput) {
    const auto ctx = open(testing::tinyNetworkShape(3), randomTensorFill(1));
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->hopLength(), 16);
    EXPECT_EQ(ctx->sampleRate(), 16000);
    const auto mic = noise(16, 1);
    std::vector<float> out(16, 42.0f);
    EXPECT_EQ(ctx->processFrame(mic.data(), mic.data(), 15, out.data()), kBadArgument);
    for (const float v : out) EXPECT_EQ(v, 42.0f);
    EXPECT_EQ(ctx->lastError(), "");
    EXPECT_EQ(ctx->processFrame(mic.data(), mic.data(), 16, out.data()), kOk);
}

TEST_F(LocalVQEContextTest, BatchesNeedAFullFrameZeroTheirTailAndStartFromReset) {
    const auto ctx = open(testing::tinyNetworkShape(3), randomTensorFill(2));
    ASSERT_NE(ctx, nullptr);
    const auto mic = noise(100, 3), ref = noise(100, 4);
    std::vector<float> out(100, 5.0f);
    EXPECT_EQ(ctx->process(mic.data(), ref.data(), 31, out.data()), kBadArgument);
    EXPECT_EQ(ctx->lastError(), "Input too short: need at least 32 samples");
    EXPECT_EQ(out[0], 5.0f);

    // 100 samples: six hops of 16, then four zeros.
    ASSERT_EQ(ctx->process(mic.data(), ref.data(), 100, out.data()), kOk);
    EXPECT_EQ(ctx->lastError(), "");
    for (int i = 96; i < 100; ++i) EXPECT_EQ(out[i], 0.0f);
    // The same batch again, and the same hops one at a time after a reset, give the same bits.
    std::vector<float> again(100), streamed(96);
    ASSERT_EQ(ctx->process(mic.data(), ref.data(), 100, again.data()), kOk);
    EXPECT_EQ(std::memcmp(out.data(), again.data(), sizeof(float) * 100), 0);
    ctx->reset();
    for (int k = 0; k < 6; ++k) {
        ASSERT_EQ(ctx->processFrame(mic.data() + 16 * k, ref.data() + 16 * k, 16, streamed.data() + 16 * k), kOk);
    }
    EXPECT_EQ(std::memcmp(out.data(), streamed.data(), sizeof(float) * 96), 0);
}

TEST_F(LocalVQEContextTest, OverlapAddScaleFollowsTheModelGeneration) {
    for (const std::int32_t version : {1, 2, 3}) {
        SCOPED_TRACE("version " + std::to_string(version));
        const auto ctx = open(testing::tinyNetworkShape(version), passThroughFill(6, 32));
        ASSERT_NE(ctx, nullptr);
        const auto mic = noise(16 * 5, 7), ref = noise(16 * 5, 8);
        std::vector<float> out(16);
        const float scale = version == 1 ? 1.0f : 2.0f;
        for (int k = 0; k < 5; ++k) {
            ASSERT_EQ(ctx->processFrame(mic.data() + 16 * k, ref.data() + 16 * k, 16, out.data()), kOk);
            for (int i = 0; i < 16; ++i) {
                const float previous = k == 0 ? 0.0f : mic[16 * (k - 1) + i];
                ASSERT_FLOAT_EQ(out[i], scale * previous) << "hop " << k << " sample " << i;
            }
        }
    }
}

TEST_F(LocalVQEContextTest, NoiseGateSilencesHopsAtOrBelowItsThreshold) {
    // A front-end alone never subtracts anything from a silent reference, so the output is the
    // microphone hop itself.
    const auto ctx = open(testing::frontEndOnlyShape(), testing::quietFrontEndFill(1));
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(ctx->setNoiseGate(true, -45.0f), kOk);
    const std::vector<float> silence(256, 0.0f);
    std::vector<float> out(256);
    for (const auto& [amplitude, passes] : {std::pair{0.005623f, false}, std::pair{0.01f, true}}) {
        const std::vector<float> mic(256, amplitude);
        ASSERT_EQ(ctx->processFrame(mic.data(), silence.data(), 256, out.data()), kOk);
        EXPECT_EQ(out[100], passes ? amplitude : 0.0f) << amplitude;
    }
    ctx->setNoiseGate(false, -45.0f);
    const std::vector<float> quiet(256, 0.005623f);
    ASSERT_EQ(ctx->processFrame(quiet.data(), silence.data(), 256, out.data()), kOk);
    EXPECT_EQ(out[100], 0.005623f);
}

TEST_F(LocalVQEContextTest, CreationNamesTheKindOfModelOrWhyItCannotRun) {
    {
        auto shape = testing::tinyNetworkShape(3);
        shape.nFft = 32;
        shape.hopLength = 8;
        CapturedLog log;
        EXPECT_EQ(open(shape, randomTensorFill(1)), nullptr);
        EXPECT_TRUE(log.anyContains("localvqe: n_fft (32) is not twice hop_length (8)"));
    }
    {
        auto shape = testing::frontEndOnlyShape();
        shape.frontEnd = false;
        CapturedLog log;
        EXPECT_EQ(open(shape, randomTensorFill(1)), nullptr);
        EXPECT_TRUE(log.anyContains("localvqe: daf.standalone set but no daf.* tensors"));
    }
    {
        CapturedLog log;
        EXPECT_NE(open(testing::frontEndOnlyShape(), randomTensorFill(1)), nullptr);
        EXPECT_TRUE(log.anyContains("localvqe: front-end-only build (2.7K adaptive filter)"));
    }
    {
        auto shape = testing::tinyNetworkShape(3);
        shape.nFft = 512;
        shape.hopLength = 256;
        shape.frontEnd = true;
        CapturedLog log;
        EXPECT_NE(open(shape, randomTensorFill(1)), nullptr);
        EXPECT_TRUE(log.anyContains("localvqe: DAF front-end active (203K cascade)"));
        EXPECT_TRUE(log.anyContains("Graph model: "));
    }
}

TEST_F(LocalVQEContextTest, BridgeReportsFailuresAsFalseAndItsDefaults) {
    CapturedLog log;
    EXPECT_EQ(LocalVQEBridge::create((dir.path() / "missing.gguf").string(), 1), nullptr);
    const auto path = testing::writeModel(dir.path(), testing::tinyNetworkShape(3), randomTensorFill(1));
    // An out-of-range thread count leaves automatic threads.
    const auto bridge = LocalVQEBridge::create(path.string(), 99);
    ASSERT_NE(bridge, nullptr);
    EXPECT_EQ(bridge->context()->model().compute.threads,
              std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 4));
    EXPECT_EQ(bridge->hopLength(), 16);
    EXPECT_EQ(bridge->sampleRate(), 16000);
    std::vector<float> hop(16, 0.1f), out(16);
    EXPECT_FALSE(bridge->processFrameMic(hop.data(), hop.data(), 8, out.data()));
    EXPECT_TRUE(bridge->processFrameMic(hop.data(), hop.data(), 16, out.data()));
    EXPECT_FALSE(bridge->processBatchMic(hop.data(), hop.data(), 16, out.data()));
    EXPECT_EQ(bridge->lastError(), "Input too short: need at least 32 samples");
    EXPECT_TRUE(bridge->setNoiseGateEnabled(true, -60.0f));
}

}  // namespace
}  // namespace quillmere::localvqe
