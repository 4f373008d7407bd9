#pragma once

#include <optional>
#include <string>

namespace quillmere::http {

struct ParsedUrl {
    std::string scheme;
    std::string host;
    std::optional<int> port;  // only when the URL names one
    std::string path;
};

// Parses an absolute URL strictly (a space or other character a URL may not hold is
// refused); nullopt when it is not one.
std::optional<ParsedUrl> parseUrl(const std::string& text);

// Percent-encodes every byte outside the characters a URL path may hold unescaped
// (unreserved, sub-delimiters, ":", "@" and "/").
std::string percentEncodePath(const std::string& path);

}  // namespace quillmere::http
