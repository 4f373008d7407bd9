#include "Services/NetworkLogPaneModel.hpp"

#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

using namespace quillmere;
using Pane = NetworkLogPaneModel;
using Tint = Pane::Tint;
using D = NetworkContentDisposition;

namespace {

NetworkLogEntry request(std::string host, NetworkContentClass content = NetworkContentClass::metadataOnly,
                        D disposition = D::noContent, std::int64_t count = 1) {
    NetworkLogEntry e;
    e.date = Instant::now();
    e.purpose = "Purpose";
    e.method = "POST";
    e.host = std::move(host);
    e.path = "/v1/chat";
    e.content = content;
    e.disposition = disposition;
    e.count = count;
    return e;
}

TEST(NetworkLogPaneModelTest, EmptyLogShowsNoSummaryNoClearAndAClosedDisclosure) {
    NetworkLogStore store;
    Pane pane(store);
    EXPECT_FALSE(pane.sessionSummary());
    EXPECT_FALSE(pane.showsClear());
    EXPECT_TRUE(pane.rows().empty());
    EXPECT_FALSE(pane.destinationsExpanded);
}

TEST(NetworkLogPaneModelTest, SummarySentenceAndIconPerCase) {
    const auto content = NetworkContentClass::userContent;
    struct Case {
        const char* name;
        std::vector<NetworkLogEntry> entries;
        std::string text;
        Pane::SummaryIcon icon;
    } cases[] = {
        {"one metadata request",
         {request("quillmere.app")},
         "1 request this session — none carried your transcript or content. Everything sent was metadata "
         "(connection warm-ups).",
         {"lock.fill", Tint::green}},
        {"merged repeats count toward the total",
         {request("quillmere.app", NetworkContentClass::metadataOnly, D::noContent, 3)},
         "3 requests this session — none carried your transcript or content. Everything sent was metadata "
         "(connection warm-ups).",
         {"lock.fill", Tint::green}},
        {"all local on two ports",
         {request("127.0.0.1:8080", content, D::stayedOnThisMac),
          request("127.0.0.1:11434", content, D::stayedOnThisMac),
          request("127.0.0.1:8080", content, D::stayedOnThisMac)},
         "3 requests this session. 3 carried your transcript or content — all to your local model on this Mac "
         "(127.0.0.1:8080, 127.0.0.1:11434), so none of your transcript left it. The rest was metadata "
         "(connection warm-ups).",
         {"lock.fill", Tint::green}},
        {"one unexpected host",
         {request("evil.test", content, D::unexpectedEgress), request("quillmere.app")},
         "2 requests this session. 1 carried your transcript or content, and evil.test is not a destination any of "
         "your AI settings route to. Please report this. The rest was metadata (connection warm-ups).",
         {"exclamationmark.triangle.fill", Tint::orange}},
        {"two unexpected hosts",
         {request("a.test", content, D::unexpectedEgress), request("b.test", content, D::unexpectedEgress)},
         "2 requests this session. 2 carried your transcript or content, and a.test, b.test are not destinations "
         "any of your AI settings route to. Please report this. The rest was metadata (connection warm-ups).",
         {"exclamationmark.triangle.fill", Tint::orange}},
        {"configured remote besides local",
         {request("api.example.test", content, D::sentAsConfigured),
          request("localhost:11434", content, D::stayedOnThisMac)},
         "2 requests this session. 2 carried your transcript or content, sent to the destination you configured "
         "(api.example.test). The rest was metadata (connection warm-ups).",
         {"paperplane.fill", Tint::secondary}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NetworkLogStore store;
        store.setEntries(c.entries);
        Pane pane(store);
        auto summary = pane.sessionSummary();
        ASSERT_TRUE(summary);
        EXPECT_EQ(summary->text, c.text);
        EXPECT_EQ(summary->icon, c.icon);
        EXPECT_TRUE(pane.showsClear());
    }
}

TEST(NetworkLogPaneModelTest, BadgesAndSizes) {
    struct StatusCase {
        std::optional<std::int64_t> status;
        std::optional<std::string> error;
        std::optional<Pane::Badge> badge;
    } statuses[] = {
        {404, std::nullopt, Pane::Badge{"404", Tint::red}},
        {204, std::nullopt, Pane::Badge{"204", Tint::green}},
        {200, "broken body", Pane::Badge{"200", Tint::red}},
        {std::nullopt, "offline", Pane::Badge{"failed", Tint::red}},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : statuses) {
        auto e = request("h.test");
        e.statusCode = c.status;
        e.errorDescription = c.error;
        EXPECT_EQ(Pane::statusBadge(e), c.badge);
    }
    EXPECT_EQ(Pane::contentBadge(D::noContent), (Pane::Badge{"content", Tint::secondary}));
    EXPECT_EQ(Pane::contentBadge(D::stayedOnThisMac), (Pane::Badge{"content · local", Tint::green}));
    EXPECT_EQ(Pane::contentBadge(D::sentAsConfigured), (Pane::Badge{"content", Tint::secondary}));
    EXPECT_EQ(Pane::contentBadge(D::unexpectedEgress), (Pane::Badge{"content · unexpected", Tint::orange}));

    EXPECT_EQ(Pane::formatBytes(512), "512 B");
    EXPECT_EQ(Pane::formatBytes(1023), "1023 B");
    EXPECT_EQ(Pane::formatBytes(1024), "1 KB");
    EXPECT_EQ(Pane::formatBytes(1048575), "1024 KB");
    EXPECT_EQ(Pane::formatBytes(1048576), "1.0 MB");
}

TEST(NetworkLogPaneModelTest, RowsInStoreOrderWithOptionalPartsAndDividersBetween) {
    quillmere::testing::ScopedEnv tz("TZ", "UTC");
    auto merged = request("localhost:11434", NetworkContentClass::userContent, D::stayedOnThisMac, 3);
    merged.date = Instant::fromUnix(1700000000);  // 22:13:20 UTC
    merged.latencyMs = 12;
    merged.responseBytes = 2048;
    merged.statusCode = 200;
    auto plain = request("quillmere.app");
    plain.responseBytes = 0;
    NetworkLogStore store;
    store.setEntries({merged, plain});
    Pane pane(store);
    auto rows = pane.rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].time, "22:13:20");
    EXPECT_EQ(rows[0].contentBadge, (Pane::Badge{"content · local", Tint::green}));
    EXPECT_EQ(rows[0].repeatMark, "×3");
    EXPECT_EQ(rows[0].latency, "12 ms");
    EXPECT_EQ(rows[0].requestLine, "POST localhost:11434/v1/chat");
    EXPECT_EQ(rows[0].size, "· 2 KB");
    EXPECT_TRUE(rows[0].dividerBelow);
    EXPECT_FALSE(rows[1].contentBadge);
    EXPECT_FALSE(rows[1].repeatMark);
    EXPECT_FALSE(rows[1].latency);
    EXPECT_FALSE(rows[1].size);
    EXPECT_FALSE(rows[1].statusBadge);
    EXPECT_FALSE(rows[1].dividerBelow);

    auto destinations = Pane::knownDestinations();
    ASSERT_EQ(destinations.size(), 9u);
    EXPECT_EQ(destinations[2].host, "Your custom endpoint");
    EXPECT_TRUE(destinations[7].dividerBelow);
    EXPECT_FALSE(destinations[8].dividerBelow);

    pane.clear();
    EXPECT_TRUE(store.entries().empty());
}

}  // namespace
