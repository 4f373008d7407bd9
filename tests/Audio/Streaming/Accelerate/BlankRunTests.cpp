#include "Audio/ScopedTunables.hpp"
#include "Audio/Streaming/Accelerate/DecoderTestSupport.hpp"

#include "Utilities/CapturedLog.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace quillmere::testing {
namespace {

using Arm = AccelerateTdtDecoder::BlankGapArm;
using BlankRun = AccelerateTdtDecoder::BlankRun;
using LateEmission = AccelerateTdtDecoder::LateEmission;

BlankRun run(std::int64_t frames, float peak, float minConf, std::vector<float> next = {}, std::int64_t following = 0,
             std::int64_t lateFlushed = 0) {
    return BlankRun{100, 100 + frames, peak, minConf, std::move(next), following, lateFlushed};
}

TEST(BlankGapArm, RawValuesAreTheCaseNames) {
    for (const auto arm : {Arm::unsureBlank, Arm::durationOvershoot, Arm::longVoicedBlank}) {
        EXPECT_EQ(AccelerateTdtDecoder::blankGapArm(AccelerateTdtDecoder::rawValue(arm)), arm);
    }
    EXPECT_EQ(AccelerateTdtDecoder::blankGapArm("UnsureBlank"), std::nullopt);
}

TEST(BlankRunSuspicion, TheFirstMatchingRuleArmsARun) {
    struct Case {
        BlankRun run;
        std::optional<Arm> arm;
    };
    const std::vector<Case> cases{
        {run(2, -20, 0.9f, {0.3f, 0.9f}), Arm::durationOvershoot},
        {run(3, -20, 0.9f, {0.5f, 0.3f}), Arm::durationOvershoot},
        {run(2, -20, 0.9f), std::nullopt},                      // no token followed
        {run(2, -20, 0.9f, {0.5f, 0.6f, 0.1f}), std::nullopt},  // the low one lies beyond the look-ahead
        {run(4, -25, 0.34f), Arm::unsureBlank},
        {run(4, -25, 0.35f), std::nullopt},
        {run(4, -30, 0.1f), std::nullopt},  // not louder than the floor
        {run(4, std::nanf(""), 0.1f), std::nullopt},
        {run(4, -25, 0.1f, {}, 0, 1), std::nullopt},  // a late token was stamped back into it
        {run(20, -20, 0.5f, {}, 2), Arm::longVoicedBlank},
        {run(20, -20, 0.5f, {}, 1), std::nullopt},
        {run(20, -24, 0.5f, {}, 2), std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(cases[i].run.suspiciousArm(), cases[i].arm) << "case " << i;
        EXPECT_EQ(cases[i].run.isSuspicious(), cases[i].arm.has_value()) << "case " << i;
    }
    ScopedTunables noLookahead({{"QUILLMERE_ASR_BLANK_GAP_LOOKAHEAD", "0"}});
    EXPECT_EQ(run(2, -20, 0.9f, {0.3f, 0.9f}).suspiciousArm(), std::nullopt);
}

TEST(LateEmission, ATokenIsMovedBackOnlyAfterALongSilenceAtTheWindowsEnd) {
    struct Case {
        std::int64_t e, s, x;
        std::optional<std::int64_t> a, p;
        bool resumes;
        std::optional<std::int64_t> stamp;
    };
    const std::vector<Case> cases{
        {180, 100, 180, 150, std::nullopt, false, 151},
        {180, 100, 180, 150, 99, false, 151},
        {160, 100, 160, 150, std::nullopt, false, std::nullopt},  // more than 16 frames before the end
        {180, 100, 180, 150, std::nullopt, true, std::nullopt},   // sound resumes after it
        {179, 100, 180, 150, std::nullopt, false, std::nullopt},  // produced inside the run
        {180, 175, 180, 176, std::nullopt, false, std::nullopt},  // run too short
        {180, 100, 180, std::nullopt, std::nullopt, false, std::nullopt},
        {180, 100, 180, 176, std::nullopt, false, std::nullopt},  // too little silence after the sound
        {180, 100, 180, 150, 178, false, std::nullopt},           // the shift would be too small
        {181, 100, 181, 99, std::nullopt, false, std::nullopt},   // silent throughout, no earlier token
        {181, 100, 181, 99, 95, false, 100},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(LateEmission::correctedFrame(c.e, c.s, c.x, c.a, c.p, 187, c.resumes), c.stamp) << "case " << i;
    }
    ScopedTunables off({{"QUILLMERE_ASR_TDT_LATE_EMISSION", "0"}});
    EXPECT_EQ(LateEmission::correctedFrame(180, 100, 180, 150, std::nullopt, 187, false), std::nullopt);
}

TEST(LateEmission, AContinuationKeepsTheCorrectedStampInsideTheRun) {
    EXPECT_EQ(LateEmission::continuationStamp(120, 100, 181, 110, true), std::optional<std::int64_t>(110));
    EXPECT_EQ(LateEmission::continuationStamp(181, 100, 181, 110, true), std::nullopt);
    EXPECT_EQ(LateEmission::continuationStamp(120, 100, 181, 110, false), std::nullopt);
    EXPECT_EQ(LateEmission::continuationStamp(120, 100, 181, 95, true), std::nullopt);
    EXPECT_EQ(LateEmission::continuationStamp(120, 100, 181, 120, true), std::nullopt);
    EXPECT_EQ(LateEmission::continuationStamp(120, 100, 181, std::nullopt, true), std::nullopt);
}

using BlankRuns = DecoderTest;

std::vector<ScriptedFrame> scriptWithTokens(std::size_t count,
                                            const std::vector<std::pair<std::size_t, ScriptedFrame>>& at) {
    auto script = blankFrames(count);
    for (const auto& [frame, content] : at) script[frame] = content;
    return script;
}

TEST_F(BlankRuns, ALateTokenIsStampedAtTheEndOfTheSoundBeforeItsSilence) {
    CapturedLog log;
    auto decoder = decoderFor(scriptWithTokens(187, {{99, tokenFrame(10)}, {180, tokenFrame(11)}}));
    std::vector<float> db(187, -60.0f);
    for (std::size_t f = 140; f <= 150; ++f) db[f] = -20.0f;
    const auto tokens = decoder->transcribe(levels(db), 0, 0, false, {});

    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_EQ(tokens[0].frameIndex, 99);
    EXPECT_EQ(tokens[0].decoderFrame, std::nullopt);
    EXPECT_EQ(tokens[1].frameIndex, 151);
    EXPECT_EQ(tokens[1].decoderFrame, std::optional<std::int64_t>(180));
    const auto& runs = decoder->lastBlankRuns();
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[1].startFrame, 100);
    EXPECT_EQ(runs[1].endFrame, 180);
    EXPECT_NEAR(runs[1].peakRmsDb, -20.0f, 0.01f);
    EXPECT_EQ(runs[1].lateFlushedTokens, 1);
    EXPECT_FALSE(runs[1].isSuspicious());
    EXPECT_EQ(runs[1].followingTokenConfs, std::vector<float>{0.9f});
    EXPECT_TRUE(log.anyContains(
        "⏱️  [runTdtDecode] late emission: token=11 f180→f151 (run 100-179, silence floor -50.0dB)"));
    EXPECT_TRUE(log.anyContains("lateEmissions=1"));
    EXPECT_TRUE(log.anyContains(
        "⏱️  [runTdtDecode] Blank run: frames 100-179 (80 frames), peakRmsDb=-20.0, minBlankConf=0.950"));
    EXPECT_TRUE(log.anyContains(" f100-179(80f)@-20.0dB/blank0.95/next[0.90]/after0f/lateFlush1→none"));
}

TEST_F(BlankRuns, ATokenAfterASilenceThroughoutMovesBackOnlyWhenAnEarlierTokenBoundsIt) {
    const std::vector<float> db(187, -50.0f);
    auto alone = decoderFor(scriptWithTokens(187, {{181, tokenFrame(11)}}));
    alone->prepareAudio(levels(db));
    const auto tokens = alone->transcribePrepared(187 * 1280, 0, 100, false, std::nullopt, {5});
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0].frameIndex, 181);

    auto bounded =
        decoderFor(scriptWithTokens(187, {{95, tokenFrame(10, 4)}, {99, tokenFrame(12)}, {181, tokenFrame(11)}}));
    const auto stamped = bounded->transcribe(levels(db), 0, 0, false, {});
    EXPECT_EQ(ids(stamped), (std::vector<std::int64_t>{10, 12, 11}));
    EXPECT_EQ(frames(stamped), (std::vector<std::int64_t>{95, 99, 100}));
    EXPECT_EQ(stamped[2].decoderFrame, std::optional<std::int64_t>(181));
}

