#include "Sonwright/Shared/Download/ModelRegistry.hpp"

#include "Platform/Http/Url.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace sonwright::ModelRegistry {

namespace {
std::mutex& mutex() {
    static std::mutex m;
    return m;
}
std::optional<std::string>& customBase() {
    static std::optional<std::string> value;
    return value;
}
std::map<std::string, std::string>& overrides() {
    static std::map<std::string, std::string> value;
    return value;
}

std::string checked(const std::string& text) {
    if (!quillmere::http::parseUrl(text)) throw Error(text);
    return text;
}

std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

int effectivePort(const quillmere::http::ParsedUrl& url) {
    if (url.port) return *url.port;
    const std::string scheme = lower(url.scheme);
    return scheme == "https" ? 443 : scheme == "http" ? 80 : -1;
}

bool sameOrigin(const quillmere::http::ParsedUrl& a, const quillmere::http::ParsedUrl& b) {
    return lower(a.scheme) == lower(b.scheme) && lower(a.host) == lower(b.host) && effectivePort(a) == effectivePort(b);
}

// One "host" or "host:port" entry of the token host list.
bool entryMatches(std::string entry, const quillmere::http::ParsedUrl& url) {
    entry.erase(std::remove_if(entry.begin(), entry.end(), [](unsigned char c) { return std::isspace(c); }),
                entry.end());
    if (entry.empty()) return false;
    std::optional<int> port;
    if (auto colon = entry.rfind(':'); colon != std::string::npos && entry.find(']') == std::string::npos) {
        const std::string digits = entry.substr(colon + 1);
        if (digits.empty() || !std::all_of(digits.begin(), digits.end(), ::isdigit) || digits.size() > 5) return false;
        port = std::stoi(digits);
        entry.resize(colon);
    }
    if (lower(entry) != lower(url.host)) return false;
    return !port || *port == effectivePort(url);
}
}  // namespace

const AppLogger& logger() {
    static const auto* value = new AppLogger("ModelRegistry");  // outlives late loggers at exit
    return *value;
}

std::string baseURL() {
    {
        std::lock_guard lock(mutex());
        if (customBase()) return *customBase();
    }
    if (const char* v = std::getenv("REGISTRY_URL")) return v;
    if (const char* v = std::getenv("MODEL_REGISTRY_URL")) return v;
    return defaultBaseURL;
}

void setBaseURL(std::optional<std::string> url) {
    std::lock_guard lock(mutex());
    customBase() = std::move(url);
}

std::map<std::string, std::string> repoOverrides() {
    std::lock_guard lock(mutex());
    return overrides();
}

void setRepoOverrides(std::map<std::string, std::string> value) {
    std::lock_guard lock(mutex());
    overrides() = std::move(value);
}

std::string mapRepoPath(const std::string& repo) {
    auto current = repoOverrides();
    if (current.empty()) return repo;
    std::vector<std::pair<std::string, std::string>> keys(current.begin(), current.end());
    std::stable_sort(keys.begin(), keys.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    for (const auto& [key, value] : keys) {
        if (repo == key) return value;
        if (repo.size() > key.size() && repo.compare(0, key.size(), key) == 0 && repo[key.size()] == '/') {
            return value + repo.substr(key.size());
        }
    }
    return repo;
}

std::string resolveModel(const std::string& repo, const std::string& path) {
    return checked(baseURL() + "/" + mapRepoPath(repo) + "/resolve/main/" + path);
}

std::string apiModels(const std::string& repo, const std::string& subPath) {
    return checked(baseURL() + "/api/models/" + mapRepoPath(repo) + "/" + subPath);
}

std::string apiDatasets(const std::string& dataset, const std::string& subPath) {
    return checked(baseURL() + "/api/datasets/" + dataset + "/" + subPath);
}

std::string resolveDataset(const std::string& dataset, const std::string& path) {
    return checked(baseURL() + "/datasets/" + dataset + "/resolve/main/" + path);
}

std::string resolveDatasetBase(const std::string& dataset) {
    return baseURL() + "/datasets/" + dataset + "/resolve/main";
}

std::optional<ProxySettings> parseProxyURL(const std::string& text, const std::string& type) {
    if (type != "HTTPS" && type != "HTTP") return std::nullopt;
    auto url = quillmere::http::parseUrl(text);
    if (!url || url->host.empty() || !url->port) {
        logger().warning("Invalid " + type + " proxy URL: " + text);
        return std::nullopt;
    }
    logger().info("Configured " + type + " proxy: " + url->host + ":" + std::to_string(*url->port));
    const bool https = type == "HTTPS";
    return ProxySettings{{https ? httpsEnableKey : httpEnableKey, true},
                         {https ? httpsProxyKey : httpProxyKey, url->host},
                         {https ? httpsPortKey : httpPortKey, *url->port}};
}

std::optional<ProxySettings> configureProxySettings() {
    ProxySettings settings;
    for (auto [variable, type] : {std::pair{"https_proxy", "HTTPS"}, std::pair{"http_proxy", "HTTP"}}) {
        const char* value = std::getenv(variable);
        if (!value) continue;
        if (auto parsed = parseProxyURL(value, type)) {
            for (auto& [key, entry] : *parsed) settings[key] = entry;
        }
    }
    if (settings.empty()) return std::nullopt;
    return settings;
}

std::map<std::string, std::string> clientProxies(const ProxySettings& settings) {
    std::map<std::string, std::string> proxies;
    auto add = [&](const char* scheme, const char* enable, const char* host, const char* port) {
        auto e = settings.find(enable), h = settings.find(host), p = settings.find(port);
        if (e == settings.end() || h == settings.end() || p == settings.end()) return;
        if (!std::get_if<bool>(&e->second) || !*std::get_if<bool>(&e->second)) return;
        const auto* hostText = std::get_if<std::string>(&h->second);
        const auto* portNumber = std::get_if<int>(&p->second);
        if (hostText && portNumber) proxies[scheme] = *hostText + ":" + std::to_string(*portNumber);
    };
    add("https", httpsEnableKey, httpsProxyKey, httpsPortKey);
    add("http", httpEnableKey, httpProxyKey, httpPortKey);
    return proxies;
}

bool mayReceiveHubToken(const std::string& text) {
    auto url = quillmere::http::parseUrl(text);
    if (!url || url->host.empty()) return false;
    if (auto hub = quillmere::http::parseUrl(defaultBaseURL); hub && sameOrigin(*url, *hub)) return true;
    const char* hosts = std::getenv("SONWRIGHT_HUB_TOKEN_HOSTS");
    if (!hosts) return false;
    const std::string list(hosts);
    std::size_t start = 0;
    while (start <= list.size()) {
        auto comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        if (entryMatches(list.substr(start, comma - start), *url)) return true;
        start = comma + 1;
    }
    return false;
}

}  // namespace sonwright::ModelRegistry
