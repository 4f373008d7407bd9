#include "Platform/Http/HttpClient.hpp"

#include "support/LoopbackHttpServer.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace quillmere::http;
using quillmere::testing::LoopbackHttpServer;

namespace {

HttpRequest req(std::string url, double timeout = 60) {
    HttpRequest r;
    r.url = std::move(url);
    r.timeoutSeconds = timeout;
    return r;
}

class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_.server().Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.set_header("X-If-Range", req.get_header_value("If-Range"));
            res.set_header("X-Auth", req.get_header_value("Authorization"));
            res.set_content("hello", "text/plain");
        });
        server_.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("{\"error\":\"nope\"}", "application/json");
        });
        server_.server().Get("/redirect",
                             [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo"); });
        server_.server().Get(
            "/away", [this](const httplib::Request&, httplib::Response& res) { res.set_redirect(awayTarget_); });
        server_.server().Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/octet-stream",
                                             [this](size_t offset, httplib::DataSink& sink) {
                                                 if (offset == 0) sink.write("abc", 3);
                                                 // Hold the connection open without sending more.
                                                 for (int i = 0; i < 200 && !release_.load(); ++i) {
                                                     std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                                 }
                                                 sink.done();
                                                 return true;
                                             });
        });
        server_.start();
    }
    void TearDown() override {
        release_ = true;
        server_.stop();
    }

    LoopbackHttpServer server_;
    std::atomic<bool> release_{false};
    std::string awayTarget_;
};

TEST_F(HttpClientTest, SendsHeadersAndReadsStatusHeadersAndBody) {
    HttpClient client;
    HttpRequest request;
    request.url = server_.baseUrl() + "/echo";
    request.headers.add("If-Range", "\"v1\"");
    request.headers.add("Authorization", "Bearer ");
    auto response = client.send(request);
    EXPECT_EQ(response.statusCode, 200);
    EXPECT_TRUE(response.isHttp);
    EXPECT_EQ(response.body, "hello");
    EXPECT_EQ(response.headers.get("x-if-range"), "\"v1\"");
    // An empty token still goes out as a header with the bare "Bearer" word.
    EXPECT_EQ(response.headers.get("X-AUTH").value_or("?").rfind("Bearer", 0), 0u);
    EXPECT_EQ(response.headers.get("content-type"), "text/plain");
    EXPECT_EQ(response.expectedContentLength, 5);
}

TEST_F(HttpClientTest, ErrorStatusIsAResponseNotAnException) {
    HttpClient client;
    auto response = client.send(req(server_.baseUrl() + "/missing"));
    EXPECT_EQ(response.statusCode, 404);
    EXPECT_EQ(response.body, "{\"error\":\"nope\"}");
}

TEST_F(HttpClientTest, FollowsRedirectsAndReportsFinalUrl) {
    HttpClient client;
    auto response = client.send(req(server_.baseUrl() + "/redirect"));
    EXPECT_EQ(response.statusCode, 200);
    EXPECT_EQ(response.url, server_.baseUrl() + "/echo");

    // A redirect within the origin keeps the credentials; one to another origin (as a hub's
    // file redirect to its storage host) must not carry them along.
    LoopbackHttpServer other;
    other.server().Get("/echo", [](const httplib::Request& r, httplib::Response& res) {
        res.set_content(r.has_header("Authorization") ? "leaked" : "clean", "text/plain");
    });
    other.start();
    awayTarget_ = other.baseUrl() + "/echo";
    for (const auto& [path, expected] : {std::pair{"/redirect", "Bearer token"}, std::pair{"/away", "clean"}}) {
        HttpRequest request = req(server_.baseUrl() + path);
        request.headers.add("Authorization", "Bearer token");
        auto answer = client.send(request);
        const std::string seen =
            path == std::string("/redirect") ? answer.headers.get("X-Auth").value_or("") : answer.body;
        EXPECT_EQ(seen, expected) << path;
    }
    other.stop();
}

TEST_F(HttpClientTest, StreamDeliversHeadBeforeBodyAndHandlerErrorsPropagate) {
    HttpClient client;
    std::string order;
    HttpStreamHandler handler;
    handler.onResponse = [&](const HttpResponseHead& head) { order += "head" + std::to_string(head.statusCode); };
    handler.onData = [&](const char* d, std::size_t n) { order += "+" + std::string(d, n); };
    client.stream(req(server_.baseUrl() + "/echo"), handler);
    EXPECT_EQ(order, "head200+hello");

    handler.onData = [](const char*, std::size_t) { throw std::runtime_error("disk full"); };
    EXPECT_THROW(
        {
            try {
                client.stream(req(server_.baseUrl() + "/echo"), handler);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "disk full");
                throw;
            }
        },
        std::runtime_error);
}

TEST_F(HttpClientTest, StopTokenCancelsARunningTransfer) {
    HttpClient client;
    std::stop_source source;
    HttpStreamHandler handler;
    handler.onData = [&](const char*, std::size_t) { source.request_stop(); };
    try {
        client.stream(req(server_.baseUrl() + "/stall"), handler, source.get_token());
        FAIL() << "expected cancellation";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpError::Kind::cancelled);
    }
}

TEST_F(HttpClientTest, IdleTimeoutEndsAStalledTransfer) {
    HttpClient client;
    HttpRequest request = req(server_.baseUrl() + "/stall");
    request.timeoutSeconds = 0.2;
    try {
        client.send(request);
        FAIL() << "expected a timeout";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpError::Kind::timedOut);
    }
}

TEST(HttpClientProxy, RequestsGoThroughTheProxyOfTheirScheme) {
    LoopbackHttpServer proxy;
    std::string seenTarget;
    proxy.server().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
        seenTarget = req.target;
        res.set_content("via proxy", "text/plain");
    });
    proxy.start();
    HttpClientOptions options;
    options.proxies["http"] = "127.0.0.1:" + std::to_string(proxy.port());
    HttpClient client(options);
    auto response = client.send(req("http://hub.invalid/o/m/resolve/main/a.bin"));
    EXPECT_EQ(response.body, "via proxy");
    EXPECT_EQ(seenTarget, "http://hub.invalid/o/m/resolve/main/a.bin");
}

TEST(HttpClientErrors, ClosedPortAndFileUrls) {
    HttpClient client;
    int closedPort = 0;
    {
        LoopbackHttpServer probe;
        probe.start();
        closedPort = probe.port();
    }
    try {
        client.send(req("http://127.0.0.1:" + std::to_string(closedPort) + "/x", 5));
        FAIL() << "expected a connection failure";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpError::Kind::cannotConnectToHost);
    }
    // A file URL answers without HTTP: no status code.
    auto response = client.send(req("file:///proc/self/status"));
    EXPECT_FALSE(response.isHttp);
    EXPECT_EQ(response.statusCode, 0);
    EXPECT_FALSE(response.body.empty());
}

}  // namespace
