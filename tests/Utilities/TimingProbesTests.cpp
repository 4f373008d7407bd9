#include "Utilities/CapturedLog.hpp"
#include "Utilities/MeetingOpenTiming.hpp"
#include "Utilities/RateProbe.hpp"
#include "Utilities/Signposts.hpp"
#include "Utilities/TimingLogger.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

using namespace quillmere;
using quillmere::testing::CapturedLog;

namespace {

TEST(TimingLogger, WritesBeginStepAndDoneLines) {
    CapturedLog log;
    TimingLogger t("StreamingMeetingWorker", "start", Log::audio(), true);
    t.log("engine ready");
    const double ms = t.done();
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "DEBUG|audio|⏱️  [StreamingMeetingWorker] start() BEGIN");
    EXPECT_TRUE(std::regex_match(
        lines[1],
        std::regex(R"(DEBUG\|audio\|⏱️  \[StreamingMeetingWorker\] start\(\) engine ready: \d+\.\d{3}ms)")))
        << lines[1];
    EXPECT_TRUE(std::regex_match(
        lines[2], std::regex(R"(DEBUG\|audio\|⏱️  \[StreamingMeetingWorker\] start\(\) DONE: \d+\.\d{3}ms)")));
    EXPECT_GE(ms, 0.0);
    TimingLogger quiet("C", "op", Log::audio());
    EXPECT_EQ(log.lines().size(), 3u);  // no BEGIN line, and dropping it writes nothing
}

TEST(RateProbe, SummaryLineRules) {
    EXPECT_FALSE(RateProbe::summaryLine("x", 0, 0, 5));
    EXPECT_FALSE(RateProbe::summaryLine("x", 3, 0, 0));
    EXPECT_FALSE(RateProbe::summaryLine("x", 3, 0, -1));
    EXPECT_EQ(RateProbe::summaryLine("updateAudioLevel", 100, 25, 5.0),
              "⏱️  [rate:updateAudioLevel] n=100 rate=20.0/s changed=25 (25.0%)");
}

TEST(RateProbe, WindowClosesOnTheFirstTickAtFiveSeconds) {
    CapturedLog log;
    double now = 100;
    RateProbe probe("p", [&] { return now; });
    probe.tick(true);
    probe.tick(std::nullopt);
    now = 104.9;
    probe.tick(false);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(probe.count(), 3);
    EXPECT_EQ(probe.changed(), 1);
    now = 106;
    probe.tick(true);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"DEBUG|ui|⏱️  [rate:p] n=4 rate=0.7/s changed=2 (50.0%)"});
    EXPECT_EQ(probe.count(), 0);
}

TEST(RateProbe, SwitchRule) {
    EXPECT_FALSE(RateProbe::isActiveFor("0", true, false, true));
    EXPECT_TRUE(RateProbe::isActiveFor(nullptr, true, false, false));
    EXPECT_FALSE(RateProbe::isActiveFor("1", true, true, false));
    EXPECT_TRUE(RateProbe::isActiveFor(nullptr, false, false, true));
}

struct MeetingOpenTimingTest : ::testing::Test {
    CapturedLog log;
    double now = 1000;
    std::vector<std::function<void()>> pendingPaints;
    void SetUp() override {
        MeetingOpenTiming::setActiveForTesting(true);
        MeetingOpenTiming::setClock([this] { return now; });
        MeetingOpenTiming::setPaintCompletion(
            [this](std::function<void()> f) { pendingPaints.push_back(std::move(f)); });
    }
    void TearDown() override {
        MeetingOpenTiming::setActiveForTesting(std::nullopt);
        MeetingOpenTiming::setClock({});
        MeetingOpenTiming::setPaintCompletion({});
    }
    void paint() {
        for (auto& f : pendingPaints) f();
        pendingPaints.clear();
    }
};

TEST_F(MeetingOpenTimingTest, ReportsEachStageOnceAfterPaintWithinFiveSeconds) {
    MeetingOpenTiming::logWhenPainted("transcript", "before any selection");
    EXPECT_TRUE(pendingPaints.empty());

    MeetingOpenTiming::markSelection();
    now += 0.25;
    MeetingOpenTiming::logWhenPainted("transcript", "build 3.0ms · 12 turns");
    MeetingOpenTiming::logWhenPainted("transcript", "again");
    EXPECT_TRUE(log.lines().empty());  // written only once painted
    now += 0.05;
    paint();
    EXPECT_EQ(
        log.lines(),
        std::vector<std::string>{
            "DEBUG|ui|⏱️  [meetingOpen] transcript painted 300.0ms after selection (build 3.0ms · 12 turns)"});
    EXPECT_NEAR(*MeetingOpenTiming::millisecondsSinceSelection(now), 300.0, 1e-6);

    now += 5;
    MeetingOpenTiming::logWhenPainted("summary", "4 segments");
    EXPECT_TRUE(pendingPaints.empty());
    EXPECT_FALSE(MeetingOpenTiming::millisecondsSinceSelection(now));

    MeetingOpenTiming::markSelection();  // a new selection allows both again
    MeetingOpenTiming::logWhenPainted("transcript", "t");
    MeetingOpenTiming::logWhenPainted("summary", "s");
    EXPECT_EQ(pendingPaints.size(), 2u);
}

TEST_F(MeetingOpenTimingTest, InactiveSelectionIsIgnored) {
    MeetingOpenTiming::setActiveForTesting(false);
    MeetingOpenTiming::markSelection();
    MeetingOpenTiming::setActiveForTesting(true);
    MeetingOpenTiming::logWhenPainted("summary", "s");
    EXPECT_TRUE(pendingPaints.empty());
}

TEST(Signposts, IntervalsReachTheSinkOnEveryWayOut) {
    struct Recorder : Signposts::Sink {
        std::vector<std::string> events;
        void intervalBegan(const std::string& n) override { events.push_back("begin " + n); }
        void intervalEnded(const std::string& n, double s) override {
            EXPECT_GE(s, 0.0);
            events.push_back("end " + n);
        }
    };
    { Signposts::Interval ignored("modelLoad"); }  // no sink: nothing happens
    auto recorder = std::make_shared<Recorder>();
    Signposts::setSink(recorder);
    try {
        Signposts::Interval interval("meetingSave");
        throw std::runtime_error("fails");
    } catch (const std::runtime_error&) {}
    Signposts::Interval explicitEnd("diarization");
    explicitEnd.end();
    explicitEnd.end();
    Signposts::setSink(nullptr);
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"begin meetingSave", "end meetingSave", "begin diarization",
                                                          "end diarization"}));
}

}  // namespace
