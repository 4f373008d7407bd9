#include "Core/MainQueue.hpp"

#include "Core/Clock.hpp"
#include "Core/WorkErrors.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quillmere {
namespace {

TEST(MainQueueTest, DrainRunsWorkPostedWhileDrainingInOrder) {
    MainQueue main;
    std::vector<std::string> trace;
    main.post([&] {
        trace.push_back("a");
        main.post([&] {
            trace.push_back("c");
            main.post([&] { trace.push_back("e"); });
        });
    });
    main.post([&] { trace.push_back("b"); });
    main.post([&] { trace.push_back("d"); });
    EXPECT_EQ(main.drain(), 5u);
    EXPECT_EQ(trace, (std::vector<std::string>{"a", "b", "d", "c", "e"}));
    EXPECT_EQ(main.drain(), 0u);
}

TEST(MainQueueTest, DelayedWorkRunsOnlyOnceDueOnTheQueuesClock) {
    auto clock = std::make_shared<ManualClock>();
    MainQueue main(clock);
    std::vector<std::string> trace;
    main.postAfter(1.0, [&] { trace.push_back("late"); });
    main.postAfter(0.5, [&] { trace.push_back("early-1"); });
    main.postAfter(0.5, [&] { trace.push_back("early-2"); });
    EXPECT_EQ(main.drain(), 0u);
    clock->advance(0.5);
    EXPECT_EQ(main.drain(), 2u);
    clock->advance(0.5);
    main.drain();
    EXPECT_EQ(trace, (std::vector<std::string>{"early-1", "early-2", "late"}));
}

// A timer whose work outlasts its period must not keep one drain going, or the event loop
// behind the queue never gets its turn.
TEST(MainQueueTest, SlowRepeatingTimerFiresOncePerDrain) {
    auto clock = std::make_shared<ManualClock>();
    MainQueue main(clock);
    int fired = 0;
    auto timer = main.scheduleRepeating(1.0, [&] {
        ++fired;
        if (fired < 100) clock->advance(2.0);
    });
    int posted = 0;
    clock->advance(1.0);
    main.post([&] { ++posted; });
    EXPECT_EQ(main.drain(), 2u);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(posted, 1);
    EXPECT_EQ(main.drain(), 1u);
    EXPECT_EQ(fired, 2);
}

TEST(MainQueueTest, IsCurrentOnTheOwningThreadAndWhileDraining) {
    MainQueue main;
    EXPECT_TRUE(main.isCurrent());
    std::atomic<bool> otherThread{true};
    std::atomic<bool> whileDraining{false};
    std::thread([&] {
        otherThread = main.isCurrent();
        main.post([&] { whileDraining = main.isCurrent(); });
        main.drain();
    }).join();
    EXPECT_FALSE(otherThread.load());
    EXPECT_TRUE(whileDraining.load());

    std::thread([&] { main.bindToCurrentThread(); }).join();
    EXPECT_FALSE(main.isCurrent());
    main.bindToCurrentThread();
    EXPECT_TRUE(main.isCurrent());
}

TEST(MainQueueTest, SharedQueueBelongsToTheProcesssFirstThreadEvenWhenAHelperReachesItFirst) {
    bool onHelper = true;
    std::thread([&] { onHelper = MainQueue::shared().isCurrent(); }).join();
    EXPECT_FALSE(onHelper);
    EXPECT_TRUE(MainQueue::shared().isCurrent());  // tests run on the process's first thread
}

TEST(MainQueueTest, RunUntilTimesOutWithThePredicatesValue) {
    MainQueue main;
    int polled = 0;
    EXPECT_FALSE(main.runUntil([&] { return ++polled < 0; }, 0.02));
    EXPECT_GT(polled, 1);
    EXPECT_TRUE(main.runUntil([] { return true; }, 0.0));
}

TEST(MainQueueTest, RunUntilServesPostsAndSyncFromOtherThreads) {
    MainQueue main;
    std::atomic<bool> done{false};
    int onMain = 0;
    std::thread worker([&] {
        const int got = main.sync([&] { return ++onMain; });
        main.post([&, got] { done = got == 1; });
    });
    EXPECT_TRUE(main.runUntil([&] { return done.load(); }, 30.0));
    worker.join();
    EXPECT_EQ(onMain, 1);
}

TEST(MainQueueTest, SyncFailsWhenTheQueueGoesAwayWithTheCallPending) {
    auto main = std::make_unique<MainQueue>();
    std::atomic<bool> posted{false};
    // The dispatcher hears of the post once the work is in the queue.
    main->installDispatcher({[&](std::function<void()>) { posted = true; }, [](double, std::function<void()>) {}});
    main->drain();  // installing asks for a wake of its own; answer it
    posted = false;
    std::atomic<bool> ran{false};
    std::atomic<bool> failed{false};
    std::thread caller([&] {
        try {
            main->sync([&] { ran = true; });
        } catch (const std::runtime_error&) {
            failed = true;
        }
    });
    while (!posted) std::this_thread::yield();
    main.reset();
    caller.join();
    EXPECT_FALSE(ran);
    EXPECT_TRUE(failed);
}

TEST(MainQueueTest, RunUntilNoticesStateChangedWithoutAPost) {
    MainQueue main;
    std::atomic<bool> flag{false};
    std::thread setter([&] { flag = true; });
    EXPECT_TRUE(main.runUntil([&] { return flag.load(); }, 30.0));
    setter.join();
}

TEST(MainQueueTest, RunReturnsAfterQuitFromAnotherThread) {
    MainQueue main;
    std::atomic<int> ran{0};
    main.post([&] { ++ran; });
    std::thread stopper([&] {
        main.sync([&] { ++ran; });
        main.quit();
    });
    main.run();
    stopper.join();
    EXPECT_EQ(ran.load(), 2);
}

TEST(MainQueueTest, SyncRunsInlineOnTheMainThread) {
    MainQueue main;
    EXPECT_EQ(main.sync([] { return 3; }), 3);
    EXPECT_EQ(main.drain(), 0u);
}

TEST(MainQueueTest, ExceptionsFromWorkAreReportedAndDrainContinues) {
    std::vector<std::string> labels;
    setUncaughtWorkHandler(
        [&](std::string_view label, std::exception_ptr, const std::source_location&) { labels.emplace_back(label); });
    MainQueue main;
    bool after = false;
    main.post([] { throw std::runtime_error("boom"); });
    main.post([&] { after = true; });
    EXPECT_EQ(main.drain(), 2u);
    setUncaughtWorkHandler(nullptr);
    EXPECT_TRUE(after);
    EXPECT_EQ(labels, (std::vector<std::string>{"app.quillmere.main"}));
}

// Stands in for the application's event loop: records what the queue asks of it.
struct FakeEventLoop {
    std::vector<std::function<void()>> soon;
    std::vector<std::pair<double, std::function<void()>>> later;

