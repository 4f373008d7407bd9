#include "Audio/LocalVQE/DafFrontend.hpp"
#include "Audio/LocalVQE/DafScratch.hpp"
#include "Audio/LocalVQE/EchoTestSupport.hpp"
#include "Audio/LocalVQE/LocalVQEContext.hpp"
#include "Utilities/CapturedLog.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace quillmere::localvqe {
namespace {

using testing::CapturedLog;
using testing::ScopedEnv;
using testing::TempDir;

class DafFrontendTest : public ::testing::Test {
protected:
    GraphModel loadFrontEnd(const TensorFill& fill) {
        const auto path = testing::writeModel(dir.path(), testing::frontEndOnlyShape(), fill,
                                              "daf" + std::to_string(serial++) + ".gguf");
        GraphModel model;
        EXPECT_TRUE(loadGraphModel(path.string(), model, "CPU", 0, false, 1));
        return model;
    }
    static std::vector<float> noise(std::size_t n, std::uint32_t seed, float scale = 0.1f) {
        std::mt19937 engine(seed);
        std::normal_distribution<float> draw(0.0f, scale);
        std::vector<float> v(n);
        for (float& x : v) x = draw(engine);
        return v;
    }
    static std::vector<float> delayed(const std::vector<float>& x, std::size_t by) {
        std::vector<float> y(x.size(), 0.0f);
        for (std::size_t i = by; i < x.size(); ++i) y[i] = x[i - by];
        return y;
    }

