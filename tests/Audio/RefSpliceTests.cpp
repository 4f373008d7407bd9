#include "Audio/EchoEnvironment.hpp"
#include "Audio/RefSpliceDetector.hpp"
#include "Audio/RefSpliceDurableLog.hpp"
#include "Audio/RefSpliceScan.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

namespace quillmere {
namespace {

TEST(RefRealignConfigTest, EnvironmentOverridesApplyOnlyInRange) {
    EXPECT_FALSE(RefRealignConfig::fromEnv(testing::env({{"QUILLMERE_LOCALVQE_REALIGN", "0"}})));
    EXPECT_TRUE(RefRealignConfig::fromEnv(testing::env({{"QUILLMERE_LOCALVQE_REALIGN", "off"}})));
    const auto with = [](const char* name, const char* value) {
        return *RefRealignConfig::fromEnv(testing::env({{name, value}}));
    };
    for (const auto& [value, hops] :
         {std::pair{"20", 2}, std::pair{"200", 12}, std::pair{"-5", 8}, std::pair{"abc", 8}, std::pair{"1e300", 8}}) {
        EXPECT_EQ(with("QUILLMERE_LOCALVQE_REALIGN_JUMP_MS", value).jumpThresholdHops, hops) << value;
    }
    EXPECT_EQ(with("QUILLMERE_LOCALVQE_REALIGN_WINDOW_S", "4").windowHops, 1250);
    EXPECT_EQ(with("QUILLMERE_LOCALVQE_REALIGN_WINDOW_S", "10").windowHops, 625);
    EXPECT_EQ(with("QUILLMERE_LOCALVQE_REALIGN_WINDOW_S", "1e9").windowHops, 1250);
    const auto search = with("QUILLMERE_LOCALVQE_REALIGN_SEARCH_S", "2");
    EXPECT_EQ(search.searchMinHops, -125);
    EXPECT_EQ(search.searchMaxHops, 125);
    EXPECT_EQ(RefSpliceDetector(search).capacity, 1500);
    for (const auto& [value, floor] : {std::pair{"1", 0.55f}, std::pair{"0", 0.55f}, std::pair{"0.7", 0.7f}}) {
        EXPECT_FLOAT_EQ(with("QUILLMERE_LOCALVQE_REALIGN_CORR", value).corrFloor, floor) << value;
    }
    EXPECT_EQ(with("QUILLMERE_LOCALVQE_REALIGN_COOLDOWN_S", "10").cooldownHops, 625);
    EXPECT_EQ(RefSpliceDetector(RefRealignConfig{}).capacity, 2000);
}

RefRealignAction estimate(RefSpliceDetector& d, std::int32_t lag, float corr = 0.9f) {
    return d.processEstimate(LagEstimate{lag, corr});
}

TEST(RefSpliceDetectorTest, AnchorSettlesOnAgreeingSeeds) {
    RefSpliceDetector d{RefRealignConfig{}};
    estimate(d, 10);
    estimate(d, 11);
    estimate(d, 20);  // spread 10: the oldest goes
    EXPECT_EQ(d.seedEstimates, (std::vector<std::int32_t>{11, 20}));
    estimate(d, 12);
    EXPECT_EQ(d.seedEstimates, (std::vector<std::int32_t>{20, 12}));
    estimate(d, 13);
    EXPECT_EQ(d.seedEstimates, (std::vector<std::int32_t>{12, 13}));
    EXPECT_FALSE(d.anchorHops);
    EXPECT_EQ(estimate(d, 14), RefRealignAction::none());
    ASSERT_TRUE(d.anchorHops);
    EXPECT_EQ(*d.anchorHops, 13.0f);
    // Estimates under the correlation floor count for nothing.
    EXPECT_EQ(estimate(d, 40, 0.5f), RefRealignAction::none());
    EXPECT_FALSE(d.pendingJumpHops);
}

TEST(RefSpliceDetectorTest, JumpsNeedASecondAgreeingEstimateInTime) {
    const auto anchored = [] {
        RefSpliceDetector d{RefRealignConfig{}};
        d.anchorHops = 10.0f;
        d.envMic.append(1.0f);
        d.envRef.append(1.0f);
        return d;
    };
    {
        auto d = anchored();
        EXPECT_EQ(estimate(d, 30), RefRealignAction::none());
        EXPECT_EQ(d.pendingJumpHops, 30);
        EXPECT_EQ(estimate(d, 31), RefRealignAction::realign(21));
        EXPECT_EQ(d.cooldownRemaining, 1875);
        EXPECT_EQ(d.envMic.count(), 0u);
        EXPECT_EQ(*d.anchorHops, 10.0f);
    }
    {
        auto d = anchored();
        EXPECT_EQ(estimate(d, 30), RefRealignAction::none());
        EXPECT_EQ(estimate(d, 40), RefRealignAction::none());
        EXPECT_EQ(d.pendingJumpHops, 40);
    }
    {
        // A pending jump older than two evaluations is forgotten before the next one is judged.
        auto d = anchored();
        estimate(d, 30);
        d.processEstimate(std::nullopt);
        d.processEstimate(std::nullopt);
        EXPECT_EQ(estimate(d, 31), RefRealignAction::none());
        EXPECT_EQ(d.pendingJumpHops, 31);
    }
    {
        // Small moves drag the anchor along.
        auto d = anchored();
        EXPECT_EQ(estimate(d, 14), RefRealignAction::none());
        EXPECT_FLOAT_EQ(*d.anchorHops, 10.4f);
    }
}

// Per-hop levels that wander like speech, and a microphone envelope that is the reference's
// `lag` hops later.
std::vector<float> wanderingEnvelope(std::size_t hops, std::uint32_t seed) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<float> draw(0.0f, 1.0f);
    std::vector<float> envelope(hops);
    float level = 0.5f;
    for (float& v : envelope) {
        level = 0.8f * level + 0.2f * draw(engine);
        v = level * level + 0.01f * draw(engine);
    }
    return envelope;
}

TEST(RefSpliceDetectorTest, BestLagFindsTheEnvelopeShift) {
    RefRealignConfig cfg;
    cfg.windowHops = 200;
    cfg.searchMinHops = -30;
    cfg.searchMaxHops = 30;
    RefSpliceDetector d(cfg);
    const auto ref = wanderingEnvelope(400, 3);
    for (std::size_t i = 0; i < ref.size(); ++i) {
        EXPECT_EQ(d.bestLag().has_value(), static_cast<std::int64_t>(i) >= d.capacity);
        d.push(i >= 12 ? ref[i - 12] : 0.0f, ref[i]);
    }
    const auto found = d.bestLag();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->lag, 12);
    EXPECT_GT(found->corr, 0.99f);
    EXPECT_EQ(static_cast<std::int64_t>(d.envMic.count()), d.capacity);
    EXPECT_EQ(d.hopsSinceEval, 400);
}

