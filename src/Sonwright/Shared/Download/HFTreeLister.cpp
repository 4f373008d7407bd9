#include "Sonwright/Shared/Download/HFTreeLister.hpp"

#include "Platform/Http/Url.hpp"
#include "Sonwright/Shared/AppLogger.hpp"
#include "Sonwright/Shared/Download/DownloadTypes.hpp"
#include "Sonwright/Shared/Download/HFClient.hpp"
#include "Sonwright/Shared/Download/ModelRegistry.hpp"

#include <nlohmann/json.hpp>

#include <cctype>
#include <optional>
#include <set>

namespace sonwright::HFTreeLister {

namespace {
const AppLogger& logger() {
    static const auto* value = new AppLogger("HFTreeLister");  // outlives late loggers at exit
    return *value;
}

std::optional<std::string> originOf(const std::string& url) {
    auto parsed = quillmere::http::parseUrl(url);
    if (!parsed) return std::nullopt;
    std::string scheme = parsed->scheme;
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string host = parsed->host;
    for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const int port = parsed->port ? *parsed->port : scheme == "https" ? 443 : scheme == "http" ? 80 : -1;
    return scheme + "://" + host + ":" + std::to_string(port);
}

// Pages come from URLs that the hub's "Link" header names; the access token goes only to the
// hub's own origin, never to another host such a header points at.
bool isHubOrigin(const std::string& url) {
    auto page = originOf(url);
    return page && page == originOf(ModelRegistry::baseURL());
}
}  // namespace

PageFetcher fetch(const quillmere::http::HttpClient& session, std::stop_token stop) {
    return [&session, stop](const std::string& url) {
        if (HFClient::offlineMode()) {
            auto parsed = quillmere::http::parseUrl(url);
            throw DownloadError::networkDisabled("listTree(" + (parsed ? parsed->path : url) + ")");
        }
        quillmere::http::HttpRequest request;
        request.url = url;
        request.timeoutSeconds = 1800;
        if (isHubOrigin(url)) HFClient::authorize(request);
        auto response = session.send(request, stop);
        if (!response.isHttp) throw DownloadError::invalidResponse();
        std::string body = std::move(response.body);
        return std::make_pair(std::move(body), static_cast<quillmere::http::HttpResponseHead>(response));
    };
}

std::vector<RemoteFile> listTree(const std::string& repoRemotePath, const std::string& startingAt,
                                 const IncludeFilter& include, const PageFetcher& fetchPage) {
    std::vector<RemoteFile> files;
    std::set<std::string> fetched;
    const std::string treePath = startingAt.empty() ? "tree/main" : "tree/main/" + startingAt;
    std::optional<std::string> pageURL = ModelRegistry::apiModels(repoRemotePath, treePath);

    while (pageURL) {
        if (!fetched.insert(*pageURL).second) {
            logger().warning("Pagination cursor for " + (startingAt.empty() ? std::string("repo root") : startingAt) +
                             " repeats " + *pageURL + "; stopping after " + std::to_string(fetched.size()) +
                             " page(s).");
            return files;
        }
        auto [body, response] = fetchPage(*pageURL);
        if (response.statusCode == 429 || response.statusCode == 503) {
            throw DownloadError::rateLimited(
                static_cast<int>(response.statusCode),
                "Rate limited while " +
                    (startingAt.empty() ? std::string("listing files") : "listing files in " + startingAt) + " (HTTP " +
                    std::to_string(response.statusCode) + ")");
        }
        HFClient::validateJSONResponse(body, startingAt);
        auto json = nlohmann::json::parse(body);
        if (!json.is_array()) throw DownloadError::invalidResponse();
        for (const auto& entry : json) {
            if (!entry.is_object()) throw DownloadError::invalidResponse();
        }
        for (const auto& entry : json) {
            auto path = entry.find("path");
            auto type = entry.find("type");
            if (path == entry.end() || !path->is_string() || type == entry.end() || !type->is_string()) continue;
            const std::string p = path->get<std::string>();
            const std::string t = type->get<std::string>();
            if (t == "directory") {
                // A folder that is not strictly below the one being listed would be listed again
                // and again without end; a hub that names one is skipped past.
                const bool below = startingAt.empty() ? !p.empty() : p.rfind(startingAt + "/", 0) == 0;
                if (!below) {
                    logger().warning("Skipping folder " + p + " listed inside " +
                                     (startingAt.empty() ? std::string("repo root") : startingAt) +
                                     ": it is not below it.");
                    continue;
                }
                if (include(p, true)) {
                    auto nested = listTree(repoRemotePath, p, include, fetchPage);
                    files.insert(files.end(), nested.begin(), nested.end());
                }
            } else if (t == "file") {
                if (include(p, false)) {
                    std::int64_t size = -1;
                    auto s = entry.find("size");
                    if (s != entry.end() && s->is_number_integer()) size = s->get<std::int64_t>();
                    files.push_back({p, size});
                }
            }
        }
        pageURL = HFClient::nextPageURL(response);
    }
    return files;
}

}  // namespace sonwright::HFTreeLister
