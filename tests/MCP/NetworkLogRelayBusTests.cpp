#include "MCP/NetworkLogRelay.hpp"

#include "Core/MainQueue.hpp"
#include "Platform/Bus/PrivateSessionBus.hpp"
#include "Platform/Preferences/PreferenceStore.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

using namespace quillmere;
using quillmere::testing::PrivateSessionBus;
using quillmere::testing::TempDir;

namespace {

// The server process and the application share one defaults file: here two stores over it, on
// a private session bus.
class NetworkLogRelayBusTest : public ::testing::Test {
protected:
    NetworkLogRelayBusTest() : serverDefaults(dir / "domain.json"), appDefaults(dir / "domain.json") {
        environment.setAuthenticated = [](const std::string& data, const std::string& key, PreferenceStore& d) {
            d.setString(key, data);
        };
        environment.authenticatedData = [](const std::string& key, PreferenceStore& d) { return d.stringForKey(key); };
    }

    NetworkLogEntry entry(const std::string& purpose) {
        NetworkLogEntry e;
        e.date = Instant::now();
        e.purpose = purpose;
        e.method = "GET";
        e.host = "h.test";
        e.path = "/";
        return e;
    }

    PrivateSessionBus bus;
    TempDir dir;
    PreferenceStore serverDefaults;
    PreferenceStore appDefaults;
    NetworkLogRelay::Environment environment = NetworkLogRelay::defaultEnvironment();
    MainQueue main;
    NetworkLogStore store;
};

TEST_F(NetworkLogRelayBusTest, SignalWakesTheApplicationWhichDrainsTheSharedSpool) {
    ASSERT_TRUE(bus.ready());
    NetworkLogRelay::post(entry("Before launch"), serverDefaults, environment);

    auto observer = NetworkLogRelay::observe(appDefaults, store, main, environment);
    ASSERT_NE(observer, nullptr);
    ASSERT_EQ(store.entries().size(), 1u);  // delivered by the launch drain

    NetworkLogRelay::post(entry("While running"), serverDefaults, environment);
    ASSERT_TRUE(main.runUntil([&] { return store.entries().size() == 2; }, 10));
    EXPECT_EQ(store.entries()[0].purpose, "MCP · While running");
    EXPECT_EQ(store.entries()[1].purpose, "MCP · Before launch");
}

// A record spooled while the launch drain runs is not left waiting for the next signal.
TEST_F(NetworkLogRelayBusTest, RecordSpooledDuringTheLaunchDrainArrivesOnItsSignal) {
    ASSERT_TRUE(bus.ready());
    NetworkLogRelay::post(entry("During launch"), serverDefaults, environment);

    // The server process spools and rings while the application's first drain reads.
    auto app = environment;
    bool posted = false;
    app.authenticatedData = [&](const std::string& key, PreferenceStore& d) {
        if (!posted) {
            posted = true;
            NetworkLogRelay::post(entry("During launch"), serverDefaults, environment);
        }
        return d.stringForKey(key);
    };

    auto observer = NetworkLogRelay::observe(appDefaults, store, main, app);
    ASSERT_NE(observer, nullptr);
    ASSERT_TRUE(posted);
    ASSERT_TRUE(main.runUntil([&] { return store.entries().size() == 1 && store.entries()[0].count == 2; }, 10));
}

}  // namespace
