#include "Sonwright/Shared/Download/DownloadTypes.hpp"
#include "Sonwright/Shared/Download/HFClient.hpp"
#include "Sonwright/Shared/Download/HFTreeLister.hpp"
#include "Sonwright/Shared/Download/ModelRegistry.hpp"

#include "Sonwright/support/LogCapture.hpp"
#include "Sonwright/support/LoopbackHub.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ctime>

using namespace sonwright;
using quillmere::http::HttpResponseHead;
using quillmere::testing::ScopedEnv;
using sonwright::testing::LogCapture;
using sonwright::testing::LoopbackHub;

namespace {

HttpResponseHead withHeader(const std::string& name, const std::string& value) {
    HttpResponseHead head;
    head.isHttp = true;
    head.statusCode = 200;
    head.headers.add(name, value);
    return head;
}

TEST(HFClient, RetryAfter) {
    EXPECT_EQ(HFClient::retryAfter(withHeader("Retry-After", "120")), 120.0);
    EXPECT_EQ(HFClient::retryAfter(withHeader("retry-after", "-5")), 0.0);
    EXPECT_EQ(HFClient::retryAfter(withHeader("Retry-After", " 120")), std::nullopt);
    EXPECT_EQ(HFClient::retryAfter(withHeader("Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT")), 0.0);
    EXPECT_EQ(HFClient::retryAfter(withHeader("Retry-After", "soon")), std::nullopt);
    EXPECT_EQ(HFClient::retryAfter(HttpResponseHead{}), std::nullopt);

    char future[64];
    std::time_t later = std::time(nullptr) + 3600;
    std::tm tm{};
    gmtime_r(&later, &tm);
    std::strftime(future, sizeof future, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    auto wait = HFClient::retryAfter(withHeader("Retry-After", future));
    ASSERT_TRUE(wait);
    EXPECT_NEAR(*wait, 3600, 5);
}

TEST(HFClient, NextPageURL) {
    struct Case {
        std::string link;
        std::optional<std::string> next;
    };
    const Case cases[] = {
        {"<https://hub.test/a?cursor=2>; rel=\"next\"", "https://hub.test/a?cursor=2"},
        {"<https://hub.test/a?cursor=2>; REL=next", "https://hub.test/a?cursor=2"},
        {"<https://hub.test/p>; rel=\"prev\", <https://hub.test/n>; rel=\"next\"", "https://hub.test/n"},
        {"<https://hub.test/x?a=1,2>; rel=\"prev next\"", "https://hub.test/x?a=1,2"},
        {"<https://hub.test/p>; rel=\"prev\"", std::nullopt},
        {"no brackets", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(HFClient::nextPageURL(withHeader("Link", c.link)), c.next) << c.link;
    EXPECT_EQ(HFClient::nextPageURL(HttpResponseHead{}), std::nullopt);
}

TEST(HFClient, HtmlSniffingAndJsonCheck) {
    EXPECT_TRUE(HFClient::looksLikeHTML("\n\n  <!DOCTYPE HTML><html>"));
    EXPECT_TRUE(HFClient::looksLikeHTML("<html><body>"));
    EXPECT_TRUE(HFClient::looksLikeHTML("<?xml version=\"1.0\"?>"));
    EXPECT_FALSE(HFClient::looksLikeHTML("[{\"path\":\"a\"}]"));
    EXPECT_FALSE(HFClient::looksLikeHTML(std::string(600, ' ') + "<html>"));

    EXPECT_NO_THROW(HFClient::validateJSONResponse("[]", "sub"));
    try {
        HFClient::validateJSONResponse("  <div>" + std::string(200, 'x'), "sub");
        FAIL();
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.kind(), DownloadError::Kind::htmlErrorResponse);
        EXPECT_EQ(e.snippet().size(), 100u);
        EXPECT_EQ(e.snippet().rfind("<div>", 0), 0u);
    }
    // Not valid UTF-8 and not HTML: passes; not valid UTF-8 but HTML: empty snippet.
    EXPECT_NO_THROW(HFClient::validateJSONResponse(std::string("[\xff\xfe]"), "sub"));
    try {
        HFClient::validateJSONResponse(std::string("<html>\xff"), "sub");
        FAIL();
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.snippet(), "");
    }
}

TEST(HFClient, TokenPrecedenceKeepsEmptyValues) {
    ScopedEnv a("HF_TOKEN", std::nullopt), b("HUGGING_FACE_HUB_TOKEN", std::nullopt),
        c("HUGGINGFACEHUB_API_TOKEN", "third");
    EXPECT_EQ(HFClient::huggingFaceToken(), "third");
    ScopedEnv d("HUGGING_FACE_HUB_TOKEN", "second");
    EXPECT_EQ(HFClient::huggingFaceToken(), "second");
    ScopedEnv e("HF_TOKEN", "");
    EXPECT_EQ(HFClient::huggingFaceToken(), "");
}

class TreeListerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ModelRegistry::setBaseURL(hub.baseUrl());
        HFClient::setOfflineMode(false);
    }
    void TearDown() override {
        ModelRegistry::setBaseURL(std::nullopt);
        HFClient::setOfflineMode(false);
    }
    std::vector<RemoteFile> list(const std::string& start, HFTreeLister::IncludeFilter filter = nullptr) {
        if (!filter) filter = [](const std::string&, bool) { return true; };
        return HFTreeLister::listTree("o/m", start, filter, HFTreeLister::fetch(HFClient::session()));
    }
    ScopedEnv token{"HF_TOKEN", "secret"};
    LoopbackHub hub;
    // The token may go to this loopback hub (host and port), nowhere else.
    ScopedEnv trusted{"SONWRIGHT_HUB_TOKEN_HOSTS", hub.baseUrl().substr(hub.baseUrl().find("://") + 3)};
};

