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

}  // namespace
