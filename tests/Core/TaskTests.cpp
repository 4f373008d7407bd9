#include "Core/Task.hpp"

#include "Core/Clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quillmere {
namespace {

TEST(TaskTest, GetReturnsTheValueOrRethrows) {
    auto value = Task<std::string>::run([] { return std::string("done"); });
    EXPECT_EQ(value.get(), "done");
    EXPECT_EQ(value.get(), "done");  // every holder may read it
    EXPECT_TRUE(value.isReady());

    std::atomic<bool> ran{false};
    auto nothing = Task<void>::run([&](std::stop_token) { ran = true; });
    nothing.get();
    EXPECT_TRUE(ran.load());

    auto failing = Task<int>::run([]() -> int { throw std::out_of_range("nope"); });
    EXPECT_THROW(failing.get(), std::out_of_range);
    auto failingVoid = Task<void>::run([] { throw std::logic_error("nope"); });
    EXPECT_THROW(failingVoid.get(), std::logic_error);
}

TEST(TaskTest, CopiesShareOneTaskAndMoveOnlyValuesCanBeTaken) {
    auto original =
        Task<std::unique_ptr<int>>::run([ptr = std::make_unique<int>(9)]() mutable { return std::move(ptr); });
    auto copy = original;
    EXPECT_TRUE(copy == original);
    original.wait();
    // Cancelling after the body finished does not undo its result.
    copy.cancel();
    EXPECT_TRUE(original.isCancelled());
    auto value = copy.take();
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, 9);
}

TEST(TaskTest, EmptyHandleIsInvalid) {
    Task<int> empty;
    EXPECT_FALSE(empty.valid());
    EXPECT_THROW(empty.get(), std::logic_error);
}

TEST(TaskTest, TaskCancelledBeforeItStartsNeverRunsItsBody) {
    std::stop_source parent;
    parent.request_stop();
    std::atomic<bool> ran{false};
    auto task = Task<int>::runChild(parent.get_token(), [&] {
        ran = true;
        return 1;
    });
    EXPECT_TRUE(task.isCancelled());
    EXPECT_THROW(task.get(), CancellationError);
    EXPECT_FALSE(ran.load());
}

TEST(TaskTest, CancelWakesATaskSleepingInSleepFor) {
    std::latch started(1);
    auto task = Task<void>::run([&](std::stop_token stop) {
        started.count_down();
        sleepFor(3600.0, stop);
    });
    started.wait();
    EXPECT_FALSE(task.waitFor(0.01));
    task.cancel();
    EXPECT_TRUE(task.waitFor(60.0));
    EXPECT_THROW(task.get(), CancellationError);
    try {
        task.get();
    } catch (const CancellationError& error) {
        EXPECT_STREQ(error.what(), "The operation was cancelled.");
    }
}

TEST(TaskTest, CancellingAParentCancelsItsChildren) {
    std::latch childStarted(1);
    Task<int> child;
    auto parent = Task<int>::run([&](std::stop_token stop) {
        child = Task<int>::runChild(stop, [&](std::stop_token childStop) {
            childStarted.count_down();
            sleepFor(3600.0, childStop);
            return 1;
        });
        return child.get() + 1;
    });
    childStarted.wait();
    parent.cancel();
    EXPECT_THROW(parent.get(), CancellationError);
    EXPECT_TRUE(child.isCancelled());
    EXPECT_THROW(child.get(), CancellationError);
}

TEST(TaskTest, TasksWaitingOnTasksNeverStarveThePool) {
    // Each level blocks a thread until the next level finishes: more levels than cores.
    std::function<int(int)> level = [&](int depth) -> int {
        if (depth == 0) return 0;
        return Task<int>::run([&, depth] { return level(depth - 1); }).get() + 1;
    };
    EXPECT_EQ(Task<int>::run([&] { return level(64); }).get(), 64);
}

TEST(TaskTest, SleepForOnAManualClockEndsWhenTheClockGetsThere) {
    ManualClock clock;
    auto task = Task<double>::run([&](std::stop_token stop) {
        const auto start = clock.now();
        sleepFor(10.0, stop, clock);
        return std::chrono::duration<double>(clock.now() - start).count();
    });
    // Move the clock in steps until the sleeper wakes: it must not wake before ten seconds.
    while (!task.waitFor(0.001)) clock.advance(0.5);
    EXPECT_GE(task.get(), 10.0);

    // And a cancelled one still wakes without the clock moving.
    auto cancelled = Task<void>::run([&](std::stop_token stop) { sleepFor(10.0, stop, clock); });
    cancelled.cancel();
    EXPECT_THROW(cancelled.get(), CancellationError);
}

TEST(TaskTest, CheckCancellationAndZeroSleeps) {
    std::stop_source source;
    EXPECT_NO_THROW(checkCancellation(source.get_token()));
    EXPECT_NO_THROW(sleepFor(0.0, source.get_token()));
    EXPECT_NO_THROW(sleepFor(-1.0, source.get_token()));
    source.request_stop();
    EXPECT_THROW(checkCancellation(source.get_token()), CancellationError);
    EXPECT_THROW(sleepFor(0.0, source.get_token()), CancellationError);
}

TEST(TaskPoolTest, ReusesIdleThreadsAndLetsThemGoWhenIdle) {
    {
        TaskPool pool(30.0);
        std::latch first(1);
        pool.submit([&] { first.count_down(); });
        first.wait();
        while (pool.idleThreadCount() == 0) std::this_thread::yield();
        std::latch second(1);
        pool.submit([&] { second.count_down(); });
        second.wait();
        EXPECT_EQ(pool.threadCount(), 1u);
    }
    TaskPool shortLived(0.005);
    std::latch ran(1);
    shortLived.submit([&] { ran.count_down(); });
    ran.wait();
    while (shortLived.threadCount() != 0) std::this_thread::yield();
}

TEST(TaskPoolTest, DestructorRunsSubmittedWorkFirst) {
    std::atomic<int> ran{0};
    {
        TaskPool pool(30.0);
        for (int i = 0; i < 32; ++i) pool.submit([&] { ++ran; });
    }
    EXPECT_EQ(ran.load(), 32);
}

}  // namespace
}  // namespace quillmere