TEST(RefSpliceScanTest, CorrectedReferenceInsertsOrDropsAtEachSplice) {
    std::vector<float> ref(1000);
    for (std::size_t i = 0; i < ref.size(); ++i) ref[i] = static_cast<float>(i + 1);
    const auto later = RefSpliceScan::correctedRef(ref, {{100, 50}});
    ASSERT_EQ(later.size(), 1050u);
    for (std::size_t i = 100; i < 150; ++i) EXPECT_EQ(later[i], 0.0f);
    EXPECT_EQ(later[150], 101.0f);
    const auto earlier = RefSpliceScan::correctedRef(ref, {{100, -50}});
    ASSERT_EQ(earlier.size(), 950u);
    EXPECT_EQ(earlier[99], 100.0f);
    EXPECT_EQ(earlier[100], 151.0f);
    const auto pastEnd = RefSpliceScan::correctedRef(ref, {{5000, 20}});
    ASSERT_EQ(pastEnd.size(), 1020u);
    EXPECT_EQ(pastEnd[999], 1000.0f);
    EXPECT_EQ(pastEnd[1019], 0.0f);
    EXPECT_EQ(RefSpliceScan::correctedRef(ref, {{5000, -20}}), ref);
    // Unordered splices are applied in position order.
    EXPECT_EQ(RefSpliceScan::correctedRef(ref, {{500, -10}, {100, 10}}).size(), 1000u);
    EXPECT_EQ(RefSpliceScan::hopEnvelope(std::vector<float>(255, 1.0f), 256).size(), 0u);
    EXPECT_EQ(RefSpliceScan::hopEnvelope(std::vector<float>(600, 2.0f), 256), (std::vector<float>{2.0f, 2.0f}));
}

TEST(RefSpliceScanTest, ASpliceInTheReferenceIsFoundNearWhereTheLagJumps) {
    RefRealignConfig cfg;
    cfg.windowHops = 250;
    cfg.searchMinHops = -60;
    cfg.searchMaxHops = 60;
    cfg.evalStrideHops = 50;
    constexpr std::int32_t hop = 256;
    const std::size_t hops = 1600;
    const auto envelope = wanderingEnvelope(hops + 100, 11);
    std::mt19937 engine(5);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<float> ref(hops * hop);
    for (std::size_t i = 0; i < ref.size(); ++i) ref[i] = envelope[i / hop] * noise(engine);
    // Up to microphone hop 800 the echo is 10 hops behind the reference, afterwards 30: the
    // reference lost 20 hops of content there.
    std::vector<float> mic(ref.size(), 0.0f);
    for (std::size_t i = 0; i < mic.size(); ++i) {
        const std::size_t lag = (i / hop < 800 ? 10 : 30) * hop;
        if (i >= lag) mic[i] = 0.5f * ref[i - lag];
    }
    const auto splices = RefSpliceScan::detectSplices(mic, ref, hop, cfg);
    ASSERT_EQ(splices.size(), 1u);
    EXPECT_EQ(splices[0].deltaSamples, 20 * hop);
    // The position is found from 2-s windows around the change, to within a few hundred ms.
    EXPECT_NEAR(static_cast<double>(splices[0].atSample) / hop, 800.0, 40.0);

    // The default windows need more than 2250 hops (36 s) before they say anything.
    EXPECT_TRUE(RefSpliceScan::detectSplices(mic, ref, hop, RefRealignConfig{}).empty());
}

class RefSpliceDurableLogTest : public testing::XdgSandboxTest {};

TEST_F(RefSpliceDurableLogTest, SplicesAppendOneLinePerBatch) {
    RefSpliceDurableLog::append("batch/FileImport", {});
    RefSpliceDurableLog::append("batch/FileImport", {{12.34, 0.5}, {60.0, -0.25}});
    RefSpliceDurableLog::waitForPendingWrites();
    RefSpliceDurableLog::appendLine("dropout record");
    std::ifstream file(dataHome() / "quillmere" / "system-tap-dropouts.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u);
    const auto tab = lines[0].find('\t');
    ASSERT_NE(tab, std::string::npos);
    EXPECT_EQ(lines[0].substr(tab), "\tsplice\tsource=batch/FileImport\t+0.50s@12.3s,-0.25s@60.0s");
    EXPECT_EQ(lines[0][tab - 1], 'Z');
    EXPECT_EQ(lines[1], "dropout record");
}

}  // namespace
}  // namespace quillmere
