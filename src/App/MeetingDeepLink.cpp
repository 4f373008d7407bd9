#include "App/MeetingDeepLink.hpp"

#include <algorithm>
#include <cctype>

namespace quillmere {

namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
        // An encoded NUL would end the path early wherever it reaches the file system, so the
        // file opened would not be the one that was checked.
        if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

// The one path component left after dropping "/" entries, when exactly one remains.
std::optional<std::string> singleComponent(const ParsedUrl& url) {
    std::vector<std::string> parts;
    for (const auto& c : url.pathComponents) {
        if (c != "/") parts.push_back(c);
    }
    if (parts.size() != 1) return std::nullopt;
    return parts.front();
}

bool matches(const ParsedUrl& url, std::string_view host) {
    return lower(url.scheme) == "quillmere" && url.host && lower(*url.host) == host;
}

}  // namespace

bool ParsedUrl::isFileUrl() const { return lower(scheme) == "file"; }

bool ParsedUrl::isLocalFileUrl() const {
    if (!isFileUrl() || !path.starts_with('/')) return false;
    return !host || host->empty() || lower(*host) == "localhost";
}

std::optional<ParsedUrl> ParsedUrl::parse(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    ParsedUrl url;
    url.scheme = std::string(text.substr(0, colon));
    if (!std::isalpha(static_cast<unsigned char>(url.scheme[0]))) return std::nullopt;
    for (const unsigned char c : url.scheme) {
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    for (const unsigned char c : text) {
        if (std::isspace(c) || c < 0x20) return std::nullopt;
    }
    auto rest = text.substr(colon + 1);
    // Query and fragment do not take part in the links.
    rest = rest.substr(0, std::min(rest.find('?'), rest.find('#')));
    std::string_view rawPath = rest;
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const auto slash = rest.find('/');
        url.host = std::string(rest.substr(0, slash));
        rawPath = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    }
    const auto decodedPath = percentDecode(rawPath);
    if (!decodedPath) return std::nullopt;
    url.path = *decodedPath;
    if (rawPath.starts_with('/')) url.pathComponents.emplace_back("/");
    std::size_t start = 0;
    while (start <= rawPath.size()) {
        const auto end = std::min(rawPath.find('/', start), rawPath.size());
        const auto piece = rawPath.substr(start, end - start);
        if (!piece.empty()) {
            const auto decoded = percentDecode(piece);
            if (!decoded) return std::nullopt;
            url.pathComponents.push_back(*decoded);
        }
        start = end + 1;
    }
    return url;
}

namespace MeetingDeepLink {

std::optional<Uuid> meetingId(const ParsedUrl& url) {
    if (!matches(url, "meeting")) return std::nullopt;
    const auto component = singleComponent(url);
    if (!component) return std::nullopt;
    return Uuid::parse(*component);
}

namespace Settings {
std::optional<std::string> section(const ParsedUrl& url) {
    if (!matches(url, "settings")) return std::nullopt;
    auto component = singleComponent(url);
    if (!component || component->empty()) return std::nullopt;
    return component;
}
}  // namespace Settings

}  // namespace MeetingDeepLink
}  // namespace quillmere
