#include "Services/RecordedPost.hpp"
#include "Services/TelemetryService.hpp"

#include "OptInEndpointFixture.hpp"

#include "Core/AtomicFile.hpp"
#include "Platform/Http/HttpClient.hpp"
#include "Utilities/CapturedLog.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

using namespace quillmere;
using quillmere::testing::CapturedLog;
using quillmere::testing::TempDir;

namespace {

constexpr const char* token = quillmere::testing::optInAppToken;

class TelemetryServiceTest : public quillmere::testing::OptInEndpointTest {
protected:
    TelemetryServiceTest() { serve("/api/analytics", TelemetryService::endpointKey); }

    std::unique_ptr<TelemetryService> makeService() {
        TelemetryService::Dependencies deps;
        deps.defaults = &prefs;
        deps.buffer = &buffer;
        deps.mainQueue = &main;
        deps.deviceHash = [this] { return deviceHash; };
        deps.recordRequest = recorder();
        deps.appVersion = "1.2.3";
        deps.osVersion = "Linux 6.1";
        return std::make_unique<TelemetryService>(deps);
    }

    void consent(bool decided, bool analytics) {
        prefs.setBool("telemetryConsentDecided", decided);
        prefs.setBool("analyticsEnabled", analytics);
    }

    std::string deviceHash = std::string(64, 'a');
};

TEST_F(TelemetryServiceTest, UndecidedEventsWaitInTheBufferAndFlushInFileOrder) {
    CapturedLog log;
    auto service = makeService();
    for (const char* event : {"one", "two", "three"}) service->signal(event);
    main.drain();
    buffer.waitUntilIdle();
    auto lines = readFile(dir / "telemetry-buffer-analytics.jsonl");
    ASSERT_TRUE(lines);
    EXPECT_EQ(std::count(lines->begin(), lines->end(), '\n'), 3);
    EXPECT_TRUE(requests().empty());

    // Analytics switched on but no answer stored yet: a flush leaves the events waiting.
    consent(false, true);
    service->flushBufferedEvents();
    main.drain();
    buffer.waitUntilIdle();
    main.drain();
    EXPECT_EQ(readFile(dir / "telemetry-buffer-analytics.jsonl"), lines);
    EXPECT_TRUE(requests().empty());
    EXPECT_FALSE(log.anyContains("TelemetryService:"));

    consent(true, true);
    service->flushBufferedEvents();
    ASSERT_TRUE(main.runUntil([&] { return log.anyContains("flushed"); }, 10));
    service->waitForPendingSends();
    auto got = requests();
    ASSERT_EQ(got.size(), 3u);
    // Requests start together, so compare as a set; the flushed line counts them.
    std::multiset<std::string> events;
    for (const auto& r : got) events.insert(nlohmann::json::parse(r.body)["event"].get<std::string>());
    EXPECT_EQ(events, (std::multiset<std::string>{"one", "two", "three"}));
    EXPECT_EQ(log.matching("flushed"),
              std::vector<std::string>{"DEBUG|system|TelemetryService: flushed 3 buffered event(s)"});
    EXPECT_FALSE(std::filesystem::exists(dir / "telemetry-buffer-analytics.jsonl"));
}

TEST_F(TelemetryServiceTest, DeniedBuildsNothingAndFlushDropsEvenAnEmptyBuffer) {
    CapturedLog log;
    consent(true, false);
    auto service = makeService();
    service->signal("ignored");
    EXPECT_EQ(main.drain(), 0u);
    writeFileAtomically(dir / "telemetry-buffer-analytics.jsonl", "");
    service->flushBufferedEvents();
    ASSERT_TRUE(main.runUntil([&] { return log.anyContains("dropped"); }, 10));
    EXPECT_EQ(
        log.matching("dropped"),
        std::vector<std::string>{"DEBUG|system|TelemetryService: dropped 0 buffered event(s); analytics disabled"});
    EXPECT_FALSE(std::filesystem::exists(dir / "telemetry-buffer-analytics.jsonl"));
    EXPECT_TRUE(requests().empty());
}

TEST_F(TelemetryServiceTest, GrantedEventIsSentWithItsEnvelopeHeadersAndNetworkLogEntry) {
    CapturedLog log;
    consent(true, true);
    deviceHash = "";
    auto service = makeService();
    service->signal("meeting.completed", {{"event", "spoof"}, {"duration", "12"}});
    main.drain();
    service->waitForPendingSends();

    auto got = requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].contentType, "application/json");
    EXPECT_EQ(got[0].appToken, token);
    auto envelope = nlohmann::json::parse(got[0].body);
    EXPECT_EQ(envelope["event"], "meeting.completed");
    EXPECT_EQ(envelope["p_event"], "spoof");
    EXPECT_EQ(envelope["p_duration"], "12");
    EXPECT_EQ(envelope["appVersion"], "1.2.3");
    EXPECT_EQ(envelope["osVersion"], "Linux 6.1");
    EXPECT_EQ(envelope["deviceHash"], "");
    EXPECT_TRUE(Instant::parseIso8601(envelope["timestamp"].get<std::string>()).has_value());
    EXPECT_EQ(envelope["timestamp"].get<std::string>().back(), 'Z');
    EXPECT_EQ(envelope.size(), 7u);

    auto records = logged();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].purpose, "Analytics event (opt-in)");
    EXPECT_EQ(records[0].content, NetworkContentClass::metadataOnly);
    EXPECT_EQ(records[0].method, "POST");
    EXPECT_EQ(records[0].statusCode, 200);
    EXPECT_EQ(records[0].requestBytes, static_cast<std::int64_t>(got[0].body.size()));
    EXPECT_FALSE(records[0].responseBytes);
    EXPECT_FALSE(records[0].errorDescription);
    EXPECT_TRUE(records[0].startedAt.has_value());
    // Exactly 200 is silent, and the token never reaches a log.
    EXPECT_FALSE(log.anyContains("Analytics send"));
    EXPECT_FALSE(log.anyContains(token));
}

