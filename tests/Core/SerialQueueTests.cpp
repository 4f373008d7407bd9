#include "Core/SerialQueue.hpp"

#include "Core/Clock.hpp"
#include "Core/WorkErrors.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quillmere {
namespace {

// Collects what ran, from whichever thread ran it.
struct Trace {
    std::mutex mutex;
    std::vector<std::string> items;
    void add(std::string item) {
        std::lock_guard lock(mutex);
        items.push_back(std::move(item));
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return items;
    }
};

TEST(SerialQueueTest, RunsWorkInPostOrderOnOneThreadAndReportsCurrent) {
    SerialQueue queue("app.quillmere.test.order");
    std::vector<int> seen;
    std::vector<std::thread::id> threads;
    for (int i = 0; i < 200; ++i) {
        queue.post([&, i] {
            seen.push_back(i);
            threads.push_back(std::this_thread::get_id());
        });
    }
    EXPECT_FALSE(queue.isCurrent());
    EXPECT_TRUE(queue.sync([&] { return queue.isCurrent(); }));
    ASSERT_EQ(seen.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);
    for (auto id : threads) EXPECT_EQ(id, threads.front());
    EXPECT_NE(threads.front(), std::this_thread::get_id());
}

TEST(SerialQueueTest, SyncReturnsValuesRethrowsAndRunsInlineWhenNested) {
    SerialQueue queue("app.quillmere.test.sync");
    EXPECT_EQ(queue.sync([] { return std::string("value"); }), "value");
    EXPECT_THROW(queue.sync([]() -> int { throw std::invalid_argument("bad"); }), std::invalid_argument);
    // A sync from the queue itself would wait on itself forever if it were posted.
    const int nested = queue.sync([&] { return queue.sync([] { return 41; }) + 1; });
    EXPECT_EQ(nested, 42);
    // Move-only results come back too.
    auto owned = queue.sync([] { return std::make_unique<int>(7); });
    EXPECT_EQ(*owned, 7);
}

TEST(SerialQueueTest, DelayedWorkRunsByDueTimeThenPostOrder) {
    auto clock = std::make_shared<ManualClock>();
    SerialQueue queue("app.quillmere.test.delayed", clock);
    Trace trace;
    queue.postAfter(2.0, [&] { trace.add("a@2"); });
    queue.postAfter(1.0, [&] { trace.add("b@1"); });
    queue.postAfter(1.0, [&] { trace.add("c@1"); });
    queue.postAfter(0.0, [&] { trace.add("d@0"); });
    queue.post([&] { trace.add("e"); });
    queue.sync([] {});
    EXPECT_EQ(trace.snapshot(), (std::vector<std::string>{"d@0", "e"}));

    clock->advance(0.999);
    queue.sync([] {});
    EXPECT_EQ(trace.snapshot().size(), 2u);

    clock->advance(0.001);
    queue.post([&] { trace.add("f"); });  // posted after b and c fell due: runs after them
    queue.sync([] {});
    EXPECT_EQ(trace.snapshot(), (std::vector<std::string>{"d@0", "e", "b@1", "c@1", "f"}));

    clock->advance(5.0);
    queue.sync([] {});
    EXPECT_EQ(trace.snapshot().back(), "a@2");
}

TEST(SerialQueueTest, ManualClockAdvanceWakesAnIdleQueue) {
    auto clock = std::make_shared<ManualClock>();
    SerialQueue queue("app.quillmere.test.wake", clock);
    std::latch ran(1);
    queue.postAfter(3.0, [&] { ran.count_down(); });
    queue.sync([] {});  // the worker is now idle, waiting on the clock
    clock->advance(3.0);
    ran.wait();  // returns only if the advance woke the worker
}

// An error escaping queued work names the queue and the line that posted the work, for plain,
// delayed and repeating work alike.
TEST(SerialQueueTest, ExceptionsFromWorkGoToTheHandlerWithWhereTheyWerePostedAndTheQueueKeepsRunning) {
    std::mutex mutex;
    std::vector<std::string> reports;
    setUncaughtWorkHandler([&](std::string_view label, std::exception_ptr error, const std::source_location& postedAt) {
        std::string what;
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            what = e.what();
        }
        std::lock_guard lock(mutex);
        reports.push_back(std::string(label) + " " + describeLocation(postedAt) + ": " + what);
    });
    auto clock = std::make_shared<ManualClock>();
    int postLine = 0, laterLine = 0, timerLine = 0;
    {
        SerialQueue queue("app.quillmere.test.errors", clock);
        // clang-format off
        postLine = __LINE__; queue.post([] { throw std::runtime_error("now"); });
        laterLine = __LINE__; queue.postAfter(1, [] { throw std::runtime_error("later"); });
        timerLine = __LINE__; auto timer = queue.scheduleRepeating(1, [] { throw std::runtime_error("timer"); });
        // clang-format on
        EXPECT_EQ(queue.sync([] { return 5; }), 5);
        clock->advance(1.0);
        EXPECT_EQ(queue.sync([] { return 6; }), 6);
    }
    setUncaughtWorkHandler(nullptr);
    const std::string at = "app.quillmere.test.errors tests/Core/SerialQueueTests.cpp:";
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0], at + std::to_string(postLine) + ": now");
    // The delayed work and the timer fall due together, in the order they were posted.
    EXPECT_EQ(reports[1], at + std::to_string(laterLine) + ": later");
    EXPECT_EQ(reports[2], at + std::to_string(timerLine) + ": timer");
}