    TempDir dir;
    ScopedEnv bypass{"LOCALVQE_ALLOW_UNHASHED", "1"};
    int serial = 0;
};

TEST_F(DafFrontendTest, FromResetTheFilterIsEmptyAndASilentReferenceLeavesTheMicrophoneAlone) {
    const GraphModel model = loadFrontEnd(randomTensorFill(3));
    DafFrontend daf;
    ASSERT_TRUE(daf.init(model));
    ASSERT_TRUE(daf.active);
    const auto mic = noise(128 * 400, 1), ref = noise(128 * 400, 2);
    std::vector<float> out(mic.size()), echo(mic.size(), 7.0f);

    // First block: nothing learnt yet.
    daf.process(mic.data(), ref.data(), 128, out.data(), echo.data());
    for (int i = 0; i < 128; ++i) {
        ASSERT_EQ(out[i], mic[i]);
        ASSERT_EQ(echo[i], 0.0f);
    }
    // Let the filter learn something, then silence the reference for more than the 129 blocks
    // its partitions cover: from then on nothing is subtracted.
    daf.process(mic.data() + 128, ref.data() + 128, 128 * 100, out.data() + 128, nullptr);
    const std::vector<float> silence(128 * 200, 0.0f);
    daf.process(mic.data(), silence.data(), 128 * 200, out.data(), nullptr);
    bool filterHoldsSomething = false;
    for (const float v : daf.filtRe) filterHoldsSomething |= v != 0.0f;
    EXPECT_TRUE(filterHoldsSomething);
    for (int i = 128 * 129; i < 128 * 200; ++i) ASSERT_EQ(out[i], mic[i]) << i;
}

TEST_F(DafFrontendTest, ConstraintVisitsEveryPartitionOncePer128Blocks) {
    const GraphModel model = loadFrontEnd(randomTensorFill(3));
    DafFrontend daf;
    ASSERT_TRUE(daf.init(model));
    const auto mic = noise(256, 1), ref = noise(256, 2);
    std::vector<float> out(256);
    daf.process(mic.data(), ref.data(), 256, out.data(), nullptr);
    EXPECT_EQ(daf.constraintPart, 2);
    for (int hop = 1; hop < 64; ++hop) daf.process(mic.data(), ref.data(), 256, out.data(), nullptr);
    EXPECT_EQ(daf.constraintPart, 0);
    daf.process(mic.data(), ref.data(), 0, out.data(), nullptr);
    EXPECT_EQ(daf.samplesSeen, 64 * 256);
}

TEST_F(DafFrontendTest, MissingWeightsAreNamedOnceEach) {
    {
        auto shape = testing::frontEndOnlyShape();
        shape.frontEnd = false;
        const auto path = testing::writeModel(dir.path(), shape, randomTensorFill(1), "none.gguf");
        GraphModel model;
        ASSERT_TRUE(loadGraphModel(path.string(), model, "CPU", 0, false, 1));
        CapturedLog log;
        DafFrontend daf;
        EXPECT_FALSE(daf.init(model));
        EXPECT_TRUE(log.matching("daf:").empty());
    }
    GraphModel model = loadFrontEnd(randomTensorFill(1));
    model.tensors.erase("daf.part.head.bias");
    CapturedLog log;
    DafFrontend daf;
    EXPECT_FALSE(daf.init(model));
    EXPECT_FALSE(daf.active);
    EXPECT_EQ(log.matching("daf:"), std::vector<std::string>{"WARNING|audio|daf: missing tensor daf.part.head.bias"});
}

TEST_F(DafFrontendTest, StepNetworksWithZeroWeightsGiveUnitFactorsAndSilentBinsGiveFloorFeatures) {
    const GraphModel model = loadFrontEnd([](const std::string&, const runtime::Shape&, std::span<float> values) {
        std::fill(values.begin(), values.end(), 0.0f);
    });
    DafFrontend daf;
    ASSERT_TRUE(daf.init(model));
    auto scratch = std::make_unique<DafScratch>();  // value-initialised: all spectra zero
    for (int k = 0; k < DafFrontend::kBins; ++k) scratch->pbar[k] = 1000.0f;
    daf.stepFactors(*scratch);
    for (int k = 0; k < DafFrontend::kBins; ++k) {
        ASSERT_EQ(scratch->fBin[k], 1.0f);
        const float* f = scratch->features + k * 10;
        for (const int j : {0, 1, 2, 3, 4}) ASSERT_FLOAT_EQ(f[j], -10.0f);
        ASSERT_FLOAT_EQ(f[5], 3.0f);
        for (const int j : {6, 7, 8, 9}) ASSERT_EQ(f[j], 0.0f);
    }
    for (int p = 0; p < DafFrontend::kPartitions; ++p) ASSERT_EQ(scratch->fPart[p], 1.0f);
    for (const float h : daf.hGlob) EXPECT_EQ(h, 0.0f);
}

TEST_F(DafFrontendTest, DelayIsTrackedThenLockedFromTheFirstConfidentUpdatePast56000Samples) {
    const GraphModel model = loadFrontEnd(randomTensorFill(1));
    struct Case {
        std::size_t lag;
        std::int32_t delay;
    };
    for (const auto& c : {Case{5000, 4864}, Case{200, 0}}) {
        SCOPED_TRACE("lag " + std::to_string(c.lag));
        DafFrontend daf;
        ASSERT_TRUE(daf.init(model));
        daf.gccEnabled = true;
        const auto ref = noise(16000 * 4, 5);
        const auto mic = delayed(ref, c.lag);
        std::vector<float> out(ref.size());
        std::int64_t at = 0;
        const auto feedUntil = [&](std::int64_t seen) {
            for (; at < seen; at += 128) daf.process(mic.data() + at, ref.data() + at, 128, out.data() + at, nullptr);
        };
        feedUntil(16384 - 128);
        EXPECT_EQ(daf.refDelay, 0);  // no update yet
        feedUntil(48384);
        EXPECT_GT(daf.gccPsr, 8.0f);
        EXPECT_EQ(daf.refDelay, c.delay);
        EXPECT_FALSE(daf.delayLocked);
        feedUntil(56448 - 128);
        EXPECT_FALSE(daf.delayLocked);
        feedUntil(56448);
        EXPECT_TRUE(daf.delayLocked);
        EXPECT_EQ(daf.refDelay, c.delay);
    }
}

TEST_F(DafFrontendTest, PrimingPicksTheDelayFromTheWholeInput) {
    const GraphModel model = loadFrontEnd(randomTensorFill(1));
    DafFrontend daf;
    ASSERT_TRUE(daf.init(model));
    const auto ref = noise(16000 * 3, 8);
    const auto mic = delayed(ref, 5000);
    daf.primeDelay(mic.data(), ref.data(), 100);
    EXPECT_EQ(daf.refDelay, 0);
    EXPECT_FALSE(daf.delayLocked);
    EXPECT_EQ(daf.samplesSeen, 0);
    daf.primeDelay(mic.data(), ref.data(), static_cast<std::int64_t>(mic.size()));
    EXPECT_EQ(daf.refDelay, 4864);
    EXPECT_TRUE(daf.delayLocked);
    EXPECT_EQ(daf.samplesSeen, 0);
    // The delayed reference is zero before the signal reaches the delay.
    std::vector<float> out(256);
    daf.process(mic.data(), ref.data(), 256, out.data(), nullptr);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(out[i], mic[i]);
}

// A far end played through a room with a 3000-sample bulk delay, near-end bursts from 10 s on:
// the streaming front-end finds and locks the delay, removes most of the echo once converged,
// and keeps the near-end speech.
TEST_F(DafFrontendTest, SyntheticEchoSceneIsCancelledAndTheNearEndKept) {
    const auto scene = testing::makeEchoScene();
    const auto path = testing::writeModel(dir.path(), testing::frontEndOnlyShape(), testing::quietFrontEndFill(1));
    LocalVQEOptions options;
    options.setModelPath(path.string());
    options.setThreads(1);
    const auto ctx = LocalVQEContext::create(options);
    ASSERT_NE(ctx, nullptr);
    const auto n = static_cast<std::int64_t>(scene.mic.size());
    std::vector<float> out(scene.mic.size());
    for (std::int64_t at = 0; at + 256 <= n; at += 256) {
        ASSERT_EQ(ctx->processFrame(scene.mic.data() + at, scene.far.data() + at, 256, out.data() + at), kOk);
    }
    const auto& daf = ctx->frontend();
    EXPECT_TRUE(daf.delayLocked);
    // Within a few 128-sample blocks below the true delay, so the filter's first taps see it.
    EXPECT_LE(daf.refDelay, scene.delaySamples);
    EXPECT_GE(daf.refDelay, scene.delaySamples - 3 * 128);

    // Far end only, after convergence: the echo return loss enhancement.
    const double erle = testing::energyRatioDb(scene.mic, out, 8 * 16000, 10 * 16000);
    EXPECT_GT(erle, 20.0);
    // Double talk: what remains besides the near end is far below it.
    for (const auto& [begin, end] : scene.nearBursts) {
        std::vector<float> residual(out.size());
        for (std::int64_t i = begin; i < end; ++i) residual[i] = out[i] - scene.near[i];
        EXPECT_GT(testing::energyRatioDb(scene.near, residual, begin, end), 10.0);
    }
}

TEST_F(DafFrontendTest, WholeInputOfAFrontEndOnlyModelStartsFromThePrimedDelay) {
    testing::EchoSceneOptions options;
    options.seconds = 8.0;
    options.nearBurstSeconds = {{6.5, 7.5}};
    const auto scene = testing::makeEchoScene(options);
    const auto path = testing::writeModel(dir.path(), testing::frontEndOnlyShape(), testing::quietFrontEndFill(1));
    LocalVQEOptions o;
    o.setModelPath(path.string());
    const auto ctx = LocalVQEContext::create(o);
    ASSERT_NE(ctx, nullptr);
    std::vector<float> out(scene.mic.size());
    ASSERT_EQ(ctx->process(scene.mic.data(), scene.far.data(), static_cast<std::int32_t>(out.size()), out.data()), kOk);
    EXPECT_TRUE(ctx->frontend().delayLocked);
    EXPECT_GE(ctx->frontend().refDelay, scene.delaySamples - 3 * 128);
    // Locked from the start, the filter converges well before the near end talks.
    EXPECT_GT(testing::energyRatioDb(scene.mic, out, 4 * 16000, 6 * 16000), 20.0);
}

}  // namespace
}  // namespace quillmere::localvqe
