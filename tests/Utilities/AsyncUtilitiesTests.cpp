#include "Utilities/AsyncSerialGate.hpp"
#include "Utilities/TimeLimits.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

namespace quillmere {
namespace {

// Waits (briefly polling) until a condition holds; the suite never depends on how long it takes.
template <class Pred>
void eventually(Pred pred) {
    while (!pred()) std::this_thread::yield();
}

TEST(AsyncSerialGateTest, AdmitsWaitersInArrivalOrder) {
    AsyncSerialGate gate;
    gate.wait();
    std::mutex m;
    std::vector<char> order;
    std::vector<std::jthread> threads;
    for (char name : {'A', 'B', 'C'}) {
        const auto queued = gate.waitingCount();
        threads.emplace_back([&, name] {
            gate.wait();
            std::lock_guard lock(m);
            order.push_back(name);
        });
        eventually([&] { return gate.waitingCount() == queued + 1; });
    }
    for (int i = 0; i < 3; ++i) {
        gate.signal();
        eventually([&] {
            std::lock_guard lock(m);
            return order.size() == static_cast<size_t>(i + 1);
        });
    }
    EXPECT_EQ(order, (std::vector<char>{'A', 'B', 'C'}));
    gate.signal();
    EXPECT_FALSE(gate.isBusy());
}

TEST(AsyncSerialGateTest, TimedOutWaiterLeavesTheQueueWithoutDisturbingOthers) {
    auto clock = std::make_shared<ManualClock>();
    AsyncSerialGate gate(clock);
    gate.wait();
    std::atomic<int> admitted{0};
    std::promise<std::string> bResult;
    std::jthread a([&] {
        gate.wait();
        admitted = 'A';
    });
    eventually([&] { return gate.waitingCount() == 1; });
    std::jthread b([&] {
        try {
            gate.wait(5.0);
            bResult.set_value("admitted");
        } catch (const AsyncSerialGate::TimedOut&) {
            bResult.set_value("timed out");
        }
    });
    eventually([&] { return gate.waitingCount() == 2; });
    std::jthread c([&] {
        gate.wait();
        admitted = 'C';
    });
    eventually([&] { return gate.waitingCount() == 3; });

    clock->advance(4.9);
    clock->advance(0.2);
    EXPECT_EQ(bResult.get_future().get(), "timed out");
    EXPECT_EQ(gate.waitingCount(), 2u);
    gate.signal();
    eventually([&] { return admitted == 'A'; });
    gate.signal();
    eventually([&] { return admitted == 'C'; });
    EXPECT_TRUE(gate.isBusy());
}

TEST(AsyncSerialGateTest, CancellationRules) {
    AsyncSerialGate gate;
    {
        std::stop_source cancelled;
        cancelled.request_stop();
        EXPECT_THROW(gate.wait(cancelled.get_token()), CancellationError);  // even on a free gate
        EXPECT_FALSE(gate.isBusy());
    }
    gate.wait();
    {
        // Cancelled while queued: throws at once, without a signal.
        std::stop_source source;
        auto result = std::async(std::launch::async, [&] {
            try {
                gate.wait(source.get_token());
                return std::string("admitted");
            } catch (const CancellationError&) {
                return std::string("cancelled");
            }
        });
        eventually([&] { return gate.waitingCount() == 1; });
        source.request_stop();
        EXPECT_EQ(result.get(), "cancelled");
        EXPECT_EQ(gate.waitingCount(), 0u);
    }
    {
        // Handed the gate, then cancelled: it keeps the gate.
        std::stop_source source;
        auto result = std::async(std::launch::async, [&] {
            gate.wait(source.get_token());
            return true;
        });
        eventually([&] { return gate.waitingCount() == 1; });
        gate.signal();
        source.request_stop();
        EXPECT_TRUE(result.get());
        EXPECT_TRUE(gate.isBusy());
    }
}

TEST(AsyncSerialGateTest, ZeroTimeoutAndSignalOnAFreeGate) {
    AsyncSerialGate gate;
    gate.signal();  // free stays free
    EXPECT_FALSE(gate.isBusy());
    gate.wait(0.0);  // free: taken
    EXPECT_TRUE(gate.isBusy());
    EXPECT_THROW(gate.wait(0.0), AsyncSerialGate::TimedOut);
    EXPECT_TRUE(gate.isBusy());
    EXPECT_EQ(gate.waitingCount(), 0u);
}

TEST(FirstResultTest, FirstOutcomeWinsWhicheverSideComesFirst) {
    FirstResult<int> early;
    EXPECT_TRUE(early.resumeValue(7));
    EXPECT_FALSE(early.resumeError(std::make_exception_ptr(std::runtime_error("late"))));
    int got = 0;
    early.attach([&](FirstResult<int>::Outcome o) { got = *o.value; });
    EXPECT_EQ(got, 7);

    FirstResult<int> late;
    std::vector<std::string> seen;
    late.attach([&](FirstResult<int>::Outcome o) { seen.push_back(o.error ? "error" : std::to_string(*o.value)); });
    late.resumeError(std::make_exception_ptr(std::runtime_error("first")));
    late.resumeValue(1);
    EXPECT_EQ(seen, std::vector<std::string>{"error"});

    EXPECT_STREQ(AsyncTimeoutError().what(), "Operation timed out");
}

TEST(TimeLimitsTest, AwaitValueOutcomes) {
    auto quick = Task<int>::run([] { return 42; });
    EXPECT_EQ(awaitValue(quick, 60), 42);

    auto failing = Task<int>::run([]() -> int { throw std::logic_error("boom"); });
    EXPECT_THROW(awaitValue(failing, 60), std::logic_error);

    std::latch release(1);
    auto slow = Task<int>::run([&] {
        release.wait();
        return 1;
    });
    EXPECT_THROW(awaitValue(slow, 0), AsyncTimeoutError);
    std::stop_source caller;
    caller.request_stop();
    EXPECT_THROW(awaitValue(slow, 60, caller.get_token()), CancellationError);
    EXPECT_FALSE(slow.isCancelled());  // the awaited task is never cancelled
    // Cancelled while waiting: the wait ends at once, the awaited task runs on.
    std::stop_source later;
    auto cancelled = std::async(std::launch::async, [&] {
        try {
            awaitValue(slow, 600, later.get_token());
            return std::string("value");
        } catch (const CancellationError&) {
            return std::string("cancelled");
        }
    });
    later.request_stop();
    EXPECT_EQ(cancelled.get(), "cancelled");
    EXPECT_FALSE(slow.isCancelled());
    release.count_down();
    EXPECT_EQ(slow.get(), 1);

    auto nothing = Task<void>::run([] {});
    EXPECT_NO_THROW(awaitValue(nothing, 60));

    auto clock = std::make_shared<ManualClock>();
    std::latch hold(1);
    auto held = Task<void>::run([&] { hold.wait(); });
    auto waiting = std::async(std::launch::async, [&] {
        try {
            awaitValue(held, 10, {}, clock);
            return std::string("value");
        } catch (const AsyncTimeoutError&) {
            return std::string("timeout");
        }
    });
    // Advance in steps until the waiter (which may start late) has seen its deadline pass.
    while (waiting.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) clock->advance(1.0);
    EXPECT_EQ(waiting.get(), "timeout");
    hold.count_down();
    held.get();
}

TEST(TimeLimitsTest, WithTimeoutReturnsThrowsOrCancelsAndWaits) {
    EXPECT_EQ(withTimeout(60, [](std::stop_token) { return 5; }), 5);
    EXPECT_THROW(withTimeout(60, [](std::stop_token) -> int { throw std::out_of_range("op"); }), std::out_of_range);

    // The limit passes while the operation runs: it is cancelled and waited for.
    for (bool ignoresCancellation : {false, true}) {
        auto clock = std::make_shared<ManualClock>();
        std::latch started(1);
        std::latch release(1);
        std::atomic<bool> finished{false};
        std::jthread releaser;
        auto call = std::async(std::launch::async, [&] {
            try {
                withTimeout(
                    1,
                    [&](std::stop_token st) {
                        started.count_down();
                        if (ignoresCancellation) {
                            releaser = std::jthread([&, st] {
                                eventually([&] { return st.stop_requested(); });
                                release.count_down();
                            });
                            release.wait();
                        } else {
                            eventually([&] { return st.stop_requested(); });
                        }
                        finished = true;
                        return 0;
                    },
                    {}, clock);
                return std::string("value");
            } catch (const AsyncTimeoutError&) {
                return std::string(finished ? "timeout after the end" : "timeout too early");
            }
        });
        started.wait();
        while (call.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) clock->advance(1.0);
        EXPECT_EQ(call.get(), "timeout after the end") << ignoresCancellation;
    }
}

TEST(TimeLimitsTest, AwaitDeadlineLeavesTheOperationRunningAndReportsItsEnd) {
    std::latch release(1);
    std::promise<void> orphanEnded;
    std::atomic<int> orphanCalls{0};
    std::atomic<bool> operationCancelled{false};
    EXPECT_THROW(awaitDeadline(
                     0,
                     [&](std::stop_token st) {
                         release.wait();
                         operationCancelled = st.stop_requested();
                         return 3;
                     },
                     [&] {
                         ++orphanCalls;
                         orphanEnded.set_value();
                     }),
                 AsyncTimeoutError);
    EXPECT_EQ(orphanCalls, 0);  // the operation is still running
    release.count_down();
    orphanEnded.get_future().get();
    EXPECT_EQ(orphanCalls, 1);
    EXPECT_FALSE(operationCancelled);

    EXPECT_EQ(awaitDeadline(60, [](std::stop_token) { return 9; }), 9);
}

}  // namespace
}  // namespace quillmere
