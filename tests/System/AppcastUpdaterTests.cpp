#include "System/AppcastUpdater.hpp"

#include "Core/MainQueue.hpp"
#include "Platform/Preferences/PreferenceStore.hpp"
#include "support/LoopbackHttpServer.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace quillmere {
namespace {

const char* kFeed = R"(<?xml version="1.0"?>
<rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle">
 <channel>
  <item><title>Old</title><enclosure url="https://example.com/q-0.9.tar" sparkle:version="0.9"/></item>
  <item>
   <title>Quillmere 1.10 &amp; more</title>
   <link>https://example.com/releases/1.10</link>
   <sparkle:version>1.10.0</sparkle:version>
   <sparkle:shortVersionString>1.10</sparkle:shortVersionString>
   <enclosure url="https://example.com/q-1.10.tar" length="1"/>
  </item>
  <item><title>No version</title></item>
  <item><title>1.9</title><enclosure url='https://example.com/q-1.9.tar' sparkle:version='1.9'/></item>
 </channel>
</rss>)";

TEST(Appcast, ParsesItemsAndComparesVersionsNumerically) {
    const auto items = parseAppcast(kFeed);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[1].version, "1.10.0");
    EXPECT_EQ(items[1].displayVersion, "1.10");
    EXPECT_EQ(items[1].title, "Quillmere 1.10 & more");
    EXPECT_EQ(items[1].releaseNotesLink, "https://example.com/releases/1.10");
    EXPECT_EQ(items[2].downloadUrl, "https://example.com/q-1.9.tar");
    EXPECT_GT(compareVersions("1.10", "1.9"), 0);
    EXPECT_EQ(compareVersions("1.0", "1"), 0);
    EXPECT_LT(compareVersions("0.1.0", "0.1.1"), 0);
}

TEST(AppcastUpdater, PlainHttpFeedsOnlyToThisMachineByTheWholeHost) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"https://updates.example.com/appcast.xml", true},
        {"HTTPS://updates.example.com/appcast.xml", true},
        {"http://127.0.0.1:8080/appcast.xml", true},
        {"http://localhost/appcast.xml", true},
        {"http://[::1]:9000/appcast.xml", true},
        {"http://updates.example.com/appcast.xml", false},
        {"http://localhost.example.com/appcast.xml", false},
        {"http://127.0.0.1.example.com/appcast.xml", false},
        {"http://localhost@example.com/appcast.xml", false},
        {"http://127.0.0.1:80@example.com/", false},
        {"ftp://127.0.0.1/appcast.xml", false},
        {"https://", false},
    };
    for (const auto& [url, allowed] : cases) EXPECT_EQ(isAllowedFeedUrl(url), allowed) << url;
}

struct Recorder : UpdateUserDriver, UpdateInterface {
    std::vector<std::string> events;
    void willHandleShowingUpdate(bool userInitiated) override {
        events.push_back(std::string("will show ") + (userInitiated ? "user" : "scheduled"));
    }
    void willFinishUpdateSession() override { events.push_back("finished"); }
    void showUpdateFound(const AppcastItem& item, bool) override { events.push_back("found " + item.displayVersion); }
    void showUpToDate(bool) override { events.push_back("up to date"); }
    void showCheckFailed(const std::string& reason, bool) override { events.push_back("failed " + reason); }
};

class AppcastUpdaterTest : public ::testing::Test {
protected:
    quillmere::testing::TempDir dir;
    PreferenceStore defaults{dir / "defaults.json"};
    quillmere::testing::LoopbackHttpServer server;
    Recorder recorder;

    void check(AppcastUpdater& updater) {
        updater.checkForUpdates();
        EXPECT_FALSE(updater.canCheckForUpdates()) << "no second check while one runs";
        ASSERT_TRUE(MainQueue::shared().runUntil([&] { return updater.canCheckForUpdates(); }, 20));
    }
};

TEST_F(AppcastUpdaterTest, FindsTheNewestReleaseOverLoopbackHttp) {
    server.server().Get("/appcast.xml", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(kFeed, "application/rss+xml");
    });
    server.start();
    defaults.setString(AppcastUpdater::kFeedUrlKey, server.baseUrl() + "/appcast.xml");

    AppcastUpdater updater(defaults, "1.2", &recorder, &recorder);
    std::vector<bool> seen;
    auto observation = updater.observeCanCheckForUpdates([&](bool value) { seen.push_back(value); });
    EXPECT_EQ(seen, std::vector<bool>{false}) << "the current value is delivered at once";
    updater.start();
    check(updater);
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"will show user", "found 1.10", "finished"}));

    recorder.events.clear();
    AppcastUpdater current(defaults, "1.10", &recorder, &recorder);
    current.start();
    check(current);
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"will show user", "up to date", "finished"}));
}

TEST_F(AppcastUpdaterTest, RefusesPlainHttpFeedsElsewhereAndReportsFailures) {
    AppcastUpdater updater(defaults, "1.0", &recorder, &recorder);
    updater.checkForUpdates();
    EXPECT_TRUE(recorder.events.empty()) << "not started: no check";
    updater.start();

    defaults.setString(AppcastUpdater::kFeedUrlKey, "http://updates.example.com/appcast.xml");
    check(updater);
    EXPECT_EQ(recorder.events[1], "failed The update feed must be an https address.");

    server.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    server.start();
    defaults.setString(AppcastUpdater::kFeedUrlKey, server.baseUrl() + "/missing");
    recorder.events.clear();
    check(updater);
    EXPECT_EQ(recorder.events[1], "failed The update feed answered with status 404.");
}

TEST_F(AppcastUpdaterTest, DestroyedUpdaterDropsItsAnswerAndStopsARequestInFlight) {
    // Shared with the server's thread, which may outlive this body's locals.
    struct Flags {
        std::atomic<bool> requested{false}, release{false}, answered{false};
    };
    auto flags = std::make_shared<Flags>();
    server.server().Get("/slow.xml", [flags](const httplib::Request&, httplib::Response& res) {
        flags->requested = true;
        flags->requested.notify_all();
        for (int i = 0; i < 100 && !flags->release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        res.set_content(kFeed, "application/rss+xml");
        flags->answered = true;
    });
    server.server().Get("/appcast.xml", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(kFeed, "application/rss+xml");
    });
    server.start();

    // The check has finished but its answer still waits on the main queue.
    defaults.setString(AppcastUpdater::kFeedUrlKey, server.baseUrl() + "/appcast.xml");
    auto updater = std::make_unique<AppcastUpdater>(defaults, "1.0", &recorder, &recorder);
    updater->start();
    updater->checkForUpdates();
    updater->waitForCheck();
    updater.reset();
    MainQueue::shared().drain();
    EXPECT_TRUE(recorder.events.empty());

    // The request is still being answered: destroying the updater does not wait for the answer.
    defaults.setString(AppcastUpdater::kFeedUrlKey, server.baseUrl() + "/slow.xml");
    updater = std::make_unique<AppcastUpdater>(defaults, "1.0", &recorder, &recorder);
    updater->start();
    updater->checkForUpdates();
    flags->requested.wait(false);
    updater.reset();
    EXPECT_FALSE(flags->answered) << "the request in flight was stopped, not sat out";
    flags->release = true;
    MainQueue::shared().drain();
    EXPECT_TRUE(recorder.events.empty());
}

}  // namespace
}  // namespace quillmere
