#include "Audio/MicSplitDiagnostics.hpp"

#include "Models/NotBuiltYetError.hpp"
#include "Utilities/CapturedLog.hpp"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

using namespace MicSplitDiagnostics;

MeetingSpeakerSegment segment(const std::string& speaker, double start, double end) {
    return MeetingSpeakerSegment(Uuid::random(), speaker, "", start, end);
}

// Services whose overlap and remote scores the test sets per cluster (by its first segment's
// speaker), with the real vector rules for normalising and dot products.
struct Scripted {
    std::map<std::string, float> overlaps;
    std::map<std::string, float> remotes;
    Services services() {
        Services s;
        s.systemOverlapRatio = [this](const std::vector<MeetingSpeakerSegment>& mic, const auto&) {
            return mic.empty() ? 0.0f : overlaps[mic.front().speakerId()];
        };
        s.normalizeEmbedding = [](const std::vector<float>& v) { return v; };
        s.matchScore = [this](const std::vector<float>& probe, const auto&) {
            for (const auto& [id, score] : remotes) {
                if (!probe.empty() && probe.front() == static_cast<float>(id.size())) return score;
            }
            return 0.0f;
        };
        s.gateMinCosine = [] { return 0.62f; };
        s.isEnabled = [] { return true; };
        return s;
    }
};

TEST(MicSplitDiagnostics, TheSwitchOverridesDevelopmentModeOnlyForZeroAndOne) {
    EXPECT_FALSE(enabledFor("0", true));
    EXPECT_TRUE(enabledFor("1", false));
    EXPECT_TRUE(enabledFor("true", true));
    EXPECT_FALSE(enabledFor("true", false));
    EXPECT_FALSE(enabledFor(nullptr, false));
}

TEST(MicSplitDiagnostics, ClassifiesEachClusterAndEachPair) {
    testing::CapturedLog log;
    Scripted scripted;
    // Embeddings are told apart by their first value (the identifier's length).
    scripted.overlaps = {{"A", 0.5f}, {"BB", 0.5f}, {"CCC", 0.2f}};
    scripted.remotes = {{"A", 0.35f}, {"BB", 0.34f}};
    const Embeddings mic = {{"A", {1, 0}}, {"BB", {2, 0}}, {"CCC", {3, 0, 0}}, {"DDDD", {4, 1}}};
    const std::vector<MeetingSpeakerSegment> micSegments = {segment("A", 0, 2), segment("A", 5, 4.5),
                                                            segment("BB", 1, 2.25), segment("CCC", 0, 1)};
    logJoin(micSegments, mic, {}, {{"far", {0, 3}}}, "live", scripted.services());
    EXPECT_TRUE(log.anyContains("[micSplitDiag] live A: dur=2.0s sysOv=50% →remote=0.35 class=far-end-bleed(DROP?)"));
    EXPECT_TRUE(
        log.anyContains("[micSplitDiag] live BB: dur=1.2s sysOv=50% →remote=0.34 class=degraded-local(MERGE?)"));
    EXPECT_TRUE(log.anyContains("[micSplitDiag] live CCC: dur=1.0s sysOv=20% →remote=0.00 class=non-contam"));
    EXPECT_TRUE(log.anyContains("[micSplitDiag] live DDDD: dur=0.0s sysOv=0% →remote=0.00 class=non-contam"));
    EXPECT_TRUE(log.anyContains("[micSplitDiag] live pair A↔BB: mutualCos=2.00 contamBypassWouldAdmit=false"));
    EXPECT_TRUE(log.anyContains("[micSplitDiag] live pair BB↔CCC: mutualCos=0.00 contamBypassWouldAdmit=false"));
    EXPECT_EQ(log.matching(" pair ").size(), 6u);

    const auto before = log.lines().size();
    logJoin(micSegments, {}, {}, {}, "live", scripted.services());
    EXPECT_EQ(log.lines().size(), before);
}

TEST(MicSplitDiagnostics, WithoutSystemVoicesEveryClusterIsFarFromThem) {
    testing::CapturedLog log;
    Scripted scripted;
    scripted.remotes = {{"A", 0.9f}};
    logJoin({}, {{"A", {1, 0}}}, {}, {}, "batch", scripted.services());
    EXPECT_TRUE(log.anyContains("→remote=0.00"));
}

TEST(MicSplitDiagnostics, ABypassWouldAdmitCloseContaminatedLocalClusters) {
    testing::CapturedLog log;
    Scripted scripted;
    scripted.overlaps = {{"A", 0.6f}, {"BB", 0.7f}};
    scripted.remotes = {{"A", 0.2f}, {"BB", 0.1f}};
    logJoin({segment("A", 0, 1), segment("BB", 0, 1)}, {{"A", {1, 0}}, {"BB", {2, 0}}}, {}, {{"far", {0, 1}}}, "t",
            scripted.services());
    // 1 × 2 = 2.00 ≥ 0.3 and ≥ max(0.2, 0.1) + 0.05
    EXPECT_TRUE(log.anyContains("pair A↔BB: mutualCos=2.00 contamBypassWouldAdmit=true"));
}

TEST(MicSplitDiagnostics, JudgeLinesCarryTheContaminationTailOnlyForCompleteMicrophonePairs) {
    testing::CapturedLog log;
    Scripted scripted;
    const auto services = scripted.services();
    logMergeJudgePair("s1", "s2", MeetingAudioSource::microphone, 0.71f, 3, 4, 1, 0.75f, true, false, 0.6f, 0.55f, 0.1f,
                      0.2f, services);
    logMergeJudgePair("s1", "s2", MeetingAudioSource::system, 0.71f, 3, 4, 1, 0.75f, true, false, 0.6f, 0.55f, 0.1f,
                      0.2f, services);
    logMergeJudgePair("s1", "s2", MeetingAudioSource::microphone, 0.71f, 3, 4, 1, 0.75f, false, true, 0.6f,
                      std::nullopt, 0.1f, 0.2f, services);
    const auto lines = log.matching("[micSplitDiag][judge]");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "DEBUG|audio|[micSplitDiag][judge] s1↔s2 src=microphone cos=0.71 (gate≥0.62) tight=3/4 "
                        "bridged=1 tightFrac=0.75 adjBypass=false ADMITTED=true | s1[sysOv=60% →rem=0.10] "
                        "s2[sysOv=55% →rem=0.20] contamBypassWouldAdmit=true");
    EXPECT_EQ(lines[1].find(" | "), std::string::npos);
    EXPECT_NE(lines[1].find("src=system"), std::string::npos);
    EXPECT_EQ(lines[2].find(" | "), std::string::npos);
    EXPECT_NE(lines[2].find("adjBypass=true ADMITTED=false"), std::string::npos);
}

TEST(MicSplitDiagnostics, TheSpeakerServicesAreNotBuiltYet) {
    testing::CapturedLog log;
    auto services = Services::standIns();
    services.isEnabled = [] { return true; };
    EXPECT_THROW(logJoin({}, {{"A", {1}}}, {}, {}, "t", services), NotBuiltYetError);
    EXPECT_THROW(logMergeJudgePair("a", "b", MeetingAudioSource::both, 0, 0, 0, 0, 0, false, false, std::nullopt,
                                   std::nullopt, std::nullopt, std::nullopt, services),
                 NotBuiltYetError);
}

}  // namespace
}  // namespace quillmere