// A token, a suspicious four-frame run whose cold re-decode answers tokens of the given
// confidences (each after the previous one), and a token after it.
std::vector<ScriptedFrame> coldScript(const std::vector<float>& coldConfidences) {
    auto script = scriptWithTokens(10, {{0, tokenFrame(10)}, {5, tokenFrame(11)}});
    for (std::size_t i = 0; i < coldConfidences.size(); ++i) {
        const std::int64_t after = i == 0 ? kBlank : 30 + static_cast<std::int64_t>(i);
        script[1 + i].tokens = {ScriptedToken{31 + static_cast<std::int64_t>(i), 1, coldConfidences[i], after}};
    }
    for (std::size_t f = 1; f <= 4; ++f) script[f].blankProbability = 0.3f;
    return script;
}

std::vector<float> coldAudio() {
    std::vector<float> db(10, -100.0f);
    for (std::size_t f = 1; f <= 4; ++f) db[f] = -20.0f;
    return levels(db);
}

TEST_F(BlankRuns, ConfidentTokensOfAColdReDecodeAreSplicedIntoTheirFrames) {
    CapturedLog log;
    auto decoder = decoderFor(coldScript({0.1f, 0.6f, 0.7f, 0.2f}));
    const auto tokens = decoder->transcribe(coldAudio(), 0, 0, false, {});
    EXPECT_EQ(ids(tokens), (std::vector<std::int64_t>{10, 32, 33, 11}));
    EXPECT_EQ(frames(tokens), (std::vector<std::int64_t>{0, 2, 3, 5}));
    EXPECT_EQ(ids(decoder->lastColdRecovered()), (std::vector<std::int64_t>{32, 33}));
    ASSERT_EQ(decoder->lastSuspiciousBlankRuns().size(), 1u);
    const auto suspicious = decoder->lastSuspiciousBlankRuns()[0];
    EXPECT_EQ(suspicious.suspiciousArm(), Arm::unsureBlank);
    EXPECT_EQ(suspicious.followingEmissionFrames, 1);
    EXPECT_EQ(suspicious.followingTokenConfs, std::vector<float>{0.9f});
    ASSERT_EQ(decoder->lastBlankProbes().size(), 1u);
    EXPECT_EQ(decoder->lastBlankProbes()[0].coldFrames.size(), 4u);
    EXPECT_EQ(decoder->lastBlankProbes()[0].recoveredFrames().size(), 4u);
    EXPECT_TRUE(
        log.anyContains("⏱️  [runTdtDecode] cold-recover: spliced 2 token(s) into 1 of 1 suspicious run(s)"));
    EXPECT_TRUE(log.anyContains("PASS: 2 tokens,"));  // written before the splice
}