TEST_F(TreeListerTest, DepthFirstPaginatedAndPrunedByFilter) {
    hub.setPageSize(2);
    hub.addFile("o/m", "a.json", "{}");
    hub.addFile("o/m", "b/one.bin", "1");
    hub.addFile("o/m", "b/two.bin", "22");
    hub.addFile("o/m", "b/c/three.bin", "333");
    hub.addFile("o/m", "skip/four.bin", "4444");
    hub.addFile("o/m", "z.txt", "z");
    hub.addRawEntry("o/m", "", R"({"type":"file","path":"nosize.bin"})");
    hub.addRawEntry("o/m", "", R"({"type":"file","path":"fraction.bin","size":1.5})");
    hub.addRawEntry("o/m", "", R"({"type":"file","size":3})");
    hub.addRawEntry("o/m", "", R"({"type":"link","path":"l"})");

    auto files = list("", [](const std::string& p, bool) { return p.rfind("skip", 0) != 0; });
    std::vector<RemoteFile> expected = {{"a.json", 2}, {"b/c/three.bin", 3}, {"b/one.bin", 1},    {"b/two.bin", 2},
                                        {"z.txt", 1},  {"nosize.bin", -1},   {"fraction.bin", -1}};
    EXPECT_EQ(files, expected);
    EXPECT_EQ(hub.count("/api/models/o/m/tree/main/skip"), 0u);
    for (const auto& r : hub.requests()) EXPECT_EQ(r.authorization, "Bearer secret");
}

TEST_F(TreeListerTest, StartFolderAndErrors) {
    hub.addFile("o/m", "a/b/x.bin", "x");
    EXPECT_EQ(list("a/b"), (std::vector<RemoteFile>{{"a/b/x.bin", 1}}));
    EXPECT_EQ(hub.requests().back().path, "/api/models/o/m/tree/main/a/b");

    auto expectKind = [&](DownloadError::Kind kind) -> std::string {
        try {
            list("");
        } catch (const DownloadError& e) {
            EXPECT_EQ(e.kind(), kind) << e.what();
            return e.what();
        }
        ADD_FAILURE() << "expected an error";
        return {};
    };
    const std::string root = "/api/models/o/m/tree/main";
    hub.script(root, LoopbackHub::answer(429, "{}", "application/json", {{"Retry-After", "5"}}));
    EXPECT_EQ(expectKind(DownloadError::Kind::rateLimited),
              "Hugging Face rate limit encountered: Rate limited while listing files (HTTP 429)");
    hub.script(root, LoopbackHub::answer(404, R"({"error":"Repository not found"})"));
    expectKind(DownloadError::Kind::invalidResponse);
    hub.script(root, LoopbackHub::answer(502, "\n<!DOCTYPE html><title>Bad gateway</title>", "text/html"));
    expectKind(DownloadError::Kind::htmlErrorResponse);
    hub.script(root, LoopbackHub::answer(200, "not json", "application/json"));
    EXPECT_THROW(list(""), nlohmann::json::parse_error);

    const auto before = hub.requests().size();
    HFClient::setOfflineMode(true);
    try {
        list("");
        FAIL();
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.kind(), DownloadError::Kind::networkDisabled);
        EXPECT_EQ(e.operation(), "listTree(/api/models/o/m/tree/main)");
    }
    EXPECT_EQ(hub.requests().size(), before);
}

TEST_F(TreeListerTest, TokenStaysWithTheHubWhenALinkPointsElsewhere) {
    LoopbackHub elsewhere;
    elsewhere.addFile("o/m", "b", "bb");
    const std::string root = "/api/models/o/m/tree/main";
    hub.script(root, LoopbackHub::answer(200, R"([{"type":"file","path":"a","size":1}])", "application/json",
                                         {{"Link", "<" + elsewhere.baseUrl() + root + ">; rel=\"next\""}}));
    EXPECT_EQ(list(""), (std::vector<RemoteFile>{{"a", 1}, {"b", 2}}));
    ASSERT_EQ(hub.requests().size(), 1u);
    EXPECT_EQ(hub.requests()[0].authorization, "Bearer secret");
    ASSERT_EQ(elsewhere.requests().size(), 1u);
    EXPECT_EQ(elsewhere.requests()[0].authorization, std::nullopt);
}

TEST_F(TreeListerTest, FolderThatListsItselfIsNotEnteredAgain) {
    LogCapture logs;
    hub.addFile("o/m", "a/x.bin", "x");
    hub.addRawEntry("o/m", "a", R"({"type":"directory","path":"a"})");
    hub.addRawEntry("o/m", "a", R"({"type":"directory","path":"b"})");
    EXPECT_EQ(list(""), (std::vector<RemoteFile>{{"a/x.bin", 1}}));
    EXPECT_EQ(hub.count("/api/models/o/m/tree/main/a"), 1u);
    EXPECT_EQ(hub.count("/api/models/o/m/tree/main/b"), 0u);
    EXPECT_EQ(logs.messages(AppLogger::Level::warning).size(), 2u);
}

TEST_F(TreeListerTest, RepeatingCursorStopsWithWarning) {
    LogCapture logs;
    const std::string root = "/api/models/o/m/tree/main";
    hub.script(root, LoopbackHub::answer(200, R"([{"type":"file","path":"a","size":1}])", "application/json",
                                         {{"Link", "<" + hub.baseUrl() + root + ">; rel=\"next\""}}));
    EXPECT_EQ(list(""), (std::vector<RemoteFile>{{"a", 1}}));
    auto warnings = logs.messages(AppLogger::Level::warning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0],
              "Pagination cursor for repo root repeats " + hub.baseUrl() + root + "; stopping after 1 page(s).");
}

}  // namespace
