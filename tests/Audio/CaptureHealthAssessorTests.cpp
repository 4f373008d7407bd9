#include "Audio/CaptureHealthAssessor.hpp"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

const Instant t0{800'000'000.0};

CaptureFlowTotals backlog(double mic, double system = 0) {
    CaptureFlowTotals totals;
    totals.micYieldedSeconds = 100 + mic;
    totals.micConsumedSeconds = 100;
    totals.systemYieldedSeconds = 50 + system;
    totals.systemConsumedSeconds = 50;
    return totals;
}

// Assesses (seconds after t0, mic backlog) in order and returns whether each reading is behind.
std::vector<bool> run(CaptureHealthAssessor& assessor, const std::vector<std::pair<double, double>>& calls) {
    std::vector<bool> verdicts;
    for (const auto& [at, mic] : calls) verdicts.push_back(assessor.assess(backlog(mic), t0 + at).behind);
    return verdicts;
}

TEST(CaptureHealthAssessor, NothingWaitingIsHealthyAndStartsTheLowWindow) {
    CaptureHealthAssessor assessor;
    EXPECT_EQ(assessor.assess(CaptureFlowTotals{}, t0), (CaptureHealthReading{false, std::nullopt}));
    EXPECT_EQ(assessor.underSince, t0);
    EXPECT_FALSE(assessor.overSince);
}

TEST(CaptureHealthAssessor, FallsBehindOnlyAfterFiveSecondsAboveTheHighMark) {
    CaptureHealthAssessor a;
    EXPECT_EQ(run(a, {{0, 3}, {4, 3}, {5, 3}}), (std::vector<bool>{false, false, true}));

    // A reading in the middle band restarts the window.
    CaptureHealthAssessor b;
    EXPECT_EQ(run(b, {{0, 3}, {2, 1}, {3, 3}, {7.9, 3}, {8, 3}}),
              (std::vector<bool>{false, false, false, false, true}));
}

TEST(CaptureHealthAssessor, RecoversOnlyAfterTenSecondsBelowTheLowMark) {
    CaptureHealthAssessor a;
    run(a, {{0, 3}, {5, 3}});
    EXPECT_EQ(run(a, {{10, 0.2}, {19, 0.2}, {20, 0.2}}), (std::vector<bool>{true, true, false}));

    CaptureHealthAssessor b;
    run(b, {{0, 3}, {5, 3}});
    EXPECT_EQ(run(b, {{10, 1.0}, {100, 1.0}, {1000, 1.0}}), (std::vector<bool>{true, true, true}));
}

TEST(CaptureHealthAssessor, TheLargerChannelCountsAndNegativeBacklogIsZero) {
    CaptureHealthAssessor a;
    a.assess(backlog(0, 2.5), t0);
    EXPECT_TRUE(a.assess(backlog(-1, 2.5), t0 + 5).behind);

    CaptureHealthAssessor b;
    b.assess(backlog(-0.3, -0.1), t0);
    EXPECT_EQ(b.underSince, t0);
}

TEST(CaptureHealthAssessor, ReportsLossOnceItReachesHalfASecond) {
    CaptureHealthAssessor assessor;
    CaptureFlowTotals totals;
    totals.micYieldedSeconds = totals.micShedSeconds = 0.3;
    totals.systemYieldedSeconds = totals.systemShedSeconds = 0.3;
    const auto reading = assessor.assess(totals, t0);
    ASSERT_TRUE(reading.lostSeconds);
    EXPECT_NEAR(*reading.lostSeconds, 0.6, 1e-12);
    totals.systemShedSeconds = totals.systemYieldedSeconds = 0.1;
    EXPECT_FALSE(assessor.assess(totals, t0 + 1).lostSeconds);
}

}  // namespace
}  // namespace quillmere
