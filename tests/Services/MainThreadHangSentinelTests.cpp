#include "Services/MainThreadHangSentinel.hpp"

#include "Core/MainQueue.hpp"
#include "Utilities/CapturedLog.hpp"
#include "Utilities/HangContext.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <latch>
#include <mutex>
#include <regex>
#include <thread>

using namespace quillmere;
using quillmere::testing::CapturedLog;

namespace {

using Kind = TickAction::Kind;

TEST(HangSentinelCoreTest, PendingBeatIsReportedOnceAtTheThreshold) {
    HangSentinelCore core;
    EXPECT_EQ(core.tick(10.0, 2000), (TickAction{Kind::sendBeat, 0}));
    EXPECT_EQ(core.tick(11.999, 2000), (TickAction{Kind::wait, 0}));
    EXPECT_EQ(core.tick(12.0, 2000), (TickAction{Kind::reportHang, 2000}));
    EXPECT_EQ(core.tick(30.0, 2000), (TickAction{Kind::wait, 0}));
    EXPECT_DOUBLE_EQ(core.beatSentAt, 10.0);
}

TEST(HangSentinelThresholdTest, EnvironmentRule) {
    struct Case {
        std::optional<std::string> text;
        std::int64_t expected;
    } cases[] = {
        {"750", 750},  {"+750", 750}, {"-5", -5},  {std::nullopt, 2000}, {"", 2000},     {"abc", 2000},
        {"12x", 2000}, {"1.5", 2000}, {"+", 2000}, {"+-5", 2000},        {" 750", 2000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MainThreadHangSentinel::parseThreshold(c.text), c.expected) << c.text.value_or("<unset>");
    }
}

class HangSentinelTest : public ::testing::Test {
protected:
    std::unique_ptr<MainThreadHangSentinel> make(std::optional<std::string> enabled = "1", bool timer = false) {
        MainThreadHangSentinel::Options options;
        options.watchdogSwitch = std::move(enabled);
        options.thresholdText = "";
        options.mainQueue = &main;
        options.now = [this] { return clock.load(); };
        options.hangContext = [this](double) { return context; };
        options.signal = [this](const std::string& event, const std::map<std::string, std::string>& props) {
            std::lock_guard lock(mutex);
            events.emplace_back(event, props);
        };
        options.runsTimer = timer;
        return std::make_unique<MainThreadHangSentinel>(options);
    }

    // Lets the pending heartbeat run on the main thread at `at`, then waits for the watchdog.
    void land(MainThreadHangSentinel& sentinel, double at) {
        clock = at;
        main.drain();
        sentinel.waitUntilIdle();
    }

    std::size_t eventCount() {
        std::lock_guard lock(mutex);
        return events.size();
    }

    MainQueue main;
    std::atomic<double> clock{0};
    std::optional<std::string> context;
    std::mutex mutex;
    std::vector<std::pair<std::string, std::map<std::string, std::string>>> events;
};

TEST_F(HangSentinelTest, DisabledByTheSwitchStartsNoTimer) {
    CapturedLog log;
    auto sentinel = make("0", true);
    sentinel->start();
    EXPECT_FALSE(sentinel->isRunning());
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "DEBUG|system|⛔️ MainThreadHangSentinel disabled via QUILLMERE_MAIN_WATCHDOG=0"});
}

TEST_F(HangSentinelTest, StartingTwiceStartsOnce) {
    CapturedLog log;
    auto sentinel = make("yes", true);
    sentinel->start();
    sentinel->start();
    EXPECT_TRUE(sentinel->isRunning());
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "DEBUG|system|⛔️ MainThreadHangSentinel started (threshold 2000ms, beat 500ms)"});
}

TEST_F(HangSentinelTest, StallsAreReportedWithStackAndTelemetryIsRateLimited) {
    auto sentinel = make();
    sentinel->start();
    CapturedLog log;
    context = "recording=on";

    sentinel->checkAt(0.0);  // heartbeat posted, and the main thread does not run it
    sentinel->checkAt(1.0);
    sentinel->checkAt(5.0);
    sentinel->checkAt(5.5);
    land(*sentinel, 6.25);

    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "WARNING|system|⛔️ Hang context: recording=on");
    EXPECT_TRUE(log.isPublic(0));
    const std::string head =
        "WARNING|system|⛔️ Main thread UNRESPONSIVE for 5000ms (threshold 2000ms) — backtrace:\\n  0: ";
    // The frames stay one log line: its line feeds are written as escapes.
    ASSERT_EQ(lines[1].rfind(head, 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find("\\n  1: "), std::string::npos);
    EXPECT_EQ(lines[2], "WARNING|system|⛔️ Main thread recovered after 6250ms stall");

    ASSERT_EQ(eventCount(), 1u);
    EXPECT_EQ(events[0].first, "system.mainthread.hang");
    EXPECT_EQ(events[0].second.at("stalled_ms"), "5000");
    const std::string firstFrame = lines[1].substr(head.size(), lines[1].find("\\n", head.size()) - head.size());
    EXPECT_EQ(events[0].second.at("top_frame"), firstFrame);

    // A second stall a minute later is logged but not sent; one past five minutes is sent again.
    sentinel->checkAt(66.0);
    sentinel->checkAt(70.0);
    land(*sentinel, 71.0);
    EXPECT_EQ(log.matching("UNRESPONSIVE").size(), 2u);
    EXPECT_EQ(eventCount(), 1u);
    sentinel->checkAt(400.0);
    sentinel->checkAt(403.0);
    land(*sentinel, 403.5);
    EXPECT_EQ(log.matching("UNRESPONSIVE").size(), 3u);
    EXPECT_EQ(eventCount(), 2u);
}

