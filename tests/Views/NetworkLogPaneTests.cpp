#include "Services/NetworkLogStore.hpp"
#include "Views/Preferences/NetworkLogPane.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>

#include <regex>

namespace quillmere {
namespace {

NetworkLogEntry entry(std::string purpose, std::string host, NetworkContentClass content,
                      NetworkContentDisposition disposition) {
    NetworkLogEntry e;
    e.date = Instant{800000000.0};
    e.purpose = std::move(purpose);
    e.method = "POST";
    e.host = std::move(host);
    e.path = "/v1/chat/completions";
    e.content = content;
    e.disposition = disposition;
    return e;
}

class NetworkLogPaneTest : public ::testing::Test {
protected:
    // The frame of a card, found by its role on the page.
    QWidget* card(const char* role) const {
        for (auto* widget : pane->findChildren<QWidget*>()) {
            if (widget->property("role").toString() == role) return widget;
        }
        return nullptr;
    }
    // The widgets named `name` directly inside a card, in the order they are laid out.
    std::vector<QWidget*> laidOut(const char* role, const char* name) const {
        std::vector<QWidget*> out;
        QLayout* layout = card(role)->layout();
        for (int i = 0; i < layout->count(); ++i) {
            QWidget* widget = layout->itemAt(i)->widget();
            if (widget != nullptr && widget->objectName() == name) out.push_back(widget);
        }
        return out;
    }
    std::vector<QWidget*> rows() const { return laidOut("requests", "entryRow"); }
    static QLabel* part(QWidget* row, const char* name) { return row->findChild<QLabel*>(name); }
    static std::string text(QLabel* label) { return label ? label->text().toStdString() : "<none>"; }
    static std::string tint(QLabel* label) {
        return label ? label->property("tint").toString().toStdString() : "<none>";
    }
    QLabel* label(const char* name) const { return pane->findChild<QLabel*>(name); }
    QPushButton* clearButton() const { return pane->findChild<QPushButton*>("clearButton"); }
    void render() {
        QApplication::processEvents();
        QApplication::processEvents();
    }
    // The divider laid out right after a row.
    QWidget* dividerAfter(const char* role, QWidget* row) const {
        QLayout* layout = card(role)->layout();
        const int index = layout->indexOf(row);
        if (index < 0 || index + 1 >= layout->count()) return nullptr;
        QWidget* next = layout->itemAt(index + 1)->widget();
        return next && next->objectName() == "settingsRowDivider" ? next : nullptr;
    }

    void SetUp() override {
        pane = std::make_unique<NetworkLogPane>(store);
        pane->resize(640, 900);
        pane->show();
    }

