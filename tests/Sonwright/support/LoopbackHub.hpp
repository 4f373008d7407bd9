#pragma once

#include "support/LoopbackHttpServer.hpp"

#include <atomic>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace httplib {
struct Request;
}

namespace sonwright::testing {

// A model hub on the loopback interface: repository tree listings (paginated through the
// "Link" header), file downloads with ETags and byte ranges, and scripted misbehaviour
// (error statuses, HTML pages, stalls, truncated bodies) served before the normal answer.
class LoopbackHub {
public:
    struct Request {
        std::string path;
        std::string range;
        std::string ifRange;
        std::optional<std::string> authorization;
    };

    struct Scripted {
        int status = 200;
        std::string body;
        std::string contentType = "application/octet-stream";
        std::map<std::string, std::string> headers;
        // Send the first `stallAfter` bytes of the file, then hold the connection open.
        std::optional<std::size_t> stallAfter;
        // Announce the whole file but send only its first `truncateAfter` bytes.
        std::optional<std::size_t> truncateAfter;
        // Serve the file (ranges honoured) but with these extra headers / content type.
        bool serveFile = false;
    };

    static Scripted answer(int status, std::string body, std::string contentType = "application/json",
                           std::map<std::string, std::string> headers = {}) {
        Scripted s;
        s.status = status;
        s.body = std::move(body);
        s.contentType = std::move(contentType);
        s.headers = std::move(headers);
        return s;
    }

    LoopbackHub();
    ~LoopbackHub();

    std::string baseUrl() const { return server_.baseUrl(); }

    void addFile(const std::string& repo, const std::string& path, std::string content, std::string etag = "\"v1\"");
    void removeFile(const std::string& repo, const std::string& path);
    // Queues an answer for a request path ("/owner/name/resolve/main/x" or an API path).
    void script(const std::string& requestPath, Scripted answer);
    void setPageSize(std::size_t size) { pageSize_ = size; }
    // Listings without "size" fields, as for files whose size the hub does not know.
    void setReportSizes(bool report) { reportSizes_ = report; }
    // Listing entries for a folder that the hub reports in addition to the real ones.
    void addRawEntry(const std::string& repo, const std::string& folder, std::string jsonEntry);

    std::vector<Request> requests() const;
    std::size_t count(const std::string& pathPrefix) const;
    void releaseStalls() { release_ = true; }

private:
    struct Entry {
        std::string content;
        std::string etag;
    };
    // Records the request and takes the answer scripted for its path, if any.
    std::optional<Scripted> noteRequest(const httplib::Request& req, bool withRange);
    void handleTree(const std::string& repo, const std::string& folder, std::size_t cursor, std::string& body,
                    std::string& link);

    quillmere::testing::LoopbackHttpServer server_;
    mutable std::mutex mutex_;
    std::map<std::string, std::map<std::string, Entry>> repos_;
    std::map<std::string, std::map<std::string, std::vector<std::string>>> rawEntries_;
    std::map<std::string, std::deque<Scripted>> scripts_;
    std::vector<Request> requests_;
    std::size_t pageSize_ = 1000;
    bool reportSizes_ = true;
    std::atomic<bool> release_{false};
};

}  // namespace sonwright::testing
