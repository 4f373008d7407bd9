#include "Sonwright/Shared/Download/HFClient.hpp"

#include "Platform/Http/Url.hpp"
#include "Sonwright/Shared/Download/DownloadTypes.hpp"
#include "Sonwright/Shared/Download/ModelRegistry.hpp"

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <locale>
#include <mutex>
#include <sstream>

namespace sonwright::HFClient {

namespace {
std::atomic<bool> offline{false};

// Length of the longest valid UTF-8 prefix; `valid` tells whether that was all of it.
std::size_t validUtf8Prefix(std::string_view s, bool& valid) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (len == 0 || i + len > s.size()) break;
        bool ok = true;
        for (std::size_t k = 1; k < len; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) ok = false;
        }
        if (!ok) break;
        i += len;
    }
    valid = i == s.size();
    return i;
}

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Trims white space and line breaks (ASCII ones, NEL and NO-BREAK SPACE) from both ends.
std::string_view trimmed(std::string_view s) {
    auto leading = [&](std::string_view v) -> std::size_t {
        if (v.empty()) return 0;
        if (isAsciiSpace(v[0])) return 1;
        if (v.size() >= 2 && static_cast<unsigned char>(v[0]) == 0xC2 &&
            (static_cast<unsigned char>(v[1]) == 0x85 || static_cast<unsigned char>(v[1]) == 0xA0)) {
            return 2;
        }
        return 0;
    };
    while (std::size_t n = leading(s)) s.remove_prefix(n);
    while (!s.empty()) {
        if (isAsciiSpace(s.back())) {
            s.remove_suffix(1);
        } else if (s.size() >= 2 && static_cast<unsigned char>(s[s.size() - 2]) == 0xC2 &&
                   (static_cast<unsigned char>(s.back()) == 0x85 || static_cast<unsigned char>(s.back()) == 0xA0)) {
            s.remove_suffix(2);
        } else {
            break;
        }
    }
    return s;
}

std::string lowerAscii(std::string_view s) {
    std::string out(s);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string firstCodePoints(std::string_view s, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t n = 0; n < count && i < s.size(); ++n) {
        auto c = static_cast<unsigned char>(s[i]);
        i += c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
    }
    return std::string(s.substr(0, std::min(i, s.size())));
}

std::optional<double> strictDouble(const std::string& text) {
    if (text.empty() || isAsciiSpace(text[0])) return std::nullopt;
    char* end = nullptr;
    locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    double value = strtod_l(text.c_str(), &end, c);
    freelocale(c);
    if (end != text.c_str() + text.size()) return std::nullopt;
    return value;
}
}  // namespace

const quillmere::http::HttpClient& session() {
    static const quillmere::http::HttpClient client = [] {
        quillmere::http::HttpClientOptions options;
        options.userAgent = "Sonwright";
        if (auto proxies = ModelRegistry::configureProxySettings())
            options.proxies = ModelRegistry::clientProxies(*proxies);
        return quillmere::http::HttpClient(options);
    }();
    return client;
}

bool offlineMode() { return offline.load(std::memory_order_relaxed); }
void setOfflineMode(bool on) { offline.store(on, std::memory_order_relaxed); }

std::optional<std::string> huggingFaceToken() {
    for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"}) {
        if (const char* value = std::getenv(name)) return std::string(value);
    }
    return std::nullopt;
}

void authorize(quillmere::http::HttpRequest& request) {
    if (!ModelRegistry::mayReceiveHubToken(request.url)) return;
    if (auto token = huggingFaceToken()) request.headers.set("Authorization", "Bearer " + *token);
}

std::optional<double> retryAfter(const quillmere::http::HttpResponseHead& response) {
    auto header = response.headers.get("Retry-After");
    if (!header) return std::nullopt;
    if (auto number = strictDouble(*header)) {
        if (std::isnan(*number) || *number < 0) return 0.0;
        return *number;
    }
    std::tm tm{};
    std::istringstream in(*header);
    in.imbue(std::locale::classic());
    in >> std::get_time(&tm, "%a, %d %b %Y %H:%M:%S");
    if (in.fail()) return std::nullopt;
    std::string zone;
    in >> zone;
    if (zone != "GMT" && zone != "UTC") return std::nullopt;
    std::string rest;
    if (in >> rest) return std::nullopt;
    time_t when = timegm(&tm);
    double seconds = std::difftime(when, std::time(nullptr));
    return seconds > 0 ? seconds : 0.0;
}

std::optional<std::string> nextPageURL(const quillmere::http::HttpResponseHead& response) {
    auto header = response.headers.get("Link");
    if (!header) return std::nullopt;
    std::string_view rest = *header;
    while (true) {
        auto open = rest.find('<');
        if (open == std::string_view::npos) return std::nullopt;
        auto close = rest.find('>', open + 1);
        if (close == std::string_view::npos) return std::nullopt;
        std::string url(rest.substr(open + 1, close - open - 1));
        auto after = rest.substr(close + 1);
        auto comma = after.find(',');
        std::string params = lowerAscii(after.substr(0, comma));
        auto rel = params.find("rel=");
        if (rel != std::string::npos) {
            std::string value = params.substr(rel + 4);
            auto semicolon = value.find(';');
            if (semicolon != std::string::npos) value = value.substr(0, semicolon);
            std::string_view v = trimmed(value);
            while (!v.empty() && v.front() == '"') v.remove_prefix(1);
            while (!v.empty() && v.back() == '"') v.remove_suffix(1);
            std::istringstream pieces{std::string(v)};
            std::string piece;
            while (pieces >> piece) {
                if (piece == "next") {
                    if (!quillmere::http::parseUrl(url)) return std::nullopt;
                    return url;
                }
            }
        }
        if (comma == std::string_view::npos) return std::nullopt;
        rest = after.substr(comma + 1);
        if (rest.empty()) return std::nullopt;
    }
}

bool looksLikeHTML(std::string_view body) {
    // Invalid bytes would become replacement characters; they never match the prefixes,
    // so the raw bytes serve for the test.
    std::string lowered = lowerAscii(trimmed(body.substr(0, 512)));
    return lowered.rfind("<!doctype html", 0) == 0 || lowered.rfind("<html", 0) == 0 || lowered.rfind("<?xml", 0) == 0;
}

void validateJSONResponse(std::string_view body, const std::string& path) {
    auto head = body.substr(0, 512);
    bool valid = false;
    validUtf8Prefix(head, valid);
    if (valid) {
        auto text = trimmed(head);
        if ((!text.empty() && text.front() == '<') || looksLikeHTML(body)) {
            throw DownloadError::htmlErrorResponse(path, firstCodePoints(text, 100));
        }
        return;
    }
    if (looksLikeHTML(body)) throw DownloadError::htmlErrorResponse(path, "");
}

}  // namespace sonwright::HFClient
