#include "Audio/TokenFilters/MeetingIntervals.hpp"
#include "Audio/TokenFilters/TokenDiagnostics.hpp"
#include "Audio/TokenFilters/Tokens.hpp"
#include "Utilities/CapturedLog.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quillmere {
namespace {

using testing::tok;

using Intervals = std::vector<TimeInterval>;

TEST(MeetingIntervalsTest, CoalescingSortsAndJoinsWithinTheGap) {
    struct Case {
        Intervals input;
        double gap;
        Intervals expected;
    };
    const Case cases[] = {
        {{{3, 4}, {0, 1}, {1.4, 2}}, 0.5, {{0, 2}, {3, 4}}},
        {{{3, 4}, {0, 1}, {1.4, 2}}, 0.3, {{0, 1}, {1.4, 2}, {3, 4}}},
        {{{0, 5}, {1, 2}}, 0.5, {{0, 5}}},    // nested stays inside
        {{{0, 1}, {1.5, 2}}, 0.5, {{0, 2}}},  // exactly at the gap joins
        {{{2, 3}, {2, 2.5}}, 0.0, {{2, 3}}},  // equal starts keep their order
        {{}, 0.5, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(MeetingIntervals::coalesceIntervals(c.input, c.gap), c.expected);
}

TEST(MeetingIntervalsTest, DroppedTokensAreFoundByStartTime) {
    const std::vector<TokenTiming> before{tok("▁a", 0.0, 0.2), tok("▁b", 0.3, 0.5), tok("▁c", 2.0, 2.2),
                                          tok("▁d", 2.4, 2.6)};
    EXPECT_TRUE(MeetingIntervals::droppedTokenIntervals(before, before).empty());
    EXPECT_EQ(MeetingIntervals::droppedTokenIntervals(before, {before[0], before[3]}),
              (Intervals{{0.3, 0.5}, {2.0, 2.2}}));
    EXPECT_EQ(MeetingIntervals::droppedTokenIntervals(before, {before[0]}), (Intervals{{0.3, 0.5}, {2.0, 2.6}}));
    // A kept token with the same start as a dropped one hides it; the text is not compared.
    EXPECT_EQ(MeetingIntervals::droppedTokenIntervals(before, {tok("▁other", 0.3, 0.4)}),
              (Intervals{{0.0, 0.2}, {2.0, 2.6}}));
}

TEST(MeetingIntervalsTest, SettleWindowsStartAtZeroAndJoinWithoutAGap) {
    const auto at = [](double t) { return MicDeviceSwitchEvent{t, 0, {}, {}}; };
    EXPECT_TRUE(MeetingIntervals::deviceSwitchSettleIntervals({}, 1, 2).empty());
    EXPECT_EQ(MeetingIntervals::deviceSwitchSettleIntervals({at(2.0), at(0.5)}, 0.75, 2), (Intervals{{0, 4}}));
    EXPECT_EQ(MeetingIntervals::deviceSwitchSettleIntervals({at(10), at(5)}, 1, 2), (Intervals{{4, 7}, {9, 12}}));
    EXPECT_EQ(MeetingIntervals::deviceSwitchSettleIntervals({at(5), at(8)}, 1, 2), (Intervals{{4, 10}}));  // touching
}

TEST(TokenDiagnosticsTest, PercentilesAreNearestRanks) {
    using P = TokenDiagnostics::PercentileSummary;
    EXPECT_EQ(TokenDiagnostics::percentileSummary({}), (P{0, 0, 0, 0}));
    EXPECT_EQ(TokenDiagnostics::percentileSummary({0.4f}), (P{0.4f, 0.4f, 0.4f, 0.4f}));
    EXPECT_EQ(TokenDiagnostics::percentileSummary({10, 9, 8, 7, 6, 5, 4, 3, 2, 1}), (P{2, 6, 10, 10}));
}

TEST(TokenDiagnosticsTest, HistogramLabelsBinsOfATenth) {
    EXPECT_EQ(TokenDiagnostics::formatUnitHistogram({}), "");
    EXPECT_EQ(TokenDiagnostics::formatUnitHistogram({3, 0, 12}), "[0.0–0.1]=3 [0.1–0.2]=0 [0.2–0.3]=12");
    const auto eleven = TokenDiagnostics::formatUnitHistogram(std::vector<std::int64_t>(11, 1));
    EXPECT_TRUE(eleven.ends_with("[1.0–1.1]=1")) << eleven;
}

TEST(TokenDiagnosticsTest, FingerprintFoldsCaseAndRoundsStartsToHundredths) {
    const auto fp = [](std::string text, double start) {
        return TokenDiagnostics::tokenStreamFingerprint({tok(std::move(text), start, start + 0.1)});
    };
    EXPECT_EQ(TokenDiagnostics::tokenStreamFingerprint({}), "cbf29ce484222325");
    EXPECT_EQ(fp("▁hi", 1.234), "511f21e7058964c0");
    EXPECT_EQ(fp("▁HI", 1.234), fp("▁hi", 1.234));
    EXPECT_EQ(fp("▁hi", 1.231), fp("▁hi", 1.234));
    EXPECT_NE(fp("▁hi", 1.234), fp("▁hi", 1.236));
    EXPECT_EQ(fp("▁hi", -3.0), fp("▁hi", 0.0));  // negative starts count as 0
}

TEST(TokenDiagnosticsTest, SnapshotLogsASummaryAndOnRequestEveryToken) {
    testing::CapturedLog log;
    const std::vector<TokenTiming> tokens{tok("▁one", 0.5, 0.9), tok("▁two", 1.0, 1.26)};
    TokenDiagnostics::logTokenSnapshot("filtered", "mic", tokens, false);
    EXPECT_TRUE(log.anyContains("📋 [mic] tokens filtered: 2 tokens, span [0.5–1.3s], fp=" +
                                TokenDiagnostics::tokenStreamFingerprint(tokens)));
    EXPECT_FALSE(log.anyContains("🧾"));
    TokenDiagnostics::logTokenSnapshot("filtered", "mic", tokens, true);
    EXPECT_TRUE(log.anyContains("🧾 [tokenDump:mic:filtered]\t1\t1.000\t1.260\t▁two"));
    TokenDiagnostics::logTokenSnapshot("raw", "sys", {}, true);
    EXPECT_TRUE(log.anyContains("📋 [sys] tokens raw: 0 tokens, span [0.0–0.0s], fp=cbf29ce484222325"));
}

}  // namespace
}  // namespace quillmere
