#include "MCP/NetworkLogRelay.hpp"

#include "Core/MainQueue.hpp"
#include "Platform/Crypto/Crypto.hpp"
#include "Platform/Preferences/PreferenceStore.hpp"
#include "Utilities/CapturedLog.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace quillmere;
using quillmere::testing::CapturedLog;
using quillmere::testing::TempDir;

namespace {

constexpr double now0 = 1'800'000'000.0;

// Authentication as the two processes share it: a MAC over the key and the bytes, stored
// alongside them.
std::string macOf(const std::string& key, const std::string& data) {
    return crypto::hexEncode(crypto::hmacSha256("test-secret", key + "\n" + data));
}

class NetworkLogRelayTest : public ::testing::Test {
protected:
    NetworkLogRelayTest() : prefs(dir / "prefs.json") {
        env.setAuthenticated = [](const std::string& data, const std::string& key, PreferenceStore& d) {
            d.set(key, nlohmann::json{{"data", data}, {"mac", macOf(key, data)}});
        };
        env.authenticatedData = [](const std::string& key, PreferenceStore& d) -> std::optional<std::string> {
            auto value = d.object(key);
            if (!value || !value->is_object() || !value->contains("data")) return std::nullopt;
            const std::string data = (*value)["data"].get<std::string>();
            if ((*value)["mac"] != macOf(key, data)) return std::nullopt;
            return data;
        };
        env.notify = [this] { ++notifications; };
        env.now = [this] { return clock; };
        env.cloudEgressConfigured = [this] { return egress; };
    }

    NetworkLogEntry entry(const std::string& purpose, double unixDate, std::int64_t status = 200) {
        NetworkLogEntry e;
        e.date = Instant::fromUnix(unixDate);
        e.purpose = purpose;
        e.method = "POST";
        e.host = "api.example.test";
        e.path = "/v1/x";
        e.statusCode = status;
        return e;
    }

    std::vector<std::string> spoolKeys() {
        std::vector<std::string> keys;
        for (const auto& [key, value] : prefs.dictionaryRepresentation()) {
            if (key.rfind("mcpNetworkLog.", 0) == 0) keys.push_back(key);
        }
        return keys;
    }

    // A record written as the other process might, bypassing `post`.
    void spoolRaw(const nlohmann::json& record) {
        env.setAuthenticated(record.dump(), "mcpNetworkLog." + Uuid::random().string(), prefs);
    }

    TempDir dir;
    PreferenceStore prefs;
    NetworkLogRelay::Environment env;
    int notifications = 0;
    double clock = now0;
    bool egress = false;
};

TEST_F(NetworkLogRelayTest, PostedEntriesComeBackOnceSortedByDateWithAllFields) {
    auto a = entry("Later", now0 - 10);
    a.latencyMs = 12;
    a.requestBytes = 34;
    a.responseBytes = 56;
    a.errorDescription = "boom";
    a.content = NetworkContentClass::userContent;
    a.disposition = NetworkContentDisposition::sentAsConfigured;
    a.count = 7;
    NetworkLogRelay::post(a, prefs, env);
    NetworkLogRelay::post(entry("Earlier", now0 - 20), prefs, env);
    EXPECT_EQ(notifications, 2);
    ASSERT_EQ(spoolKeys().size(), 2u);
    EXPECT_EQ(Uuid::parse(spoolKeys()[0].substr(14))->string(), spoolKeys()[0].substr(14));

    auto got = NetworkLogRelay::consumeAll(prefs, env);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].purpose, "Earlier");
    const auto& b = got[1];
    EXPECT_NE(b.id, a.id);
    EXPECT_NEAR(b.date.unixSeconds(), now0 - 10, 1e-6);
    EXPECT_EQ(b.purpose, "Later");
    EXPECT_EQ(b.method, "POST");
    EXPECT_EQ(b.host, "api.example.test");
    EXPECT_EQ(b.path, "/v1/x");
    EXPECT_EQ(b.statusCode, 200);
    EXPECT_EQ(b.latencyMs, 12);
    EXPECT_EQ(b.requestBytes, 34);
    EXPECT_EQ(b.responseBytes, 56);
    EXPECT_EQ(b.errorDescription, "boom");
    EXPECT_EQ(b.content, NetworkContentClass::userContent);
    EXPECT_EQ(b.disposition, NetworkContentDisposition::sentAsConfigured);
    EXPECT_EQ(b.count, 1);
    EXPECT_TRUE(spoolKeys().empty());
    EXPECT_TRUE(NetworkLogRelay::consumeAll(prefs, env).empty());
}

TEST_F(NetworkLogRelayTest, EntriesOlderThanAnHourAreRemovedUnseenAndUncounted) {
    CapturedLog log;
    NetworkLogRelay::post(entry("fresh", now0 - 59 * 60), prefs, env);
    NetworkLogRelay::post(entry("stale", now0 - 61 * 60), prefs, env);  // its own post prunes it
    EXPECT_EQ(spoolKeys().size(), 1u);
    spoolRaw({{"date", now0 - 61 * 60}, {"purpose", "stale"}, {"method", "GET"}, {"host", "h"}, {"path", "/"}});
    auto got = NetworkLogRelay::consumeAll(prefs, env);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].purpose, "fresh");
    EXPECT_TRUE(spoolKeys().empty());
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(NetworkLogRelayTest, WritingSideKeepsTheNewest200) {
    for (int i = 0; i < 201; ++i) NetworkLogRelay::post(entry("n" + std::to_string(i), now0 - 1000 + i), prefs, env);
    EXPECT_EQ(spoolKeys().size(), 200u);
    auto got = NetworkLogRelay::consumeAll(prefs, env);
    ASSERT_EQ(got.size(), 200u);
    EXPECT_EQ(got.front().purpose, "n1");
    EXPECT_EQ(got.back().purpose, "n200");
}

