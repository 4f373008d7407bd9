#pragma once

#include "Core/Uuid.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

// The parts of a URL the application's links need.
struct ParsedUrl {
    std::string scheme;                       // as written
    std::optional<std::string> host;          // empty when there is no "//" authority
    std::vector<std::string> pathComponents;  // percent-decoded, "/" kept as the first component
                                              // of an absolute path
    bool isFileUrl() const;
    // A file URL naming an absolute path on this machine (no host, or "localhost").
    bool isLocalFileUrl() const;
    // The decoded path of a file URL.
    std::string path;

    static std::optional<ParsedUrl> parse(std::string_view text);
};

// Links of the application's own scheme: quillmere://meeting/<uuid> and
// quillmere://settings/<section>. Scheme and host ignore case; the path segment does not.
namespace MeetingDeepLink {

std::optional<Uuid> meetingId(const ParsedUrl& url);

namespace Settings {
std::optional<std::string> section(const ParsedUrl& url);
}

}  // namespace MeetingDeepLink
}  // namespace quillmere
