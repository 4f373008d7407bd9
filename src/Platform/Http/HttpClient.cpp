#include "Platform/Http/HttpClient.hpp"

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

namespace quillmere::http {

namespace {

void globalInitOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpError::Kind kindForCurlCode(CURLcode code) {
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return HttpError::Kind::timedOut;
    case CURLE_COULDNT_CONNECT:
        return HttpError::Kind::cannotConnectToHost;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return HttpError::Kind::cannotFindHost;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return HttpError::Kind::networkConnectionLost;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
        return HttpError::Kind::secureConnectionFailed;
    case CURLE_URL_MALFORMAT:
        return HttpError::Kind::badURL;
    case CURLE_UNSUPPORTED_PROTOCOL:
        return HttpError::Kind::unsupportedURL;
    case CURLE_TOO_MANY_REDIRECTS:
        return HttpError::Kind::tooManyRedirects;
    case CURLE_FILE_COULDNT_READ_FILE:
    case CURLE_REMOTE_FILE_NOT_FOUND:
        return HttpError::Kind::resourceUnavailable;
    default:
        return HttpError::Kind::other;
    }
}

std::string trim(std::string s) {
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && isSpace(s.back())) s.pop_back();
    std::size_t i = 0;
    while (i < s.size() && isSpace(s[i])) ++i;
    return s.substr(i);
}

bool isHttpUrl(const std::string& url) {
    auto lower = url.substr(0, 8);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
}

std::string schemeOf(const std::string& url) {
    auto pos = url.find("://");
    if (pos == std::string::npos) return {};
    std::string s = url.substr(0, pos);
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// One transfer's state, shared by libcurl's callbacks on the calling thread and the stop
// callback on whatever thread cancels.
struct Transfer {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    const HttpStreamHandler* handler = nullptr;
    HttpResponseHead head;
    HttpHeaders pendingHeaders;
    long pendingStatus = 0;
    bool headDelivered = false;
    std::exception_ptr callbackError;
    std::atomic<bool> cancelRequested{false};
    std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();
    curl_off_t lastDownloaded = 0;
    curl_off_t lastUploaded = 0;
    double idleTimeout = 0;
    bool timedOut = false;

    void deliverHead() {
        if (headDelivered) return;
        headDelivered = true;
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        head.statusCode = code;
        head.headers = pendingHeaders;
        char* effective = nullptr;
        if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
            head.url = effective;
        }
        head.isHttp = isHttpUrl(head.url);
        if (!head.isHttp) head.statusCode = 0;
        curl_off_t length = -1;
        if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK) {
            head.expectedContentLength = length;
        }
        if (handler && handler->onResponse) handler->onResponse(head);
    }

    static size_t onHeader(char* buffer, size_t size, size_t count, void* user) {
        auto* self = static_cast<Transfer*>(user);
        std::string line(buffer, size * count);
        if (line.rfind("HTTP/", 0) == 0) {
            // A new response (after a redirect or an interim 1xx): start its fields afresh.
            self->pendingHeaders.clear();
            return size * count;
        }
        auto colon = line.find(':');
        if (colon != std::string::npos) {
            self->pendingHeaders.add(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
        }
        return size * count;
    }

    static size_t onWrite(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Transfer*>(user);
        const size_t bytes = size * count;
        try {
            self->deliverHead();
            if (self->handler && self->handler->onData && bytes > 0) self->handler->onData(data, bytes);
        } catch (...) {
            self->callbackError = std::current_exception();
            return CURL_WRITEFUNC_ERROR;
        }
        return bytes;
    }

    static int onProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
        auto* self = static_cast<Transfer*>(user);
        if (self->cancelRequested.load()) return 1;
        auto now = std::chrono::steady_clock::now();
        if (dlnow != self->lastDownloaded || ulnow != self->lastUploaded) {
            self->lastDownloaded = dlnow;
            self->lastUploaded = ulnow;
            self->lastActivity = now;
        } else if (self->idleTimeout > 0 &&
                   std::chrono::duration<double>(now - self->lastActivity).count() > self->idleTimeout) {
            self->timedOut = true;
            return 1;
        }
        return 0;
    }
};

struct EasyDeleter {
    void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
    void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};

}  // namespace

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) { globalInitOnce(); }

HttpResponseHead HttpClient::stream(const HttpRequest& request, const HttpStreamHandler& handler,
                                    std::stop_token stop) const {
    if (stop.stop_requested()) throw HttpError(HttpError::Kind::cancelled, "cancelled");

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) throw HttpError(HttpError::Kind::other, "could not start an HTTP transfer");

    Transfer transfer;
    transfer.easy = easy.get();
    transfer.multi = multi.get();
    transfer.handler = &handler;
    transfer.idleTimeout = request.timeoutSeconds;

    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https,file");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 20L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // No Accept-Encoding: a ranged request must address the bytes of the file itself.
    if (!options_.userAgent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, options_.userAgent.c_str());
    if (request.timeoutSeconds > 0) {
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeoutSeconds * 1000.0) + 1);
    }
    auto proxy = options_.proxies.find(schemeOf(request.url));
    if (proxy != options_.proxies.end()) curl_easy_setopt(e, CURLOPT_PROXY, proxy->second.c_str());

    if (request.method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET") {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }

    std::unique_ptr<curl_slist, SlistDeleter> headerList;
    for (const auto& [name, value] : request.headers.fields()) {
        // "Name:" alone would make libcurl drop the field; "Name;" sends it with an empty value.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        curl_slist* next = curl_slist_append(headerList.get(), line.c_str());
        if (!next) throw HttpError(HttpError::Kind::other, "could not build request headers");
        headerList.release();
        headerList.reset(next);
    }
    if (headerList) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headerList.get());

    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &transfer);

    curl_multi_add_handle(multi.get(), e);
    CURLcode result = CURLE_OK;
    {
        std::stop_callback onStop(stop, [&] {
            transfer.cancelRequested.store(true);
            curl_multi_wakeup(multi.get());
        });
        int running = 1;
        while (running) {
            CURLMcode mc = curl_multi_perform(multi.get(), &running);
            if (mc != CURLM_OK) {
                curl_multi_remove_handle(multi.get(), e);
                throw HttpError(HttpError::Kind::other, curl_multi_strerror(mc));
            }
            if (transfer.cancelRequested.load()) break;
            if (!running) break;
            curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr);
            if (transfer.cancelRequested.load()) break;
        }
        int queued = 0;
        result = CURLE_ABORTED_BY_CALLBACK;
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
            if (msg->msg == CURLMSG_DONE) result = msg->data.result;
        }
    }
    curl_multi_remove_handle(multi.get(), e);

    if (transfer.callbackError) std::rethrow_exception(transfer.callbackError);
    if (transfer.cancelRequested.load()) throw HttpError(HttpError::Kind::cancelled, "cancelled");
    if (transfer.timedOut) {
        throw HttpError(HttpError::Kind::timedOut, "The request timed out.", CURLE_OPERATION_TIMEDOUT);
    }
    if (result != CURLE_OK) {
        throw HttpError(kindForCurlCode(result), curl_easy_strerror(result), static_cast<int>(result));
    }
    transfer.deliverHead();
    return transfer.head;
}

HttpResponse HttpClient::send(const HttpRequest& request, std::stop_token stop) const {
    HttpResponse response;
    HttpStreamHandler handler;
    handler.onData = [&](const char* data, std::size_t size) { response.body.append(data, size); };
    static_cast<HttpResponseHead&>(response) = stream(request, handler, stop);
    return response;
}

}  // namespace quillmere::http
