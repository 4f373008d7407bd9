#include "LoopbackHub.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <set>
#include <thread>

namespace sonwright::testing {

std::optional<LoopbackHub::Scripted> LoopbackHub::noteRequest(const httplib::Request& req, bool withRange) {
    std::lock_guard lock(mutex_);
    requests_.push_back(
        {req.path, withRange ? req.get_header_value("Range") : "", withRange ? req.get_header_value("If-Range") : "",
         req.has_header("Authorization") ? std::optional<std::string>(req.get_header_value("Authorization"))
                                         : std::nullopt});
    auto it = scripts_.find(req.path);
    if (it == scripts_.end() || it->second.empty()) return std::nullopt;
    Scripted scripted = it->second.front();
    it->second.pop_front();
    return scripted;
}

LoopbackHub::LoopbackHub() {
    auto& s = server_.server();
    s.Get(R"(/api/models/([^/]+/[^/]+)/tree/main(/.*)?)", [this](const httplib::Request& req, httplib::Response& res) {
        std::string folder = req.matches.size() > 2 ? std::string(req.matches[2]) : "";
        if (!folder.empty() && folder.front() == '/') folder.erase(0, 1);
        std::optional<Scripted> scripted = noteRequest(req, false);
        if (scripted) {
            res.status = scripted->status;
            for (const auto& [k, v] : scripted->headers) res.set_header(k, v);
            res.set_content(scripted->body, scripted->contentType);
            return;
        }
        std::size_t cursor = req.has_param("cursor") ? std::stoul(req.get_param_value("cursor")) : 0;
        std::string body, link;
        handleTree(req.matches[1], folder, cursor, body, link);
        if (!link.empty()) res.set_header("Link", link);
        res.set_content(body, "application/json");
    });

    s.Get(R"(/([^/]+/[^/]+)/resolve/main/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
        const std::string repo = req.matches[1];
        const std::string path = req.matches[2];
        // This hub answers ranges itself (If-Range included); the library must not slice again.
        const_cast<httplib::Request&>(req).ranges.clear();
        std::optional<Scripted> scripted = noteRequest(req, true);
        std::optional<Entry> entry;
        {
            std::lock_guard lock(mutex_);
            auto r = repos_.find(repo);
            if (r != repos_.end()) {
                auto f = r->second.find(path);
                if (f != r->second.end()) entry = f->second;
            }
        }
        if (scripted && !scripted->serveFile && !scripted->stallAfter && !scripted->truncateAfter) {
            res.status = scripted->status;
            for (const auto& [k, v] : scripted->headers) res.set_header(k, v);
            res.set_content(scripted->body, scripted->contentType);
            return;
        }
        if (!entry) {
            res.status = 404;
            res.set_content("{\"error\":\"Entry not found\"}", "application/json");
            return;
        }
        std::string content = entry->content;
        std::size_t start = 0;
        const std::string range = req.get_header_value("Range");
        const std::string ifRange = req.get_header_value("If-Range");
        bool partial = false;
        if (!range.empty() && range.rfind("bytes=", 0) == 0 && (ifRange.empty() || ifRange == entry->etag)) {
            start = std::stoul(range.substr(6));
            if (start >= content.size()) {
                res.status = 416;
                res.set_header("Content-Range", "bytes */" + std::to_string(content.size()));
                return;
            }
            partial = true;
        }
        if (!entry->etag.empty()) res.set_header("ETag", entry->etag);
        if (scripted) {
            for (const auto& [k, v] : scripted->headers) res.set_header(k, v);
        }
        res.status = partial ? 206 : 200;
        if (partial) {
            res.set_header("Content-Range", "bytes " + std::to_string(start) + "-" +
                                                std::to_string(content.size() - 1) + "/" +
                                                std::to_string(content.size()));
        }
        const std::string contentType = scripted ? scripted->contentType : "application/octet-stream";
        std::string body = content.substr(start);
        std::optional<std::size_t> stallAfter = scripted ? scripted->stallAfter : std::nullopt;
        std::optional<std::size_t> truncateAfter = scripted ? scripted->truncateAfter : std::nullopt;
        // A content provider keeps the library's own range handling out of the way.
        res.set_content_provider(
            body.size(), contentType,
            [this, body, stallAfter, truncateAfter](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                std::size_t limit = body.size();
                if (stallAfter) limit = std::min(limit, *stallAfter);
                if (truncateAfter) limit = std::min(limit, *truncateAfter);
                if (offset < limit) {
                    std::size_t n = std::min(length, limit - offset);
                    sink.write(body.data() + offset, n);
                    return true;
                }
                if (stallAfter) {
                    for (int i = 0; i < 500 && !release_.load(); ++i) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    }
                }
                return false;  // ends the connection before the announced length
            });
    });
    server_.start();
}

LoopbackHub::~LoopbackHub() {
    release_ = true;
    server_.stop();
}

void LoopbackHub::addFile(const std::string& repo, const std::string& path, std::string content, std::string etag) {
    std::lock_guard lock(mutex_);
    repos_[repo][path] = Entry{std::move(content), std::move(etag)};
}

void LoopbackHub::removeFile(const std::string& repo, const std::string& path) {
    std::lock_guard lock(mutex_);
    repos_[repo].erase(path);
}

void LoopbackHub::script(const std::string& requestPath, Scripted answer) {
    std::lock_guard lock(mutex_);
    scripts_[requestPath].push_back(std::move(answer));
}

void LoopbackHub::addRawEntry(const std::string& repo, const std::string& folder, std::string jsonEntry) {
    std::lock_guard lock(mutex_);
    rawEntries_[repo][folder].push_back(std::move(jsonEntry));
}

std::vector<LoopbackHub::Request> LoopbackHub::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t LoopbackHub::count(const std::string& pathPrefix) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& r : requests_) {
        if (r.path.rfind(pathPrefix, 0) == 0) ++n;
    }
    return n;
}

void LoopbackHub::handleTree(const std::string& repo, const std::string& folder, std::size_t cursor, std::string& body,
                             std::string& link) {
    nlohmann::json entries = nlohmann::json::array();
    {
        std::lock_guard lock(mutex_);
        std::set<std::string> directories;
        const std::string prefix = folder.empty() ? "" : folder + "/";
        for (const auto& [path, entry] : repos_[repo]) {
            if (path.rfind(prefix, 0) != 0) continue;
            std::string rest = path.substr(prefix.size());
            auto slash = rest.find('/');
            if (slash == std::string::npos) {
                nlohmann::json file = {{"type", "file"}, {"path", path}, {"oid", "x"}};
                if (reportSizes_) file["size"] = entry.content.size();
                entries.push_back(file);
            } else if (directories.insert(prefix + rest.substr(0, slash)).second) {
                entries.push_back({{"type", "directory"}, {"path", prefix + rest.substr(0, slash)}, {"oid", "y"}});
            }
        }
        for (const auto& raw : rawEntries_[repo][folder]) entries.push_back(nlohmann::json::parse(raw));
    }
    nlohmann::json page = nlohmann::json::array();
    for (std::size_t i = cursor; i < entries.size() && i < cursor + pageSize_; ++i) page.push_back(entries[i]);
    if (cursor + pageSize_ < entries.size()) {
        link = "<" + server_.baseUrl() + "/api/models/" + repo + "/tree/main" + (folder.empty() ? "" : "/" + folder) +
               "?cursor=" + std::to_string(cursor + pageSize_) + ">; rel=\"next\"";
    }
    body = page.dump();
}

}  // namespace sonwright::testing
