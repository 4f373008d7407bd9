#pragma once

#include "Services/NetworkLogStore.hpp"

#include <optional>
#include <string>
#include <vector>

namespace quillmere {

// Everything the network log settings page shows, worked out from the log's entries; the page
// itself only lays it out. It answers whether any request carried content off the machine and
// where to, and lists where the application connects at all.
class NetworkLogPaneModel {
public:
    enum class Tint { primary, secondary, tertiary, green, orange, red };

    struct Badge {
        std::string text;
        Tint tint = Tint::secondary;
        bool operator==(const Badge&) const = default;
    };

    struct SummaryIcon {
        std::string symbol;  // a system symbol name
        Tint tint = Tint::green;
        bool operator==(const SummaryIcon&) const = default;
    };

    struct Summary {
        std::int64_t total = 0;
        std::int64_t contentCount = 0;
        bool allLocal = false;
        std::vector<std::string> remoteHosts;
        std::vector<std::string> localHosts;
        std::vector<std::string> unexpectedHosts;
        SummaryIcon icon;
        std::string text;
    };

    struct Row {
        std::string time;  // "HH:mm:ss", local time
        std::string purpose;
        std::optional<Badge> contentBadge;      // content requests only
        std::optional<std::string> repeatMark;  // "×3" from two repeats up
        std::optional<std::string> latency;     // "12 ms"
        std::optional<Badge> statusBadge;
        std::string requestLine;          // method, a blank, host and path
        std::optional<std::string> size;  // "· 1 KB" when the response had a body
        std::optional<std::string> error;
        bool dividerBelow = false;
    };

    struct Destination {
        std::string host;
        std::string detail;
        bool dividerBelow = false;
    };

    static constexpr const char* introText = "Every network request this app makes. Cleared when the app quits.";
    static constexpr const char* requestsTitle = "Requests this session";
    static constexpr const char* clearTitle = "Clear";
    static constexpr const char* emptyText = "No requests yet this session.";
    static constexpr const char* destinationsTitle = "Where this app connects";
    static constexpr const char* destinationsNote =
        "Requests made by the background agent (MCP) server appear in the log prefixed “MCP”. Verifiable with a "
        "network monitor like Little Snitch.";

    explicit NetworkLogPaneModel(NetworkLogStore& store) : store_(store) {}

    // Read afresh from the store on every call, as each render does.
    std::vector<NetworkLogEntry> entries() const { return store_.entries(); }
    // Shown only while the log has entries (as is the "Clear" button).
    std::optional<Summary> sessionSummary() const;
    bool showsClear() const { return !store_.entries().empty(); }
    std::vector<Row> rows() const;
    // Empties the log; nothing else of the store or of the relay's spool is touched.
    void clear() { store_.setEntries({}); }

    bool destinationsExpanded = false;
    static std::vector<Destination> knownDestinations();

    static Summary summarize(const std::vector<NetworkLogEntry>& entries);
    static std::string summaryText(std::int64_t total, std::int64_t contentCount, bool allLocal,
                                   const std::vector<std::string>& remoteHosts,
                                   const std::vector<std::string>& localHosts,
                                   const std::vector<std::string>& unexpectedHosts);
    static std::vector<std::string> orderedUniqueHosts(const std::vector<NetworkLogEntry>& entries);
    static Row entryRow(const NetworkLogEntry& entry);
    static Badge contentBadge(NetworkContentDisposition disposition);
    static std::optional<Badge> statusBadge(const NetworkLogEntry& entry);
    static std::string formatBytes(std::int64_t bytes);

private:
    NetworkLogStore& store_;
};

}  // namespace quillmere
