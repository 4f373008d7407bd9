#include "Services/NetworkLogPaneModel.hpp"

#include "Utilities/LLMProvider.hpp"

#include <fmt/format.h>

#include <set>

namespace quillmere {

namespace {

std::string joined(const std::vector<std::string>& hosts) {
    std::string out;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        if (i > 0) out += ", ";
        out += hosts[i];
    }
    return out;
}

}  // namespace

std::vector<std::string> NetworkLogPaneModel::orderedUniqueHosts(const std::vector<NetworkLogEntry>& entries) {
    std::vector<std::string> hosts;
    std::set<std::string> seen;
    for (const auto& entry : entries) {
        if (seen.insert(entry.host).second) hosts.push_back(entry.host);
    }
    return hosts;
}

std::string NetworkLogPaneModel::summaryText(std::int64_t total, std::int64_t contentCount, bool allLocal,
                                             const std::vector<std::string>& remoteHosts,
                                             const std::vector<std::string>& localHosts,
                                             const std::vector<std::string>& unexpectedHosts) {
    const std::string head = std::to_string(total) + " request" + (total == 1 ? "" : "s") + " this session";
    const std::string rest = "The rest was metadata (connection warm-ups).";
    const std::string count = std::to_string(contentCount);
    if (contentCount == 0) {
        return head + " — none carried your transcript or content. Everything sent was metadata (connection warm-ups).";
    }
    if (!unexpectedHosts.empty()) {
        return head + ". " + count + " carried your transcript or content, and " + joined(unexpectedHosts) + " " +
               (unexpectedHosts.size() == 1 ? "is not a destination" : "are not destinations") +
               " any of your AI settings route to. Please report this. " + rest;
    }
    if (allLocal) {
        return head + ". " + count + " carried your transcript or content — all to your local model on this Mac (" +
               joined(localHosts) + "), so none of your transcript left it. " + rest;
    }
    return head + ". " + count + " carried your transcript or content, sent to the destination you configured (" +
           joined(remoteHosts) + "). " + rest;
}

NetworkLogPaneModel::Summary NetworkLogPaneModel::summarize(const std::vector<NetworkLogEntry>& entries) {
    Summary s;
    std::vector<NetworkLogEntry> content, unexpected, remote, local;
    for (const auto& entry : entries) {
        s.total += entry.count;
        if (entry.content != NetworkContentClass::userContent) continue;
        content.push_back(entry);
        s.contentCount += entry.count;
        if (entry.disposition == NetworkContentDisposition::unexpectedEgress) unexpected.push_back(entry);
        (LoopbackHost::matches(entry.host) ? local : remote).push_back(entry);
    }
    s.allLocal = !content.empty() && remote.empty();
    s.remoteHosts = orderedUniqueHosts(remote);
    s.localHosts = orderedUniqueHosts(local);
    s.unexpectedHosts = orderedUniqueHosts(unexpected);
    if (!unexpected.empty()) {
        s.icon = {"exclamationmark.triangle.fill", Tint::orange};
    } else if (s.contentCount > 0 && !s.allLocal) {
        s.icon = {"paperplane.fill", Tint::secondary};
    } else {
        s.icon = {"lock.fill", Tint::green};
    }
    s.text = summaryText(s.total, s.contentCount, s.allLocal, s.remoteHosts, s.localHosts, s.unexpectedHosts);
    return s;
}

std::optional<NetworkLogPaneModel::Summary> NetworkLogPaneModel::sessionSummary() const {
    auto list = store_.entries();
    if (list.empty()) return std::nullopt;
    return summarize(list);
}

NetworkLogPaneModel::Badge NetworkLogPaneModel::contentBadge(NetworkContentDisposition disposition) {
    switch (disposition) {
    case NetworkContentDisposition::noContent:
        return {"content", Tint::secondary};
    case NetworkContentDisposition::stayedOnThisMac:
        return {"content · local", Tint::green};
    case NetworkContentDisposition::sentAsConfigured:
        return {"content", Tint::secondary};
    case NetworkContentDisposition::unexpectedEgress:
        return {"content · unexpected", Tint::orange};
    }
    return {"content", Tint::secondary};
}

std::optional<NetworkLogPaneModel::Badge> NetworkLogPaneModel::statusBadge(const NetworkLogEntry& entry) {
    if (entry.statusCode) {
        const bool ok = !entry.errorDescription && *entry.statusCode >= 200 && *entry.statusCode <= 299;
        return Badge{std::to_string(*entry.statusCode), ok ? Tint::green : Tint::red};
    }
    if (entry.errorDescription) return Badge{"failed", Tint::red};
    return std::nullopt;
}

std::string NetworkLogPaneModel::formatBytes(std::int64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    if (bytes < 1048576) return fmt::format("{:.0f} KB", static_cast<double>(bytes) / 1024.0);
    return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1048576.0);
}

NetworkLogPaneModel::Row NetworkLogPaneModel::entryRow(const NetworkLogEntry& entry) {
    Row row;
    row.time = entry.date.formatted("HH:mm:ss", {}, {});
    row.purpose = entry.purpose;
    if (entry.content == NetworkContentClass::userContent) row.contentBadge = contentBadge(entry.disposition);
    if (entry.count >= 2) row.repeatMark = "×" + std::to_string(entry.count);
    if (entry.latencyMs) row.latency = std::to_string(*entry.latencyMs) + " ms";
    row.statusBadge = statusBadge(entry);
    row.requestLine = entry.method + " " + entry.host + entry.path;
    if (entry.responseBytes && *entry.responseBytes > 0) row.size = "· " + formatBytes(*entry.responseBytes);
    row.error = entry.errorDescription;
    return row;
}

std::vector<NetworkLogPaneModel::Row> NetworkLogPaneModel::rows() const {
    std::vector<Row> out;
    for (const auto& entry : store_.entries()) {
        out.push_back(entryRow(entry));
        out.back().dividerBelow = true;
    }
    if (!out.empty()) out.back().dividerBelow = false;
    return out;
}

std::vector<NetworkLogPaneModel::Destination> NetworkLogPaneModel::knownDestinations() {
    std::vector<Destination> list = {
        {"quillmere.app",
         "AI proxy, feedback board sign-in, opt-in analytics & crash reports, app updates (the appcast updater — not "
         "shown in the log)."},
        {"generativelanguage.googleapis.com",
         "Only with your own Gemini API key — the Custom endpoint preset, or a standalone key set up earlier."},
        {"Your custom endpoint", "Only if configured in AI & Data."},
        {"huggingface.co", "Model downloads (some via the model library, not shown in the log)."},
        {"Reference source URLs",
         "A web page you attach as a reference or meeting-prep source is fetched once and shown in the log."},
        {"Your webhook URL",
         "Only if you enable the meeting webhook in Integrations — each completed or updated meeting is POSTed there "
         "and shown in the log."},
        {"A file-import URL",
         "Only if an agent imports a meeting from an https link you provide — the file is downloaded once and shown "
         "in the log."},
        {"github.com",
         "Only if you set up Import from URL — the yt-dlp helper and its checksum are downloaded from its official "
         "release, then refreshed weekly. Shown in the log."},
        {"The site you paste into Import from URL",
         "The helper contacts that site (and whichever host it serves media from) to fetch the audio. The request is "
         "shown in the log; the media host it redirects to is not."},
    };
    for (std::size_t i = 0; i + 1 < list.size(); ++i) list[i].dividerBelow = true;
    return list;
}

}  // namespace quillmere