    NetworkLogStore store;
    std::unique_ptr<NetworkLogPane> pane;
};

TEST_F(NetworkLogPaneTest, EmptyLogShowsIntroEmptyCardAndClosedDestinations) {
    EXPECT_EQ(text(label("intro")), "Every network request this app makes. Cleared when the app quits.");
    EXPECT_FALSE(card("sessionSummary")->isVisible());
    EXPECT_FALSE(clearButton()->isVisible());
    EXPECT_TRUE(card("emptyRequests")->isVisible());
    EXPECT_EQ(text(label("emptyText")), "No requests yet this session.");
    EXPECT_FALSE(card("requests")->isVisible());
    EXPECT_EQ(pane->findChild<QLabel*>("settingsSectionHeader")->text().toStdString(), "Requests this session");

    EXPECT_FALSE(pane->destinationsExpanded());
    EXPECT_EQ(pane->findChild<QToolButton*>("disclosureToggle")->text().toStdString(), "Where this app connects");
    EXPECT_FALSE(card("destinations")->isVisible());
}

TEST_F(NetworkLogPaneTest, ShowsSummaryAndOneRowPerEntryInStoreOrder) {
    auto local = entry("Local summary", "127.0.0.1:11434", NetworkContentClass::userContent,
                       NetworkContentDisposition::stayedOnThisMac);
    local.statusCode = 204;
    local.latencyMs = 12;
    local.responseBytes = 1024;
    auto warmup =
        entry("Warm-up", "api.example.com", NetworkContentClass::metadataOnly, NetworkContentDisposition::noContent);
    warmup.count = 3;
    warmup.responseBytes = 0;
    auto failed = entry("Upload", "hooks.example.net", NetworkContentClass::userContent,
                        NetworkContentDisposition::unexpectedEgress);
    failed.statusCode = 200;
    failed.errorDescription = "The request timed out.";
    auto refused =
        entry("Probe", "localhost:8080", NetworkContentClass::metadataOnly, NetworkContentDisposition::noContent);
    refused.errorDescription = "Could not connect to the server.";
    store.setEntries({local, warmup, failed, refused});
    render();

    // Summary: an unexpected destination wins.
    ASSERT_TRUE(card("sessionSummary")->isVisible());
    EXPECT_EQ(
        text(label("summaryText")),
        "6 requests this session. 2 carried your transcript or content, and hooks.example.net is not a destination "
        "any of your AI settings route to. Please report this. The rest was metadata (connection warm-ups).");
    EXPECT_EQ(label("summaryIcon")->property("symbol").toString().toStdString(), "exclamationmark.triangle.fill");
    EXPECT_EQ(tint(label("summaryIcon")), "orange");
    EXPECT_FALSE(label("summaryIcon")->pixmap().isNull());
    EXPECT_TRUE(clearButton()->isVisible());
    EXPECT_FALSE(card("emptyRequests")->isVisible());

    const auto list = rows();
    ASSERT_EQ(list.size(), 4u);
    struct Expect {
        std::string purpose, badge, badgeTint, repeat, latency, status, statusTint, size, error;
    };
    const std::vector<Expect> expected = {
        {"Local summary", "content · local", "green", "<none>", "12 ms", "204", "green", "· 1 KB", "<none>"},
        {"Warm-up", "<none>", "<none>", "×3", "<none>", "<none>", "<none>", "<none>", "<none>"},
        {"Upload", "content · unexpected", "orange", "<none>", "<none>", "200", "red", "<none>",
         "The request timed out."},
        {"Probe", "<none>", "<none>", "<none>", "<none>", "failed", "red", "<none>",
         "Could not connect to the server."},
    };
    for (std::size_t i = 0; i < list.size(); ++i) {
        QWidget* row = list[i];
        const auto& e = expected[i];
        SCOPED_TRACE(e.purpose);
        EXPECT_EQ(text(part(row, "purpose")), e.purpose);
        EXPECT_TRUE(std::regex_match(text(part(row, "time")), std::regex(R"(\d\d:\d\d:\d\d)")));
        EXPECT_EQ(text(part(row, "contentBadge")), e.badge);
        EXPECT_EQ(tint(part(row, "contentBadge")), e.badgeTint);
        EXPECT_EQ(text(part(row, "repeatMark")), e.repeat);
        EXPECT_EQ(text(part(row, "latency")), e.latency);
        EXPECT_EQ(text(part(row, "statusBadge")), e.status);
        EXPECT_EQ(tint(part(row, "statusBadge")), e.statusTint);
        EXPECT_EQ(text(part(row, "size")), e.size);
        EXPECT_EQ(text(part(row, "error")), e.error);
        EXPECT_EQ(part(row, "requestLine")->property("fullText").toString().toStdString(),
                  "POST " + store.entries()[i].host + "/v1/chat/completions");
        QWidget* divider = dividerAfter("requests", row);
        ASSERT_NE(divider, nullptr);
        EXPECT_EQ(divider->isVisible(), i + 1 < list.size()) << "no divider under the last row";
    }
}

TEST_F(NetworkLogPaneTest, FollowsTheStoreAndRebuildsOnlyChangedRows) {
    auto first = entry("Summary", "api.example.com", NetworkContentClass::userContent,
                       NetworkContentDisposition::sentAsConfigured);
    first.statusCode = 200;
    store.append(first, false);
    render();
    ASSERT_EQ(rows().size(), 1u);
    QWidget* firstRow = rows()[0];
    EXPECT_EQ(label("summaryIcon")->property("symbol").toString().toStdString(), "paperplane.fill");

    auto local =
        entry("Local", "localhost:1234", NetworkContentClass::metadataOnly, NetworkContentDisposition::noContent);
    local.statusCode = 200;
    store.append(local, false);
    render();
    auto list = rows();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(text(part(list[0], "purpose")), "Local");  // newest first
    EXPECT_EQ(list[1], firstRow);                        // untouched entry, same row

    // A repeat of the newest request merges into it: that row alone changes.
    auto again = local;
    again.id = Uuid::random();
    again.latencyMs = 30;
    store.append(again, false);
    render();
    list = rows();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(text(part(list[0], "repeatMark")), "×2");
    EXPECT_EQ(text(part(list[0], "latency")), "30 ms");
    EXPECT_EQ(list[1], firstRow);
    EXPECT_EQ(text(label("summaryText")).rfind("3 requests this session. 1 carried", 0), 0u)
        << text(label("summaryText"));
}

TEST_F(NetworkLogPaneTest, ClearEmptiesTheLogAndNothingElse) {
    auto e =
        entry("Summary", "api.example.com", NetworkContentClass::metadataOnly, NetworkContentDisposition::noContent);
    e.statusCode = 200;
    store.append(e, true);
    render();
    ASSERT_TRUE(clearButton()->isVisible());
    const auto contact = store.lastContact("api.example.com");
    ASSERT_TRUE(contact);

    clearButton()->click();
    EXPECT_TRUE(store.entries().empty());
    EXPECT_EQ(store.lastContact("api.example.com"), contact);
    EXPECT_TRUE(rows().empty());
    EXPECT_TRUE(card("emptyRequests")->isVisible());
    EXPECT_FALSE(card("sessionSummary")->isVisible());
    EXPECT_FALSE(clearButton()->isVisible());
    render();  // the store's own announcement changes nothing more
    EXPECT_TRUE(card("emptyRequests")->isVisible());
}

TEST_F(NetworkLogPaneTest, DestinationsOpenToTheNineKnownRowsAndTheNote) {
    pane->findChild<QToolButton*>("disclosureToggle")->click();
    EXPECT_TRUE(pane->destinationsExpanded());
    EXPECT_TRUE(pane->model().destinationsExpanded);
    ASSERT_TRUE(card("destinations")->isVisible());

    const auto known = NetworkLogPaneModel::knownDestinations();
    const auto shown = laidOut("destinations", "destinationRow");
    ASSERT_EQ(shown.size(), 9u);
    for (std::size_t i = 0; i < shown.size(); ++i) {
        EXPECT_EQ(text(part(shown[i], "host")), known[i].host);
        EXPECT_EQ(text(part(shown[i], "detail")), known[i].detail);
        EXPECT_EQ(dividerAfter("destinations", shown[i]) != nullptr, i + 1 < shown.size());
    }
    EXPECT_EQ(text(label("destinationsNote")),
              "Requests made by the background agent (MCP) server appear in the log prefixed “MCP”. Verifiable with a "
              "network monitor like Little Snitch.");

    pane->setDestinationsExpanded(false);
    EXPECT_FALSE(card("destinations")->isVisible());
}

TEST(NetworkLogPaneInScrollArea, BuildsRowsABatchAtATimeAsTheyComeOnScreen) {
    NetworkLogStore store;
    std::vector<NetworkLogEntry> entries;
    for (int i = 0; i < 100; ++i) {
        entries.push_back(entry("Request " + std::to_string(i), "api.example.com", NetworkContentClass::metadataOnly,
                                NetworkContentDisposition::noContent));
        entries.back().statusCode = 200;
    }
    store.setEntries(entries);
    QScrollArea area;
    area.setWidgetResizable(true);
    auto* pane = new NetworkLogPane(store);
    area.setWidget(pane);
    area.resize(640, 600);
    area.show();
    const auto builtRows = [&] { return pane->findChildren<QWidget*>("entryRow").size(); };
    const auto settle = [] {
        for (int i = 0; i < 5; ++i) QApplication::processEvents();
    };
    settle();
    const auto firstBatch = builtRows();
    EXPECT_GT(firstBatch, 0);
    EXPECT_LT(firstBatch, 100);

    // Scrolling to the end of the built rows builds the next batch, until every row is there.
    for (int round = 0; round < 10 && builtRows() < 100; ++round) {
        area.verticalScrollBar()->setValue(area.verticalScrollBar()->maximum());
        settle();
    }
    EXPECT_EQ(builtRows(), 100);
    EXPECT_TRUE(pane->findChild<QWidget*>("moreRows")->isHidden());

    // A new request keeps the rows already on hand.
    auto latest =
        entry("Latest", "api.example.com", NetworkContentClass::metadataOnly, NetworkContentDisposition::noContent);
    store.append(latest, false);
    settle();
    EXPECT_EQ(builtRows(), 101);
}

}  // namespace
}  // namespace quillmere
