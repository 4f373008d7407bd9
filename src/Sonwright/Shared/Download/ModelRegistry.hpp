#pragma once

#include "Sonwright/Shared/AppLogger.hpp"

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

namespace sonwright {

// The one place that turns a hub repository and a file path into URLs, on a base URL that a
// value written by the program or the environment ("REGISTRY_URL", then "MODEL_REGISTRY_URL")
// replaces. The program sets the base and the overrides once, before the first download.
namespace ModelRegistry {

class Error : public std::runtime_error {
public:
    explicit Error(std::string tried)
        : std::runtime_error("Invalid URL construction: " + tried), tried_(std::move(tried)) {}
    const std::string& tried() const { return tried_; }

private:
    std::string tried_;
};

inline constexpr const char* defaultBaseURL = "https://huggingface.co";

// The written value, else "REGISTRY_URL", else "MODEL_REGISTRY_URL", else the default; the
// environment is read on every call and used verbatim.
std::string baseURL();
// Nothing returns to the environment and the default.
void setBaseURL(std::optional<std::string> url);

std::map<std::string, std::string> repoOverrides();
void setRepoOverrides(std::map<std::string, std::string> overrides);
// The repository through the longest override key that equals it or is a prefix followed by "/".
std::string mapRepoPath(const std::string& repo);

// Paths are appended unchanged; a string that does not parse as a URL throws Error.
// base + "/" + mapped repository + "/resolve/main/" + path.
std::string resolveModel(const std::string& repo, const std::string& path);
// base + "/api/models/" + mapped repository + "/" + sub-path.
std::string apiModels(const std::string& repo, const std::string& subPath);
// base + "/api/datasets/" + dataset + "/" + sub-path (datasets are never mapped).
std::string apiDatasets(const std::string& dataset, const std::string& subPath);
// base + "/datasets/" + dataset + "/resolve/main/" + path.
std::string resolveDataset(const std::string& dataset, const std::string& path);
// base + "/datasets/" + dataset + "/resolve/main", unchecked.
std::string resolveDatasetBase(const std::string& dataset);

// Proxy settings under the keys the system's network layer names them by.
using ProxyValue = std::variant<bool, std::string, int>;
using ProxySettings = std::map<std::string, ProxyValue>;
inline constexpr const char* httpsEnableKey = "HTTPSEnable";
inline constexpr const char* httpsProxyKey = "HTTPSProxy";
inline constexpr const char* httpsPortKey = "HTTPSPort";
inline constexpr const char* httpEnableKey = "HTTPEnable";
inline constexpr const char* httpProxyKey = "HTTPProxy";
inline constexpr const char* httpPortKey = "HTTPPort";

// From "https_proxy" and "http_proxy" (lower-case names only); nothing when neither is usable.
std::optional<ProxySettings> configureProxySettings();
// A proxy URL with a host and an explicit port, for type "HTTPS" or "HTTP"; else nothing
// (logged as invalid for a known type).
std::optional<ProxySettings> parseProxyURL(const std::string& url, const std::string& type);
// The HTTP client's form of the settings: scheme ("https", "http") to "host:port".
std::map<std::string, std::string> clientProxies(const ProxySettings& settings);

// Whether a request to this URL may carry the hub's access token: only the built-in hub's own
// origin, or a host the user named for the token in "SONWRIGHT_HUB_TOKEN_HOSTS" (comma-separated
// "host" or "host:port" entries). A registry or repository override elsewhere never gets it.
bool mayReceiveHubToken(const std::string& url);

const AppLogger& logger();

}  // namespace ModelRegistry

}  // namespace sonwright
