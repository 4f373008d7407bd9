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

// The server process and the application share one defaults file; here two stores over it.
TEST(NetworkLogRelayBusTest, SignalWakesTheApplicationWhichDrainsTheSharedSpool) {
    PrivateSessionBus bus;
    ASSERT_TRUE(bus.ready());
    TempDir dir;
    PreferenceStore serverDefaults(dir / "domain.json");
    PreferenceStore appDefaults(dir / "domain.json");

    auto environment = NetworkLogRelay::defaultEnvironment();
    environment.setAuthenticated = [](const std::string& data, const std::string& key, PreferenceStore& d) {
        d.setString(key, data);
    };
    environment.authenticatedData = [](const std::string& key, PreferenceStore& d) { return d.stringForKey(key); };

    MainQueue main;
    NetworkLogStore store;
    NetworkLogEntry early;
    early.date = Instant::now();
    early.purpose = "Before launch";
    early.method = "GET";
    early.host = "h.test";
    early.path = "/";
    NetworkLogRelay::post(early, serverDefaults, environment);

    auto observer = NetworkLogRelay::observe(appDefaults, store, main, environment);
    ASSERT_NE(observer, nullptr);
    ASSERT_EQ(store.entries().size(), 1u);  // delivered by the launch drain

    NetworkLogEntry later = early;
    later.purpose = "While running";
    NetworkLogRelay::post(later, serverDefaults, environment);
    ASSERT_TRUE(main.runUntil([&] { return store.entries().size() == 2; }, 10));
    EXPECT_EQ(store.entries()[0].purpose, "MCP · While running");
    EXPECT_EQ(store.entries()[1].purpose, "MCP · Before launch");
}

// A record spooled while the launch drain runs is not left waiting for the next signal.
TEST(NetworkLogRelayBusTest, RecordSpooledDuringTheLaunchDrainArrivesOnItsSignal) {
    PrivateSessionBus bus;
    ASSERT_TRUE(bus.ready());
    TempDir dir;
    PreferenceStore serverDefaults(dir / "domain.json");
    PreferenceStore appDefaults(dir / "domain.json");

    auto server = NetworkLogRelay::defaultEnvironment();
    server.setAuthenticated = [](const std::string& data, const std::string& key, PreferenceStore& d) {
        d.setString(key, data);
    };
    server.authenticatedData = [](const std::string& key, PreferenceStore& d) { return d.stringForKey(key); };

    NetworkLogEntry entry;
    entry.date = Instant::now();
    entry.purpose = "During launch";
    entry.method = "GET";
    entry.host = "h.test";
    entry.path = "/";
    NetworkLogRelay::post(entry, serverDefaults, server);  // something for the launch drain to read

    // The server process spools and rings while the application's first drain reads.
    auto app = server;
    bool posted = false;
    app.authenticatedData = [&](const std::string& key, PreferenceStore& d) {
        if (!posted) {
            posted = true;
            NetworkLogRelay::post(entry, serverDefaults, server);
        }
        return d.stringForKey(key);
    };

    MainQueue main;
    NetworkLogStore store;
    auto observer = NetworkLogRelay::observe(appDefaults, store, main, app);
    ASSERT_NE(observer, nullptr);
    ASSERT_TRUE(posted);
    ASSERT_TRUE(main.runUntil([&] { return store.entries().size() == 1 && store.entries()[0].count == 2; }, 10));
}

}  // namespace
