#include "Audio/ScopedTunables.hpp"
#include "Audio/StreamingAsrConstants.hpp"
#include "Audio/StreamingTunables.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {
namespace {

using C = StreamingAsrConstants;
using testing::ScopedEnv;
using testing::ScopedTunables;

// The snapshot a process with just these variables would build.
StreamingTunables tunablesWith(std::unordered_map<std::string, std::string> variables) {
    return StreamingTunables::fromEnvironment(EnvironmentSnapshot(std::move(variables)));
}

TEST(StreamingGeometry, defaultsHoldTogether) {
    ScopedTunables clean(
        {{"QUILLMERE_ASR_STRIDE_FRAMES", std::nullopt}, {"QUILLMERE_ASR_FIXED_WINDOWS", std::nullopt}});
    EXPECT_EQ(C::strideFrames(), 118);
    EXPECT_EQ(C::stableFrames(), 118);
    EXPECT_EQ(C::strideSamples(), 151040);
    EXPECT_EQ(C::stableSamples(), 151040);
    EXPECT_EQ(C::overlapFrames(), 69);
    EXPECT_EQ(C::overlapSamples(), 88320);
    EXPECT_DOUBLE_EQ(static_cast<double>(C::overlapSamples()) / 16000.0, 5.52);
    EXPECT_EQ(C::windowSamples(), C::windowFrames() * 1280);
    EXPECT_LT(C::windowSamples(), C::maxEncoderSamples());
    EXPECT_EQ(C::maxBufferedSamples(), 3 * C::maxEncoderSamples());
    EXPECT_EQ(C::endpointSilenceSamples(), C::framesToSamples(C::endpointSilenceFrames()));
    EXPECT_EQ(C::processingTriggerSamples(), 239360);
    EXPECT_EQ(C::nonFirstWindowStableStartFrames(), 6);
    EXPECT_DOUBLE_EQ(C::liveVoicedHoleFrontierGuardSeconds(), 7.52);
    EXPECT_EQ(C::primaryWindowAlignMinOverlapSamples(), 43520);
    EXPECT_EQ(C::primaryWindowAlignSearchSamples(), 32000);
}

TEST(StreamingGeometry, sampleAndFrameConversionsRoundTowardZero) {
    EXPECT_EQ(C::samplesToFrames(1279), 0);
    EXPECT_EQ(C::samplesToFrames(1280), 1);
    EXPECT_EQ(C::samplesToFrames(-1), 0);
    EXPECT_EQ(C::samplesToFrames(-1280), -1);
    EXPECT_EQ(C::framesToSamples(-2), -2560);
}

TEST(StreamingGeometry, strideVariableIsParsedStrictlyAndClamped) {
    const std::vector<std::pair<std::optional<std::string>, std::int64_t>> cases{
        {std::nullopt, 118}, {"", 118},  {" 120", 118}, {"12a", 118},  {"+", 118},   {"99999999999999999999", 118},
        {"59", 60},          {"-5", 60}, {"180", 179},  {"+118", 118}, {"120", 120}, {"60", 60},
        {"179", 179},
    };
    for (const auto& [value, expected] : cases) {
        ScopedTunables env({{"QUILLMERE_ASR_STRIDE_FRAMES", value}});
        EXPECT_EQ(C::strideFrames(), expected) << value.value_or("<unset>");
        EXPECT_EQ(C::overlapFrames(), 187 - expected) << value.value_or("<unset>");
    }
}

TEST(StreamingGeometry, derivedMembersFollowTheStrideAtTheirSnapshot) {
    {
        ScopedTunables env(
            {{"QUILLMERE_ASR_STRIDE_FRAMES", "179"}, {"QUILLMERE_LIVE_HOLE_FRONTIER_GUARD_S", std::nullopt}});
        EXPECT_EQ(C::overlapFrames(), 8);
        EXPECT_NEAR(C::liveVoicedHoleFrontierGuardSeconds(), 2.64, 1e-12);
        // The stride is read anew on every access; what was derived from it stays frozen.
        ScopedEnv later("QUILLMERE_ASR_STRIDE_FRAMES", "60");
        EXPECT_EQ(C::strideFrames(), 60);
        EXPECT_EQ(C::overlapFrames(), 8);
    }
    ScopedTunables wide({{"QUILLMERE_ASR_STRIDE_FRAMES", "60"}});
    EXPECT_EQ(C::overlapFrames(), 127);
}

TEST(StreamingGeometry, windowsStartEarlierWithoutFixedWindowCommits) {
    ScopedTunables env({{"QUILLMERE_ASR_FIXED_WINDOWS", "0"}});
    EXPECT_FALSE(C::fixedWindowCommit());
    EXPECT_EQ(C::processingTriggerSamples(), 236160);
}

TEST(StreamingTunables, flagsFollowTheirRule) {
    struct Case {
        std::optional<std::string> value;
        bool offUnlessZero;  // fixedWindowCommit
        bool onOnlyForOne;   // mergeDiagnostics
    };
    const std::vector<Case> cases{
        {std::nullopt, true, false}, {"", true, false},    {"1", true, true},   {"false", true, false},
        {"no", true, false},         {"0", false, false},  {" 0", true, false}, {"true", true, false},
        {"yes", true, false},        {"off", true, false},
    };
    for (const auto& c : cases) {
        std::unordered_map<std::string, std::string> variables;
        if (c.value) {
            variables["QUILLMERE_ASR_FIXED_WINDOWS"] = *c.value;
            variables["QUILLMERE_MERGE_DIAG"] = *c.value;
        }
        const auto tunables = tunablesWith(variables);
        EXPECT_EQ(tunables.fixedWindowCommit, c.offUnlessZero) << c.value.value_or("<unset>");
        EXPECT_EQ(tunables.mergeDiagnostics, c.onOnlyForOne) << c.value.value_or("<unset>");
    }
    const auto unset = tunablesWith({});
    EXPECT_FALSE(unset.blankRunColdProbe);
    EXPECT_TRUE(unset.blankRunColdRecover);
    EXPECT_FALSE(unset.liveVoicedHoleRepair);
    EXPECT_TRUE(unset.voicedHoleRepairEnabled);
    EXPECT_FALSE(unset.seamRepairArbitrate);
    EXPECT_FALSE(unset.dualGridPass);
}

TEST(StreamingTunables, integersAreWholeDecimalNumbersWithTheirClamps) {
    const std::vector<std::pair<std::string, std::int64_t>> warmupTokens{
        {"+7", 7}, {"-3", 0}, {"0x10", 16}, {"1e3", 16}, {"7 ", 16}, {"", 16}, {"-", 16}, {"42", 42},
    };
    for (const auto& [value, expected] : warmupTokens) {
        EXPECT_EQ(tunablesWith({{"QUILLMERE_ASR_TEACHER_WARMUP_MAX_TOKENS", value}}).teacherWarmupMaxTokens, expected)
            << value;
    }
    const std::vector<std::tuple<std::string, std::string, std::int64_t StreamingTunables::*, std::int64_t>> clamps{
        {"QUILLMERE_ASR_ENDPOINT_MIN_STRIDE_FRAMES", "999", &StreamingTunables::endpointMinStrideFrames, 187},
        {"QUILLMERE_ASR_ENDPOINT_MIN_STRIDE_FRAMES", "0", &StreamingTunables::endpointMinStrideFrames, 1},
        {"QUILLMERE_ASR_BLANK_GAP_LONG_SUCCESSORS", "9", &StreamingTunables::blankGapLongMinSuccessors, 4},
        {"QUILLMERE_ASR_BLANK_GAP_LONG_SUCCESSORS", "-2", &StreamingTunables::blankGapLongMinSuccessors, 0},
        {"QUILLMERE_ASR_BLANK_GAP_COVERAGE_BIN", "0", &StreamingTunables::blankGapPreviewCoverageBinFrames, 1},
        {"QUILLMERE_ASR_BLANK_GAP_LONG_VOICED_FRAMES", "-4", &StreamingTunables::blankGapLongMinVoicedFrames, 0},
        {"QUILLMERE_ASR_SEAM_GAP_FRAMES", "1", &StreamingTunables::seamRepairMinGapFrames, 2},
        {"QUILLMERE_ASR_PREVIEW_MIN_LEFT_CONTEXT_SAMPLES", "-1", &StreamingTunables::previewMinLeftContextSamples, 0},
        // Clamps of our own: negative counts and frame numbers would index before a window.
        {"QUILLMERE_ASR_STABLE_START_FRAMES", "-3", &StreamingTunables::nonFirstWindowStableStartFrames, 0},
        {"QUILLMERE_ASR_STABLE_START_FRAMES", "400", &StreamingTunables::nonFirstWindowStableStartFrames, 186},
        {"QUILLMERE_ASR_SPARSE_WINDOW_HANGOVER_CHUNKS", "-1", &StreamingTunables::sparseWindowHangoverChunks, 0},
        {"QUILLMERE_ASR_TAIL_DEPRECATION_FRAMES", "-8", &StreamingTunables::tailDeprecationFrames, 0},
        // The blank-gap look-ahead reads at most the four following confidences a run keeps.
        {"QUILLMERE_ASR_BLANK_GAP_LOOKAHEAD", "9", &StreamingTunables::blankGapOvershootLookahead, 4},
        {"QUILLMERE_ASR_BLANK_GAP_LOOKAHEAD", "-1", &StreamingTunables::blankGapOvershootLookahead, 0},
        {"QUILLMERE_ASR_BLANK_GAP_LOOKAHEAD", "3", &StreamingTunables::blankGapOvershootLookahead, 3},
        // A negative currency gap falls back to its default rather than to 0.
        {"QUILLMERE_ASR_CURRENCY_GAP_FRAMES", "-2", &StreamingTunables::currencyGapMaxFrames, 3},
        {"QUILLMERE_ASR_CURRENCY_GAP_FRAMES", "3x", &StreamingTunables::currencyGapMaxFrames, 3},
        {"QUILLMERE_ASR_CURRENCY_GAP_FRAMES", "0", &StreamingTunables::currencyGapMaxFrames, 0},
    };
    for (const auto& [variable, value, member, expected] : clamps) {
        EXPECT_EQ(tunablesWith({{variable, value}}).*member, expected) << variable << "=" << value;
    }
    EXPECT_EQ(tunablesWith({}).blankGapPreviewCoverageBinFrames, 4);
}

TEST(StreamingTunables, decimalsMustBeWholeFiniteNumbers) {
    const std::vector<std::pair<std::string, double>> cases{
        {"-28.5", -28.5}, {"1e-3", 0.001}, {".5", 0.5},    {" 0.5", -28.0}, {"0.5 ", -28.0},  {"", -28.0},
        {"0x1p-2", 0.25}, {"inf", -28.0},  {"nan", -28.0}, {"-inf", -28.0}, {"1e999", -28.0}, {"2,5", -28.0},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_DOUBLE_EQ(tunablesWith({{"QUILLMERE_ASR_VAD_RMS_OVERRIDE_DB", value}}).vadRmsOverrideFloorDb, expected)
            << value;
    }
    EXPECT_FLOAT_EQ(tunablesWith({{"QUILLMERE_ASR_PREVIEW_SPEECH_THRESHOLD", "0.3"}}).previewVadSpeechThreshold, 0.3F);
    EXPECT_FLOAT_EQ(tunablesWith({{"QUILLMERE_ASR_PREVIEW_SPEECH_THRESHOLD", "1e39"}}).previewVadSpeechThreshold,
                    0.15F);
    // Waits and intervals never go below zero (a zero poll interval would spin).
    EXPECT_DOUBLE_EQ(tunablesWith({{"QUILLMERE_FINALIZE_WAIT_S", "-1"}}).finalizeProcessingWaitSeconds, 0.0);
    EXPECT_DOUBLE_EQ(tunablesWith({{"QUILLMERE_LIVE_HOLE_POLL_S", "0"}}).liveVoicedHolePollSeconds, 0.1);
}

TEST(StreamingTunables, millisecondsAndSecondsBecomeSampleCounts) {
    const std::vector<std::pair<std::string, std::int64_t>> reuse{
        {"0", 0},       {"-0", 0},   {"-5", 12800},  {"nan", 12800},
        {"inf", 12800}, {"1.5", 24}, {"800", 12800}, {"1e300", 12800},
    };
    for (const auto& [value, expected] : reuse) {
        EXPECT_EQ(tunablesWith({{"QUILLMERE_PREVIEW_REUSE_MS", value}}).previewReuseMaxNewSamples, expected) << value;
    }
    const auto defaults = tunablesWith({});
    EXPECT_EQ(defaults.previewReuseMaxNewSamplesEmbedScheduler, 80000);
    EXPECT_EQ(defaults.previewReuseMaxNewSamplesAssistantPoll, 32000);

    const std::vector<std::pair<std::string, std::int64_t>> pad{
        {"0", 0}, {"-1", 8000}, {"0.25", 4000}, {"nan", 8000}, {"inf", 8000},
    };
    for (const auto& [value, expected] : pad) {
        EXPECT_EQ(tunablesWith({{"QUILLMERE_ASR_PREVIEW_RIGHT_PAD_S", value}}).previewVadRightPadSamples, expected)
            << value;
    }
}

TEST(StreamingTunables, alignmentReachIsPositiveAndAtMostTheOverlap) {
    const std::vector<std::pair<std::string, double>> cases{
        {"10", 5.52}, {"0", 0.0}, {"-1", 0.0}, {"inf", 0.0}, {"nan", 0.0}, {"1.5", 1.5}, {"x", 2.0},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_NEAR(tunablesWith({{"QUILLMERE_ASR_PRIMARY_ALIGN_S", value}}).primaryWindowAlignSearchSeconds, expected,
                    1e-12)
            << value;
    }
}

TEST(StreamingTunables, textAndListRules) {
    EXPECT_EQ(tunablesWith({}).seamNWDelivery, "run");
    EXPECT_EQ(tunablesWith({{"QUILLMERE_ASR_NW_DELIVERY", ""}}).seamNWDelivery, "");
    EXPECT_EQ(tunablesWith({{"QUILLMERE_ASR_REPAIR_STRETCH_TEMPOS", "0.9,0.6,,x"}}).repairStretchTempoLadder,
              (std::vector<double>{0.6, 0.9}));
    EXPECT_EQ(tunablesWith({{"QUILLMERE_ASR_REPAIR_STRETCH_TEMPOS", "fast"}}).repairStretchTempoLadder,
              (std::vector<double>{0.5, 0.75}));
    EXPECT_EQ(tunablesWith({{"QUILLMERE_ASR_REPAIR_STRETCH_TEMPOS", "0.7,0.7,0.4"}}).repairStretchTempoLadder,
              (std::vector<double>{0.4, 0.7, 0.7}));
    // A tempo of zero or below, or not finite, would stretch without end.
    EXPECT_EQ(tunablesWith({{"QUILLMERE_ASR_REPAIR_STRETCH_TEMPOS", "0,-1,inf,0.8"}}).repairStretchTempoLadder,
              (std::vector<double>{0.8}));
}

TEST(StreamingTunables, readOnceMembersKeepTheirValueWhileEveryAccessMembersFollowTheEnvironment) {
    ScopedTunables env({{"QUILLMERE_MERGE_LOWERCASE_PUNCT_DROP", std::nullopt},
                        {"QUILLMERE_ASR_TAIL_DEPRECATION", std::nullopt},
                        {"QUILLMERE_MERGE_LOWERCASE_GAP_FRAMES", std::nullopt}});
    EXPECT_TRUE(C::mergeLowercaseLandingPunctDrop());
    EXPECT_TRUE(C::tailDeprecationEnabled());
    EXPECT_EQ(C::mergeLowercaseLandingMaxGapFrames(), 6);
    {
        ScopedEnv drop("QUILLMERE_MERGE_LOWERCASE_PUNCT_DROP", "0");
        ScopedEnv tail("QUILLMERE_ASR_TAIL_DEPRECATION", "0");
        ScopedEnv gap("QUILLMERE_MERGE_LOWERCASE_GAP_FRAMES", "9");
        EXPECT_FALSE(C::mergeLowercaseLandingPunctDrop());
        EXPECT_EQ(C::mergeLowercaseLandingMaxGapFrames(), 9);
        EXPECT_TRUE(C::tailDeprecationEnabled());
    }
    EXPECT_TRUE(C::mergeLowercaseLandingPunctDrop());
}

TEST(StreamingAsrConstants, silentSpansHaveAlmostNoSpeech) {
    {
        ScopedTunables env({{"QUILLMERE_ASR_VAD_SKIP_MAX_SPEECH_CHUNKS", std::nullopt}});
        EXPECT_FALSE(C::vadSpanIsSilent(0, 0));
        EXPECT_TRUE(C::vadSpanIsSilent(0, 20));
        EXPECT_FALSE(C::vadSpanIsSilent(1, 100));
        EXPECT_FALSE(C::vadSpanIsSilent(5, 100));
    }
    ScopedTunables one({{"QUILLMERE_ASR_VAD_SKIP_MAX_SPEECH_CHUNKS", "1"}});
    EXPECT_TRUE(C::vadSpanIsSilent(1, 100));
    EXPECT_FALSE(C::vadSpanIsSilent(5, 100));
}

TEST(StreamingAsrConstants, seamProbeBudgetGrowsWithAudioWithinItsBounds) {
    const std::vector<std::pair<double, std::int64_t>> elapsed{
        {0, 32}, {600, 32}, {1200, 60}, {1201, 61}, {7200, 300}, {-5, 32}, {std::nan(""), 32}, {1e308, 300},
    };
    for (const auto& [seconds, expected] : elapsed) {
        EXPECT_EQ(C::seamRepairMaxProbes(seconds, std::nullopt), expected) << seconds;
    }
    EXPECT_EQ(C::seamRepairMaxProbes(9000, "5"), 5);
    EXPECT_EQ(C::seamRepairMaxProbes(9000, "0"), 0);
    EXPECT_EQ(C::seamRepairMaxProbes(9000, "-4"), -4);
    EXPECT_EQ(C::seamRepairMaxProbes(1200, "5 "), 60);
    EXPECT_EQ(C::seamRepairMaxProbes(1200, ""), 60);
}

}  // namespace
}  // namespace quillmere
