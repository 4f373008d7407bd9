#include "Utilities/Concur.hpp"
#include "Utilities/HangContext.hpp"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>
#include <vector>

namespace quillmere {
namespace {

TEST(HangContextTest, FirstSetOrderLatestValuesAndAges) {
    HangContext context;
    EXPECT_EQ(context.snapshotIfAvailable(10), std::nullopt);
    context.set("panel", "visible");
    context.set("mode", "meetingRecording");
    context.setMoment("lastResize", 97.5);
    context.set("panel", "hidden");
    EXPECT_EQ(context.snapshotIfAvailable(100), "panel=hidden mode=meetingRecording lastResize=2.5s ago");

    EXPECT_EQ(HangContext::render({"m"}, {}, {{"m", 10.0}}, 11.26), "m=1.3s ago");
    EXPECT_EQ(HangContext::render({"m"}, {}, {{"m", 12.0}}, 11.0), "m=0.0s ago");
    EXPECT_EQ(HangContext::render({"missing", "a"}, {{"a", "1"}}, {}, 0), "a=1");
}

TEST(HangContextTest, BusyLockGivesNoSnapshotAtOnce) {
    HangContext context;
    context.set("panel", "visible");
    auto held = context.holdLockForTesting();
    auto snapshot = std::async(std::launch::async, [&] { return context.snapshotIfAvailable(1); });
    EXPECT_EQ(snapshot.get(), std::nullopt);
}

TEST(ConcurTest, TagsAndCounters) {
    EXPECT_EQ(Concur::tag("import", false), "[concur import main=BG]");
    EXPECT_EQ(Concur::tag("", true), "[concur main=MAIN]");
    EXPECT_EQ(std::async(std::launch::async, [] { return Concur::tag("x"); }).get(), "[concur x main=BG]");

    Concur::Counter counter;
    std::vector<std::int64_t> a, b;
    std::thread ta([&] {
        for (int i = 0; i < 1000; ++i) a.push_back(counter.next());
    });
    std::thread tb([&] {
        for (int i = 0; i < 1000; ++i) b.push_back(counter.next());
    });
    ta.join();
    tb.join();
    std::set<std::int64_t> all(a.begin(), a.end());
    all.insert(b.begin(), b.end());
    EXPECT_EQ(all.size(), 2000u);
    EXPECT_EQ(*all.begin(), 1);
    EXPECT_EQ(*all.rbegin(), 2000);
}

TEST(PlatformExceptionCatcherTest, TurnsPlatformExceptionsIntoErrors) {
    std::optional<PlatformExceptionError> error;
    EXPECT_FALSE(PlatformExceptionCatcher::catchException(
        [] {
            throw PlatformException("AudioEngineFailure", "device vanished", {{"device", "mic"}});
        },
        &error));
    ASSERT_TRUE(error);
    EXPECT_STREQ(error->what(), "device vanished");
    EXPECT_EQ(error->name(), "AudioEngineFailure");
    EXPECT_EQ(error->userInfo().at("device"), "mic");
    EXPECT_EQ(error->code(), 0);
    EXPECT_FALSE(PlatformExceptionCatcher::catchException([] { throw PlatformException("n", "r"); }));

    std::optional<PlatformExceptionError> untouched;
    EXPECT_TRUE(PlatformExceptionCatcher::catchException([] {}, &untouched));
    EXPECT_FALSE(untouched);
    EXPECT_THROW(PlatformExceptionCatcher::catchException([] { throw std::logic_error("other"); }), std::logic_error);
}

}  // namespace
}  // namespace quillmere