    MainQueue::Dispatcher dispatcher() {
        return {[this](std::function<void()> f) { soon.push_back(std::move(f)); },
                [this](double s, std::function<void()> f) { later.emplace_back(s, std::move(f)); }};
    }
    void runSoon() {
        auto pending = std::move(soon);
        soon.clear();
        for (auto& f : pending) f();
    }
};

TEST(MainQueueTest, DispatcherGetsOneWakeForABurstOfPosts) {
    MainQueue main;
    FakeEventLoop loop;
    std::vector<int> trace;
    main.post([&] { trace.push_back(0); });  // pending before the dispatcher: handed over
    main.installDispatcher(loop.dispatcher());
    ASSERT_EQ(loop.soon.size(), 1u);
    for (int i = 1; i <= 3; ++i) main.post([&, i] { trace.push_back(i); });
    EXPECT_EQ(loop.soon.size(), 1u);
    loop.runSoon();
    EXPECT_EQ(trace, (std::vector<int>{0, 1, 2, 3}));
    main.post([&] { trace.push_back(4); });
    ASSERT_EQ(loop.soon.size(), 1u);
    loop.runSoon();
    EXPECT_EQ(trace.back(), 4);
}

TEST(MainQueueTest, DispatcherIsAskedBackWhenTimersFallDue) {
    auto clock = std::make_shared<ManualClock>();
    MainQueue main(clock);
    FakeEventLoop loop;
    main.installDispatcher(loop.dispatcher());
    int fired = 0;
    auto timer = main.scheduleRepeating(0.25, [&] { ++fired; });
    ASSERT_EQ(loop.later.size(), 1u);
    EXPECT_DOUBLE_EQ(loop.later[0].first, 0.25);
    // An earlier one-shot needs an earlier wake; a later one rides on the armed one.
    main.postAfter(0.1, [] {});
    main.postAfter(0.2, [] {});
    ASSERT_EQ(loop.later.size(), 2u);
    EXPECT_DOUBLE_EQ(loop.later[1].first, 0.1);

    clock->advance(0.25);
    loop.later[0].second();
    EXPECT_EQ(fired, 1);
    ASSERT_EQ(loop.later.size(), 3u);
    EXPECT_DOUBLE_EQ(loop.later[2].first, 0.25);

    timer.cancel();
    clock->advance(0.25);
    loop.later[2].second();
    EXPECT_EQ(fired, 1);

    main.installDispatcher({});
    const auto asked = loop.soon.size();
    main.post([&] { ++fired; });
    EXPECT_EQ(loop.soon.size(), asked);
    EXPECT_EQ(main.drain(), 1u);
}

// An event loop may come back before the due time (coarse timers, or a long delay it caps); the
// queue must ask again rather than wait for an unrelated post.
TEST(MainQueueTest, DispatcherWakeArrivingEarlyIsArmedAgain) {
    auto clock = std::make_shared<ManualClock>();
    MainQueue main(clock);
    FakeEventLoop loop;
    main.installDispatcher(loop.dispatcher());
    int ran = 0;
    main.postAfter(10, [&] { ++ran; });
    ASSERT_EQ(loop.later.size(), 1u);

    clock->advance(4);
    loop.later[0].second();
    EXPECT_EQ(ran, 0);
    ASSERT_EQ(loop.later.size(), 2u);
    EXPECT_DOUBLE_EQ(loop.later[1].first, 6);

    clock->advance(6);
    loop.later[1].second();
    EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace quillmere
