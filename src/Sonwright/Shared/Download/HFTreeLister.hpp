#pragma once

#include "Platform/Http/HttpClient.hpp"

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace sonwright {

// One file of a repository listing.
struct RemoteFile {
    std::string path;
    std::int64_t size = -1;  // bytes; -1 when the listing gave no integral size
    bool operator==(const RemoteFile&) const = default;
};

namespace HFTreeLister {

using PageFetcher = std::function<std::pair<std::string, quillmere::http::HttpResponseHead>(const std::string& url)>;
// Keeps an entry: (path, isDirectory) -> true to keep (and, for a directory, to enter it).
using IncludeFilter = std::function<bool(const std::string& path, bool isDirectory)>;

// A page fetcher over a client: refuses in offline mode, adds the token, returns the body
// and head whatever the status.
PageFetcher fetch(const quillmere::http::HttpClient& session, std::stop_token stop = {});

// The files of a repository below a start folder ("" for the root), depth first, following
// the "Link" pagination and entering the directories the filter keeps.
std::vector<RemoteFile> listTree(const std::string& repoRemotePath, const std::string& startingAt,
                                 const IncludeFilter& include, const PageFetcher& fetch);

}  // namespace HFTreeLister

}  // namespace sonwright