TEST(SerialQueueTest, RepeatingTimerFiresPerPeriodAndCollapsesMissedFirings) {
    auto clock = std::make_shared<ManualClock>();
    SerialQueue queue("app.quillmere.test.timer", clock);
    std::atomic<int> fired{0};
    auto timer = queue.scheduleRepeating(0.25, [&] { ++fired; });
    EXPECT_TRUE(timer.isActive());
    for (int i = 0; i < 4; ++i) {
        clock->advance(0.25);
        queue.sync([] {});
    }
    EXPECT_EQ(fired.load(), 4);

    // Late by several periods: one firing, and the next stays on the original phase.
    clock->advance(1.1);
    queue.sync([] {});
    EXPECT_EQ(fired.load(), 5);
    clock->advance(0.15);  // reaches 2.25 s
    queue.sync([] {});
    EXPECT_EQ(fired.load(), 6);

    timer.cancel();
    EXPECT_FALSE(timer.isActive());
    clock->advance(10.0);
    queue.sync([] {});
    EXPECT_EQ(fired.load(), 6);
}

TEST(SerialQueueTest, CancelledTimerNeverFiresEvenWhenAlreadyDue) {
    auto clock = std::make_shared<ManualClock>();
    SerialQueue queue("app.quillmere.test.timer-due", clock);
    std::atomic<int> fired{0};
    std::latch blocked(1);
    std::latch release(1);
    queue.post([&] {
        blocked.count_down();
        release.wait();
    });
    blocked.wait();
    auto timer = queue.scheduleRepeating(1.0, [&] { ++fired; });
    clock->advance(1.0);
    queue.post([] {});  // the due firing is now queued behind the blocker
    timer.cancel();
    release.count_down();
    queue.sync([] {});
    EXPECT_EQ(fired.load(), 0);
}

TEST(SerialQueueTest, TimerCancelledFromItsOwnWorkStopsAtOnce) {
    auto clock = std::make_shared<ManualClock>();
    SerialQueue queue("app.quillmere.test.timer-self", clock);
    int fired = 0;
    TimerHandle timer;
    queue.sync([&] {
        timer = queue.scheduleRepeating(1.0, [&] {
            if (++fired == 3) timer.cancel();
        });
    });
    for (int i = 0; i < 6; ++i) {
        clock->advance(1.0);
        queue.sync([] {});
    }
    EXPECT_EQ(queue.sync([&] { return fired; }), 3);
}

TEST(SerialQueueTest, DestroyingTheHandleStopsTheTimerAndReleasesItsWork) {
    auto clock = std::make_shared<ManualClock>();
    SerialQueue queue("app.quillmere.test.timer-drop", clock);
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    {
        auto timer = queue.scheduleRepeating(1.0, [token] { ++*token; });
        token.reset();
        clock->advance(1.0);
        queue.sync([] {});
        EXPECT_EQ(*watch.lock(), 1);
    }
    EXPECT_TRUE(watch.expired());
}

TEST(SerialQueueTest, TimerHandleMayOutliveItsQueue) {
    TimerHandle timer;
    {
        SerialQueue queue("app.quillmere.test.timer-outlives");
        timer = queue.scheduleRepeating(3600.0, [] {});
        EXPECT_TRUE(timer.isActive());
    }
    timer.cancel();
    EXPECT_FALSE(timer.isActive());
}

TEST(SerialQueueTest, ShutdownFinishesQueuedWorkAndDropsDelayedWorkAndTimers) {
    auto clock = std::make_shared<ManualClock>();
    SerialQueue queue("app.quillmere.test.shutdown", clock);
    std::atomic<int> immediate{0};
    std::atomic<int> late{0};
    std::latch blocked(1);
    std::latch release(1);
    queue.post([&] {
        blocked.count_down();
        release.wait();
    });
    blocked.wait();
    for (int i = 0; i < 50; ++i) queue.post([&] { ++immediate; });
    queue.postAfter(0.5, [&] { ++late; });
    auto timer = queue.scheduleRepeating(0.5, [&] { ++late; });

    std::thread stopper([&] { queue.shutdown(); });
    // Shutdown waits for the blocker; let it through once shutdown has closed the queue.
    while (queue.post([] {})) std::this_thread::yield();
    release.count_down();
    stopper.join();

    EXPECT_EQ(immediate.load(), 50);
    EXPECT_FALSE(queue.postAfter(0.0, [&] { ++late; }));
    EXPECT_FALSE(timer.isActive() && queue.post([] {}));
    EXPECT_THROW(queue.sync([] { return 0; }), QueueShutDownError);
    clock->advance(5.0);
    EXPECT_EQ(late.load(), 0);
}

TEST(SerialQueueTest, ShutdownFromOwnWorkReturnsAndQueuedWorkStillRuns) {
    std::atomic<int> after{0};
    std::atomic<bool> returned{false};
    {
        SerialQueue queue("app.quillmere.test.self-shutdown");
        std::latch gate(1);
        queue.post([&] { gate.wait(); });  // both items below are queued before either runs
        queue.post([&] {
            queue.shutdown();
            returned = true;
        });
        queue.post([&] { ++after; });
        gate.count_down();
        // The destructor waits until the queue's thread is done.
    }
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(after.load(), 1);
}

TEST(SerialQueueTest, ConcurrentPostersAreAllServed) {
    SerialQueue queue("app.quillmere.test.posters");
    int total = 0;  // touched only on the queue
    std::vector<std::thread> posters;
    for (int p = 0; p < 4; ++p) {
        posters.emplace_back([&] {
            for (int i = 0; i < 500; ++i) queue.post([&] { ++total; });
        });
    }
    for (auto& t : posters) t.join();
    EXPECT_EQ(queue.sync([&] { return total; }), 2000);
}

}  // namespace
}  // namespace quillmere
