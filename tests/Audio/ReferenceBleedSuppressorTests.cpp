#include "Audio/EchoEnvironment.hpp"
#include "Audio/HFLFRatio.hpp"
#include "Audio/ReferenceBleedSuppressor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace quillmere {
namespace {

TEST(BleedSuppressorConfigTest, EnvironmentSwitchesAndParsesStrictly) {
    EXPECT_FALSE(BleedSuppressorConfig::fromEnv(testing::env({{"QUILLMERE_BLEED_SUPPRESS", "0"}})));
    EXPECT_TRUE(BleedSuppressorConfig::fromEnv(testing::env({{"QUILLMERE_BLEED_SUPPRESS", "false"}})));
    EXPECT_TRUE(BleedSuppressorConfig::fromEnv(testing::env({{"QUILLMERE_BLEED_SUPPRESS", ""}})));
    for (const auto& [text, floor] : {std::pair{"abc", 0.15f}, std::pair{" 0.2", 0.15f}, std::pair{"0.2 ", 0.15f},
                                      std::pair{"0,2", 0.15f}, std::pair{"0.2", 0.2f}}) {
        EXPECT_EQ(BleedSuppressorConfig::fromEnv(testing::env({{"QUILLMERE_BLEED_GAIN_FLOOR", text}}))->gainFloor,
                  floor)
            << text;
    }
    for (const auto& [text, hops] :
         {std::pair{"+12", 12}, std::pair{"-3", -3}, std::pair{"1.5", 48},
          std::pair{"1000000000", BleedSuppressorConfig::maxRefLookbackHops}, std::pair{"99999999999999999999", 48}}) {
        EXPECT_EQ(BleedSuppressorConfig::fromEnv(testing::env({{"QUILLMERE_BLEED_REF_LOOKBACK_HOPS", text}}))
                      ->refLookbackHops,
                  hops)
            << text;
    }
}

TEST(ReferenceBleedSuppressorTest, LookBackSizesTheRingWithinItsBounds) {
    for (const auto& [lookback, length] :
         {std::pair{0, 1}, std::pair{-7, 1}, std::pair{48, 48}, std::pair{1000000000, 3750}}) {
        BleedSuppressorConfig cfg;
        cfg.refLookbackHops = lookback;
        ReferenceBleedSuppressor suppressor(cfg, 256, 16000.0f);
        EXPECT_EQ(suppressor.ringLength(), static_cast<std::size_t>(length)) << lookback;
    }
    // A ring of one follows only the current hop.
    BleedSuppressorConfig one;
    one.refLookbackHops = 0;
    ReferenceBleedSuppressor suppressor(one, 256, 16000.0f);
    EXPECT_GT(suppressor.referenceActivity(-20.0f), 0.99f);
    EXPECT_LT(suppressor.referenceActivity(-90.0f), 0.01f);
}

TEST(ReferenceBleedSuppressorTest, ActivityFollowsTheLoudestRecentReference) {
    ReferenceBleedSuppressor suppressor(BleedSuppressorConfig{}, 256, 16000.0f);
    EXPECT_NEAR(suppressor.attackCoefficient(), 0.766f, 5e-4f);
    EXPECT_NEAR(suppressor.releaseCoefficient(), 0.135f, 5e-4f);
    EXPECT_NEAR(suppressor.baselineCoefficient(), 0.99723f, 5e-5f);
    EXPECT_FLOAT_EQ(suppressor.referenceActivity(-47.0f), 0.5f);
    // 47 hops later the loud one is still in the 48-hop look-back; one more and it is gone.
    for (int i = 0; i < 46; ++i) suppressor.referenceActivity(-100.0f);
    EXPECT_FLOAT_EQ(suppressor.referenceActivity(std::nanf("")), 0.5f);
    EXPECT_LT(suppressor.referenceActivity(-100.0f), 1e-4f);
}

TEST(ReferenceBleedSuppressorTest, GainLawSuppressesQuietDullHopsWhileTheReferenceIsActive) {
    ReferenceBleedSuppressor suppressor(BleedSuppressorConfig{}, 256, 16000.0f);
    // Activity 0.5, a -30 dB window with a ratio far below the knee: dull near 1, quiet 0.924.
    const float target = 1.0f - 0.5f * (1.0f - 1.0f / (1.0f + std::exp(2.5f)));
    EXPECT_NEAR(target, 0.538f, 1e-3f);
    const float gain = suppressor.gain(0.5f, -30.0f, -80.0f);
    EXPECT_NEAR(gain, 1.0f - (1.0f - target) * (1.0f - 0.766f), 2e-3f);  // 23 % of the way

    // A target under the floor mutes, approached with the attack coefficient.
    ReferenceBleedSuppressor muting(BleedSuppressorConfig{}, 256, 16000.0f);
    float g = 1.0f;
    for (int i = 0; i < 40; ++i) g = muting.gain(1.0f, -60.0f, -80.0f);
    EXPECT_LT(g, 1e-4f);
    muting.release();
    EXPECT_NEAR(muting.smoothedGain(), 1.0f - 0.135f, 1e-3f);
}

TEST(ReferenceBleedSuppressorTest, LearntBaselineLowersTheDullnessKnee) {
    BleedSuppressorConfig cfg;
    cfg.quietKneeDb = 100.0f;  // everything counts as quiet
    cfg.dullWidthDb = 0.01f;   // dullness becomes a step at the knee
    const auto gainAt = [&](std::optional<float> baseline, float hflf) {
        ReferenceBleedSuppressor s(cfg, 256, 16000.0f);
        if (baseline) s.learnBaseline(*baseline);
        return s.gain(1.0f, -30.0f, hflf);
    };
    // No baseline, or a baseline of -12 dB: the knee stays at -30.
    // (One step: a dull hop's gain starts down by the attack coefficient, a bright one stays at 1.)
    EXPECT_LT(gainAt(std::nullopt, -31.0f), 0.8f);
    EXPECT_FLOAT_EQ(gainAt(std::nullopt, -29.0f), 1.0f);
    EXPECT_FLOAT_EQ(gainAt(-12.0f, -29.0f), 1.0f);
    // A baseline of -25 dB moves it to -33.
    EXPECT_FLOAT_EQ(gainAt(-25.0f, -32.0f), 1.0f);
    EXPECT_LT(gainAt(-25.0f, -34.0f), 0.8f);

    ReferenceBleedSuppressor s(cfg, 256, 16000.0f);
    s.learnBaseline(-20.0f);
    s.learnBaseline(std::nanf(""));
    s.learnBaseline(-30.0f);
    EXPECT_NEAR(*s.directHflfBaseline(), -20.0f * s.baselineCoefficient() + -30.0f * (1.0f - s.baselineCoefficient()),
                1e-4f);
    s.reset();
    EXPECT_FALSE(s.directHflfBaseline());
    EXPECT_EQ(s.smoothedGain(), 1.0f);
}

TEST(HFLFRatioTest, TonesAboveAndBelowTheEdgeTipTheRatio) {
    EXPECT_EQ(HFLFRatio::create(500, 16000.0f, 2000.0f), nullptr);
    EXPECT_EQ(HFLFRatio::create(0, 16000.0f, 2000.0f), nullptr);
    auto ratio = HFLFRatio::create(512, 16000.0f, 2000.0f);
    ASSERT_NE(ratio, nullptr);
    EXPECT_EQ(ratio->splitEdgeBin(), 64);
    const auto tone = [](double hz) {
        std::vector<float> x(512);
        for (std::size_t i = 0; i < x.size(); ++i)
            x[i] = static_cast<float>(0.1 * std::sin(2 * std::numbers::pi * hz * i / 16000.0));
        return x;
    };
    const auto high = tone(4000.0), low = tone(500.0);
    EXPECT_GT(ratio->ratioDb(high.data(), high.size()), 40.0f);
    EXPECT_LT(ratio->ratioDb(low.data(), low.size()), -40.0f);
    EXPECT_EQ(ratio->ratioDb(low.data(), 256), -120.0f);
    auto tiny = HFLFRatio::create(2, 16000.0f, 2000.0f);
    const float two[2] = {0.5f, -0.5f};
    EXPECT_EQ(tiny->ratioDb(two, 2), 0.0f);
}

}  // namespace
}  // namespace quillmere