TEST_F(TelemetryServiceTest, NonOkStatusesAndTransportFailuresAreLoggedWithoutRetry) {
    CapturedLog log;
    consent(true, true);
    status = 204;
    auto service = makeService();
    service->signal("a");
    main.drain();
    service->waitForPendingSends();
    EXPECT_EQ(log.matching("Analytics send"), std::vector<std::string>{"DEBUG|system|Analytics send returned 204"});
    EXPECT_EQ(logged().at(0).statusCode, 204);

    server.stop();
    service->signal("b");
    main.drain();
    service->waitForPendingSends();
    EXPECT_EQ(log.matching("Analytics send failed: ").size(), 1u);
    auto records = logged();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_FALSE(records[1].statusCode);
    EXPECT_TRUE(records[1].errorDescription.has_value());
    EXPECT_EQ(requests().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(dir / "telemetry-buffer-analytics.jsonl"));
}

class RecordedPosterTest : public quillmere::testing::OptInEndpointTest {
protected:
    RecordedPosterTest() { serve("/api/analytics", TelemetryService::endpointKey); }
};

// A network-log hook that throws must not leave the request counted as running, or waiting for
// the requests (and destroying the service) would never end.
TEST_F(RecordedPosterTest, ARecorderThatThrowsStillEndsTheRequest) {
    RecordedPoster poster;
    std::atomic<int> calls{0};
    poster.post(
        TelemetryService::telemetryPost(server.baseUrl() + "/api/analytics", "{}", token), "Test",
        [&](const NetworkLogStore::Record&) {
            ++calls;
            throw std::runtime_error("log unavailable");
        },
        nullptr);
    poster.waitForAll();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(requests().size(), 1u);
}

TEST(TelemetryRequestTest, PostCarriesMethodHeadersAndBody) {
    auto request = TelemetryService::telemetryPost("https://example.test/api/analytics", "{}", token);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.url, "https://example.test/api/analytics");
    EXPECT_EQ(request.body, "{}");
    EXPECT_EQ(request.headers.get("Content-Type").value_or(""), "application/json");
    EXPECT_EQ(request.headers.get("X-App-Token").value_or(""), token);
}

class ConsentMigrationTest : public ::testing::Test {
protected:
    ConsentMigrationTest() : prefs(dir / "prefs.json") {}
    TempDir dir;
    PreferenceStore prefs;
};

TEST_F(ConsentMigrationTest, FinishedOnboardingBeforeConsentBecomesDecidedAndDenied) {
    prefs.setBool("hasCompletedOnboarding", true);
    TelemetryService::migrateConsentStateIfNeeded(prefs);
    EXPECT_TRUE(prefs.boolForKey("telemetryConsentDecided"));
    EXPECT_FALSE(prefs.hasStoredValue("analyticsEnabled"));

    TempDir other;
    PreferenceStore fresh(other / "prefs.json");
    TelemetryService::migrateConsentStateIfNeeded(fresh);
    EXPECT_FALSE(fresh.hasStoredValue("telemetryConsentDecided"));
}

TEST_F(ConsentMigrationTest, LegacyProviderSuppression) {
    using State = std::optional<TelemetryService::OwnKeyState>;
    struct Case {
        const char* name;
        bool onboarded;
        bool analytics;
        std::string modelName;
        State key;
        bool analyticsAfter;
        bool migratedAfter;
    } cases[] = {
        {"not onboarded", false, true, "", State{}, true, true},
        {"analytics off", true, false, "", State{}, false, true},
        {"own compatible model", true, true, "llama3", State{}, false, true},
        {"key store not available", true, true, "", State{}, true, false},
        {"key not loaded", true, true, "", State{{false, true, true}}, true, false},
        {"key not resolved", true, true, "", State{{true, false, true}}, true, false},
        {"own gemini key", true, true, "", State{{true, true, true}}, false, true},
        {"no own provider", true, true, "", State{{true, true, false}}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        PreferenceStore p(d / "prefs.json");
        p.setBool("hasCompletedOnboarding", c.onboarded);
        p.setBool("analyticsEnabled", c.analytics);
        if (!c.modelName.empty()) p.setString("openAICompatibleModelName", c.modelName);
        CapturedLog log;
        TelemetryService::migrateLegacyProviderSuppressionIfNeeded(p, [&] { return c.key; });
        EXPECT_EQ(p.boolForKey("analyticsEnabled"), c.analyticsAfter);
        EXPECT_EQ(p.boolForKey("legacyProviderSuppressionMigrated"), c.migratedAfter);
        EXPECT_EQ(log.anyContains("Usage signals set to off"), c.analytics && c.onboarded && !c.analyticsAfter);
    }
}

TEST(TelemetryTypeNameTest, UnqualifiedDynamicTypeName) {
    http::HttpError error(http::HttpError::Kind::timedOut, "late");
    const std::exception& base = error;
    EXPECT_EQ(telemetryTypeName(base), "HttpError");
    EXPECT_EQ(telemetryTypeName(std::runtime_error("x")), "runtime_error");
}

}  // namespace