TEST_F(BlankRuns, ColdTokensThatFailTheConfidenceGatesAreNotSpliced) {
    struct Case {
        std::vector<float> confidences;
        bool rejected;
    };
    const std::vector<Case> cases{{{0.3f, 0.3f}, true}, {{0.1f}, true}, {{}, false}};
    for (const auto& c : cases) {
        CapturedLog log;
        auto decoder = decoderFor(coldScript(c.confidences));
        EXPECT_EQ(ids(decoder->transcribe(coldAudio(), 0, 0, false, {})), (std::vector<std::int64_t>{10, 11}));
        EXPECT_TRUE(decoder->lastColdRecovered().empty());
        EXPECT_EQ(decoder->lastBlankProbes().size(), 1u);
        EXPECT_EQ(log.anyContains("cold-recover: rejected 1 run(s) on confidence/subword gates"), c.rejected)
            << c.confidences.size();
    }
}

TEST_F(BlankRuns, ProbesWithoutRecoveryOnlyShowWhatTheyFound) {
    ScopedTunables probeOnly({{"QUILLMERE_ASR_BLANK_PROBE", "1"}, {"QUILLMERE_ASR_BLANK_COLD_RECOVER", "0"}});
    auto decoder = decoderFor(coldScript({0.1f, 0.6f, 0.7f, 0.2f}));
    EXPECT_EQ(ids(decoder->transcribe(coldAudio(), 0, 0, false, {})), (std::vector<std::int64_t>{10, 11}));
    ASSERT_EQ(decoder->lastBlankProbes().size(), 1u);
    EXPECT_EQ(decoder->lastBlankProbes()[0].recoveredFrames().size(), 4u);
    EXPECT_TRUE(decoder->lastColdRecovered().empty());

    ScopedTunables neither({{"QUILLMERE_ASR_BLANK_PROBE", "0"}, {"QUILLMERE_ASR_BLANK_COLD_RECOVER", "0"}});
    decoder->transcribe(coldAudio(), 0, 0, false, {});
    EXPECT_TRUE(decoder->lastBlankProbes().empty());
}

}  // namespace
}  // namespace quillmere::testing
