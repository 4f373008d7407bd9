#include "Sonwright/Shared/Download/ModelRegistry.hpp"

#include "Platform/Http/Url.hpp"
#include "Sonwright/Shared/AppLogger.hpp"
#include "Sonwright/Shared/Download/Repo.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace sonwright {

std::set<std::string> ModelNames::getRequiredModelNames(const Repo& repo, const std::optional<std::string>&) {
    return repo.requiredModelNames;
}

namespace ModelRegistry {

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
const AppLogger& logger() {
    static const AppLogger value("ModelRegistry");
    return value;
}

std::string checked(const std::string& text) {
    if (!quillmere::http::parseUrl(text)) throw Error(text);
    return text;
}

void addProxy(std::map<std::string, std::string>& map, const char* variable, const std::string& type,
              const std::string& scheme) {
    const char* value = std::getenv(variable);
    if (!value) return;
    auto url = quillmere::http::parseUrl(value);
    if (!url || url->host.empty() || !url->port) {
        logger().warning("Invalid " + type + " proxy URL: " + value);
        return;
    }
    std::string hostPort = url->host + ":" + std::to_string(*url->port);
    logger().info("Configured " + type + " proxy: " + hostPort);
    map[scheme] = hostPort;
}
}  // namespace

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

std::optional<std::map<std::string, std::string>> configureProxySettings() {
    std::map<std::string, std::string> map;
    addProxy(map, "https_proxy", "HTTPS", "https");
    addProxy(map, "http_proxy", "HTTP", "http");
    if (map.empty()) return std::nullopt;
    return map;
}

}  // namespace ModelRegistry

}  // namespace sonwright
