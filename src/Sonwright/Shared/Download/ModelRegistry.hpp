#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace sonwright {

// Turns a hub repository and a file path into URLs, on a base URL that a value written by
// the program or the environment ("REGISTRY_URL", then "MODEL_REGISTRY_URL") replaces.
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

std::string baseURL();
void setBaseURL(std::optional<std::string> url);

std::map<std::string, std::string> repoOverrides();
void setRepoOverrides(std::map<std::string, std::string> overrides);
std::string mapRepoPath(const std::string& repo);

// base + "/" + mapped repository + "/resolve/main/" + path; throws Error.
std::string resolveModel(const std::string& repo, const std::string& path);
// base + "/api/models/" + mapped repository + "/" + sub-path; throws Error.
std::string apiModels(const std::string& repo, const std::string& subPath);

// Proxies from "https_proxy" and "http_proxy": scheme ("https", "http") to "host:port".
// Nothing when neither holds a URL with a host and a port.
std::optional<std::map<std::string, std::string>> configureProxySettings();

}  // namespace ModelRegistry

}  // namespace sonwright