TEST_F(HangSentinelTest, HeartbeatInTimeLogsNothing) {
    auto sentinel = make();
    CapturedLog log;
    sentinel->checkAt(0.0);
    land(*sentinel, 1.0);
    sentinel->checkAt(1.5);
    sentinel->checkAt(3.0);
    land(*sentinel, 3.2);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(eventCount(), 0u);
}

TEST_F(HangSentinelTest, FailedCaptureAndMissingContextStillReport) {
    auto sentinel = make();  // never started: no thread to capture
    CapturedLog log;
    sentinel->checkAt(0.0);
    sentinel->checkAt(2.5);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "WARNING|system|⛔️ Hang context: <unavailable: lock held>");
    EXPECT_EQ(lines[1], "WARNING|system|⛔️ Main thread UNRESPONSIVE for 2500ms (threshold 2000ms) — backtrace:\\n"
                        "  <backtrace capture failed>");
    ASSERT_EQ(eventCount(), 1u);
    EXPECT_EQ(events[0].second.at("top_frame"), "unknown");
}

TEST_F(HangSentinelTest, ReportsTheSharedHangContextUnlessItsLockIsHeld) {
    MainThreadHangSentinel::Options options;
    options.watchdogSwitch = "1";
    options.thresholdText = "750";
    options.mainQueue = &main;
    options.now = [this] { return clock.load(); };
    options.signal = [](const std::string&, const std::map<std::string, std::string>&) {};
    options.runsTimer = false;
    MainThreadHangSentinel sentinel(options);
    EXPECT_EQ(sentinel.thresholdMs(), 750);
    HangContext::shared().set("overlay", "summary");
    CapturedLog log;
    sentinel.checkAt(0.0);
    sentinel.checkAt(1.0);
    land(sentinel, 1.2);
    {
        auto held = HangContext::shared().holdLockForTesting();
        sentinel.checkAt(2.0);
        sentinel.checkAt(3.0);
    }
    EXPECT_EQ(log.matching("Hang context"),
              (std::vector<std::string>{"WARNING|system|⛔️ Hang context: overlay=summary",
                                        "WARNING|system|⛔️ Hang context: <unavailable: lock held>"}));
}

TEST(HangSentinelCaptureTest, CapturesABlockedThreadsStack) {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<pid_t> tid{0};
    std::thread blocked([&] {
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return release; });
    });
    while (tid.load() == 0) std::this_thread::yield();
    std::uint64_t buffer[MainThreadHangSentinel::captureCapacity];
    std::vector<std::string> frames;
    // The thread may not have reached its wait yet; either way its stack can be read.
    frames = MainThreadHangSentinel::captureBacktrace(tid, buffer, MainThreadHangSentinel::captureCapacity);
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    blocked.join();
    ASSERT_FALSE(frames.empty());
    EXPECT_LE(frames.size(), 64u);
    for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_NE(frames[i], frames[i - 1]);
    EXPECT_TRUE(MainThreadHangSentinel::captureBacktrace(0, buffer, 64).empty());

    std::uint64_t small[3];
    EXPECT_LE(MainThreadHangSentinel::captureBacktrace(static_cast<pid_t>(::syscall(SYS_gettid)), small, 3).size(), 3u);
}

// A thread that never takes the capture signal costs the watchdog a bounded wait, not its
// life, and leaves later captures working.
TEST(HangSentinelCaptureTest, ThreadThatNeverTakesTheSignalGivesAnEmptyStack) {
    std::latch masked(1);
    std::latch release(1);
    std::atomic<pid_t> tid{0};
    std::thread deaf([&] {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        masked.count_down();
        release.wait();
    });
    masked.wait();
    std::uint64_t buffer[MainThreadHangSentinel::captureCapacity];
    EXPECT_TRUE(MainThreadHangSentinel::captureBacktrace(tid, buffer, MainThreadHangSentinel::captureCapacity).empty());
    release.count_down();
    deaf.join();  // the pending signal is dropped with the thread

    EXPECT_FALSE(MainThreadHangSentinel::captureBacktrace(static_cast<pid_t>(::syscall(SYS_gettid)), buffer,
                                                          MainThreadHangSentinel::captureCapacity)
                     .empty());
}

TEST(HangSentinelCaptureTest, Symbolication) {
    EXPECT_EQ(MainThreadHangSentinel::symbolicate(0), "0x0");
    EXPECT_EQ(MainThreadHangSentinel::symbolicate(0x10), "0x10");
    const auto getpidAddress = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&::getpid));
    const std::string text = MainThreadHangSentinel::symbolicate(getpidAddress + 1);
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\w*getpid \+ 1 \(libc\.so\.6\))"))) << text;
}

}  // namespace
