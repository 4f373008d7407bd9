#include "Platform/Bus/SessionBusSignal.hpp"

#include "Platform/Bus/PrivateSessionBus.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

using namespace quillmere::bus;
using quillmere::testing::PrivateSessionBus;
using quillmere::testing::ScopedEnv;

namespace {

TEST(SignalNameTest, SplitsAtTheLastDot) {
    auto name = SignalName::parse("app.quillmere.mcpNetworkLogEntry");
    EXPECT_EQ(name.interface, "app.quillmere");
    EXPECT_EQ(name.member, "mcpNetworkLogEntry");
    EXPECT_EQ(name.path, "/app/quillmere");
    for (const char* bad : {"", "noDots", "app.quillmere.", ".member", "app.quillmere.bad-member", "app..x.y"}) {
        EXPECT_THROW(SignalName::parse(bad), BusError) << bad;
    }
}

TEST(SessionBusSignalTest, ObserversReceiveEachPostOfTheirNameOnly) {
    PrivateSessionBus bus;
    ASSERT_TRUE(bus.ready());
    std::mutex m;
    std::condition_variable cv;
    int entries = 0;
    int others = 0;
    SessionSignalObserver watcher("app.quillmere.mcpNetworkLogEntry", [&] {
        std::lock_guard lock(m);
        ++entries;
        cv.notify_all();
    });
    SessionSignalObserver other("app.quillmere.somethingElse", [&] {
        std::lock_guard lock(m);
        ++others;
        cv.notify_all();
    });
    postSessionSignal("app.quillmere.mcpNetworkLogEntry");
    postSessionSignal("app.quillmere.mcpNetworkLogEntry");
    postSessionSignal("app.quillmere.somethingElse");
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entries == 2 && others == 1; }));
}

TEST(SessionBusSignalTest, NoBusIsAnError) {
    ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillmere-bus");
    EXPECT_THROW(postSessionSignal("app.quillmere.x"), BusError);
    EXPECT_THROW(SessionSignalObserver("app.quillmere.x", [] {}), BusError);
}

}  // namespace