TEST_F(NetworkLogRelayTest, MissingContentAndDispositionAreRecomputed) {
    using D = NetworkContentDisposition;
    struct Case {
        std::optional<std::string> content;
        std::optional<std::string> disposition;
        std::string host;
        bool egress;
        NetworkContentClass expectedContent;
        D expected;
    } cases[] = {
        {std::nullopt, std::nullopt, "api.example.test", true, NetworkContentClass::metadataOnly, D::noContent},
        {"weird", std::nullopt, "api.example.test", true, NetworkContentClass::metadataOnly, D::noContent},
        {"userContent", std::nullopt, "127.0.0.1:11434", false, NetworkContentClass::userContent, D::stayedOnThisMac},
        {"userContent", std::nullopt, "api.example.test", true, NetworkContentClass::userContent, D::sentAsConfigured},
        {"userContent", "bogus", "api.example.test", false, NetworkContentClass::userContent, D::unexpectedEgress},
        {"userContent", "noContent", "api.example.test", false, NetworkContentClass::userContent, D::noContent},
    };
    for (const auto& c : cases) {
        nlohmann::json record{{"date", now0},   {"purpose", "p"}, {"method", "GET"},
                              {"host", c.host}, {"path", "/"},    {"statusCode", nullptr}};
        if (c.content) record["content"] = *c.content;
        if (c.disposition) record["disposition"] = *c.disposition;
        spoolRaw(record);
        egress = c.egress;
        auto got = NetworkLogRelay::consumeAll(prefs, env);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].content, c.expectedContent) << record.dump();
        EXPECT_EQ(got[0].disposition, c.expected) << record.dump();
        EXPECT_FALSE(got[0].statusCode);
    }
}

TEST_F(NetworkLogRelayTest, RejectedRecordsAreRemovedAndCountedInOneRedactedWarning) {
    CapturedLog log;
    NetworkLogRelay::post(entry("good", now0), prefs, env);
    // A forged MAC, broken JSON, and a required field of the wrong type.
    prefs.set("mcpNetworkLog." + Uuid::random().string(), nlohmann::json{{"data", "{}"}, {"mac", "00"}});
    env.setAuthenticated("{not json", "mcpNetworkLog." + Uuid::random().string(), prefs);
    spoolRaw({{"date", "yesterday"}, {"purpose", "p"}, {"method", "GET"}, {"host", "h"}, {"path", "/"}});
    // An orphaned companion is never an entry.
    const std::string orphan = "mcpNetworkLog." + Uuid::random().string() + ".mac";
    prefs.setString(orphan, "abcd");

    auto got = NetworkLogRelay::consumeAll(prefs, env);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].purpose, "good");
    EXPECT_EQ(spoolKeys(), std::vector<std::string>{orphan});
    auto lines = log.lines();
    ASSERT_EQ(lines,
              std::vector<std::string>{"WARNING|system|NetworkLogRelay: dropped 3 unauthenticated spool entr(ies)"});
    EXPECT_FALSE(log.isPublic(0));
}

TEST_F(NetworkLogRelayTest, RemovalTakesTheMacCompanionAlong) {
    const std::string key = "mcpNetworkLog." + Uuid::random().string();
    prefs.setString(key, "legacy form");
    prefs.setString(key + ".mac", "deadbeef");
    CapturedLog log;
    EXPECT_TRUE(NetworkLogRelay::consumeAll(prefs, env).empty());
    EXPECT_TRUE(spoolKeys().empty());
}

TEST_F(NetworkLogRelayTest, EmptySpoolChangesAndLogsNothing) {
    prefs.setString("unrelated", "x");
    CapturedLog log;
    NetworkLogStore store;
    NetworkLogRelay::drainIntoStore(prefs, store, env);
    EXPECT_TRUE(store.entries().empty());
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(prefs.stringForKey("unrelated"), "x");
}

TEST_F(NetworkLogRelayTest, DrainedEntriesGoOnTopMarkedAsTheServersAndMergeRepeats) {
    NetworkLogStore store;
    store.append(entry("Own request", now0), true);
    NetworkLogRelay::post(entry("Search", now0 - 100), prefs, env);
    NetworkLogRelay::post(entry("Search", now0 - 90), prefs, env);
    NetworkLogRelay::drainIntoStore(prefs, store, env);
    auto list = store.entries();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].purpose, "MCP · Search");
    EXPECT_EQ(list[0].count, 2);
    EXPECT_EQ(list[1].purpose, "Own request");
    // The server's requests never count as the application's own contact with a host.
    store.setEntries({});
    NetworkLogStore fresh;
    NetworkLogRelay::post(entry("Search", now0), prefs, env);
    NetworkLogRelay::drainIntoStore(prefs, fresh, env);
    EXPECT_FALSE(fresh.lastContact("api.example.test").has_value());
}

TEST_F(NetworkLogRelayTest, WithoutCrossProcessAuthenticationNothingIsSpooledOrLost) {
    CapturedLog log;
    auto defaults = NetworkLogRelay::defaultEnvironment();
    defaults.notify = [this] { ++notifications; };
    EXPECT_NO_THROW(NetworkLogRelay::post(entry("x", now0), prefs, defaults));
    EXPECT_TRUE(spoolKeys().empty());
    EXPECT_EQ(notifications, 0);
    NetworkLogRelay::post(entry("x", now0), prefs, env);
    EXPECT_TRUE(NetworkLogRelay::consumeAll(prefs, defaults).empty());
    EXPECT_EQ(spoolKeys().size(), 1u);  // kept for a build that can read it
    EXPECT_TRUE(log.anyContains("not built yet"));
}

}  // namespace
