#include "Services/NetworkLogStore.hpp"

#include <gtest/gtest.h>

using namespace quillmere;

namespace {

NetworkLogEntry entry(std::string purpose, std::optional<std::int64_t> status = 200,
                      std::optional<std::string> error = std::nullopt) {
    NetworkLogEntry e;
    e.date = Instant::now();
    e.purpose = std::move(purpose);
    e.method = "POST";
    e.host = "example.test";
    e.path = "/x";
    e.statusCode = status;
    e.errorDescription = std::move(error);
    return e;
}

TEST(NetworkLogStoreTest, RepeatedSuccessesMergeIntoTheNewestEntryOthersGoOnTop) {
    NetworkLogStore store;
    store.append(entry("a"), true);
    auto again = entry("a");
    again.latencyMs = 42;
    store.append(again, true);
    ASSERT_EQ(store.entries().size(), 1u);
    EXPECT_EQ(store.entries()[0].count, 2);
    EXPECT_EQ(store.entries()[0].latencyMs, 42);
    EXPECT_TRUE(store.lastContact("example.test").has_value());

    store.append(entry("a", 500), true);
    store.append(entry("a", 500), true);  // failures never merge
    store.append(entry("b"), false);
    auto list = store.entries();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].purpose, "b");
    EXPECT_EQ(list[1].count, 1);

    for (int i = 0; i < 600; ++i) store.append(entry("n" + std::to_string(i)), false);
    EXPECT_EQ(store.entries().size(), NetworkLogStore::maxEntries);
    EXPECT_EQ(store.entries().front().purpose, "n599");
    store.setEntries({});
    EXPECT_TRUE(store.entries().empty());
}

TEST(NetworkLogStoreTest, SanitizeKeepsHostPortAndPathWithoutQuery) {
    struct Case {
        std::optional<std::string> url;
        std::string host, path;
    } cases[] = {
        {"https://api.example.test/v1/x?key=secret", "api.example.test", "/v1/x"},
        {"http://127.0.0.1:8080/a", "127.0.0.1:8080", "/a"},
        {"https://host.test:443/", "host.test", "/"},
        {std::nullopt, "—", ""},
    };
    for (const auto& c : cases) {
        auto s = NetworkLogStore::sanitize(c.url);
        EXPECT_EQ(s.host, c.host);
        EXPECT_EQ(s.path, c.path);
    }
}

TEST(NetworkLogStoreTest, DispositionAndEntryBuilding) {
    using D = NetworkContentDisposition;
    EXPECT_EQ(NetworkLogStore::disposition(NetworkContentClass::metadataOnly, "x.test", false), D::noContent);
    EXPECT_EQ(NetworkLogStore::disposition(NetworkContentClass::userContent, "localhost:11434", false),
              D::stayedOnThisMac);
    EXPECT_EQ(NetworkLogStore::disposition(NetworkContentClass::userContent, "x.test", true), D::sentAsConfigured);
    EXPECT_EQ(NetworkLogStore::disposition(NetworkContentClass::userContent, "x.test", false), D::unexpectedEgress);

    NetworkLogStore::Record record;
    record.purpose = "p";
    record.method = "GET";
    record.url = "https://x.test/a?token=abc";
    record.startedAt = Instant::now() - 1.5;
    record.errorDescription = "failed for https://x.test/a?token=abc now " + std::string(300, 'e');
    auto e = NetworkLogStore::makeEntry(record, [] { return false; });
    EXPECT_EQ(e.host, "x.test");
    EXPECT_EQ(e.path, "/a");
    ASSERT_TRUE(e.latencyMs);
    EXPECT_GE(*e.latencyMs, 1500);
    ASSERT_TRUE(e.errorDescription);
    EXPECT_EQ(e.errorDescription->find("token"), std::string::npos);
    EXPECT_EQ(e.errorDescription->size(), 200u);
    EXPECT_EQ(e.disposition, D::noContent);
    EXPECT_EQ(e.count, 1);
}

}  // namespace

#include "Core/MainQueue.hpp"
#include "support/TempDirFixture.hpp"

namespace {

class NetworkLogRecordTest : public quillmere::testing::XdgSandboxTest {};

TEST_F(NetworkLogRecordTest, RecordHandsTheEntryToTheForwarderThenAppendsOnTheMainQueue) {
    MainQueue& main = MainQueue::shared();
    std::vector<NetworkLogEntry> forwarded;
    NetworkLogStore::setCrossProcessForwarder([&](const NetworkLogEntry& e) { forwarded.push_back(e); });
    NetworkLogStore::Record record;
    record.purpose = "Custom endpoint — AI request";
    record.content = NetworkContentClass::userContent;
    record.method = "POST";
    record.url = "http://localhost:11434/v1/chat?x=1";
    record.statusCode = 200;
    NetworkLogStore::record(record);
    NetworkLogStore::setCrossProcessForwarder(nullptr);
    ASSERT_EQ(forwarded.size(), 1u);
    EXPECT_EQ(forwarded[0].host, "localhost:11434");
    EXPECT_EQ(forwarded[0].disposition, NetworkContentDisposition::stayedOnThisMac);
    EXPECT_TRUE(NetworkLogStore::shared().entries().empty());
    main.drain();
    auto entries = NetworkLogStore::shared().entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].id, forwarded[0].id);
    EXPECT_TRUE(NetworkLogStore::shared().lastContact("localhost:11434").has_value());
}

}  // namespace
