#pragma once

#include "Platform/Http/HttpHeaders.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <stop_token>
#include <string>

namespace quillmere::http {

struct HttpRequest {
    std::string url;
    std::string method = "GET";
    HttpHeaders headers;
    std::string body;
    // Longest time without any bytes moving (connecting included) before the transfer fails
    // with `timedOut`; 0 or less means no limit.
    double timeoutSeconds = 60.0;
    bool followRedirects = true;
};

struct HttpResponseHead {
    // 0 when the transfer was not HTTP (a file URL, for instance).
    long statusCode = 0;
    bool isHttp = false;
    std::string url;  // the final URL, after redirects
    HttpHeaders headers;
    // The announced body length, -1 when the server did not announce one.
    std::int64_t expectedContentLength = -1;
};

struct HttpResponse : HttpResponseHead {
    std::string body;
};

class HttpError : public std::runtime_error {
public:
    // The transport failures a caller may want to tell apart (and retry).
    enum class Kind {
        cancelled,
        timedOut,
        cannotConnectToHost,
        cannotFindHost,
        networkConnectionLost,
        dnsLookupFailed,
        secureConnectionFailed,
        resourceUnavailable,
        badURL,
        unsupportedURL,
        tooManyRedirects,
        other,
    };

    HttpError(Kind kind, std::string message, int curlCode = 0)
        : std::runtime_error(std::move(message)), kind_(kind), curlCode_(curlCode) {}
    Kind kind() const { return kind_; }
    int curlCode() const { return curlCode_; }

private:
    Kind kind_;
    int curlCode_;
};

// What a streamed transfer does with what arrives. `onResponse` is called once, with the
// final response head, before any body byte; `onData` with each piece of the body. Either
// may throw: the transfer stops and the exception leaves `stream` unchanged.
struct HttpStreamHandler {
    std::function<void(const HttpResponseHead&)> onResponse;
    std::function<void(const char* data, std::size_t size)> onData;
};

struct HttpClientOptions {
    // Proxy per URL scheme ("http", "https") as "host:port". When empty, libcurl's own
    // reading of the proxy environment variables applies.
    std::map<std::string, std::string> proxies;
    std::string userAgent = "Quillmere";
};

// Blocking HTTP requests, each on the calling thread. A client holds only its options and
// may be shared by any number of threads.
class HttpClient {
public:
    explicit HttpClient(HttpClientOptions options = {});

    // The whole body in memory, whatever the status.
    HttpResponse send(const HttpRequest& request, std::stop_token stop = {}) const;

    // The body through the handler; returns the head once the transfer has ended.
    HttpResponseHead stream(const HttpRequest& request, const HttpStreamHandler& handler,
                            std::stop_token stop = {}) const;

    const HttpClientOptions& options() const { return options_; }

private:
    HttpClientOptions options_;
};

}  // namespace quillmere::http
