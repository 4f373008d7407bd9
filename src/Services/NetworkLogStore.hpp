#pragma once

#include "Core/Instant.hpp"
#include "Core/Signal.hpp"
#include "Core/Uuid.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {

enum class NetworkContentClass { userContent, metadataOnly };
enum class NetworkContentDisposition { noContent, stayedOnThisMac, sentAsConfigured, unexpectedEgress };

const char* rawValue(NetworkContentClass value);
const char* rawValue(NetworkContentDisposition value);
std::optional<NetworkContentClass> networkContentClassFromRaw(const std::string& raw);
std::optional<NetworkContentDisposition> networkContentDispositionFromRaw(const std::string& raw);

// One logged request.
struct NetworkLogEntry {
    Uuid id = Uuid::random();
    Instant date;
    std::string purpose;
    std::string method;
    std::string host;
    std::string path;
    std::optional<std::int64_t> statusCode;
    std::optional<std::int64_t> latencyMs;
    std::optional<std::int64_t> requestBytes;
    std::optional<std::int64_t> responseBytes;
    std::optional<std::string> errorDescription;
    NetworkContentClass content = NetworkContentClass::metadataOnly;
    NetworkContentDisposition disposition = NetworkContentDisposition::noContent;
    std::int64_t count = 1;

    bool operator==(const NetworkLogEntry&) const = default;
};

// The in-memory log of the requests this process made, newest first. Only what the telemetry
// service, the cross-process relay and the settings page need of it is here so far.
class NetworkLogStore {
public:
    static constexpr std::size_t maxEntries = 500;

    // The process's log; changed on the main queue.
    static NetworkLogStore& shared();

    NetworkLogStore() = default;
    NetworkLogStore(const NetworkLogStore&) = delete;
    NetworkLogStore& operator=(const NetworkLogStore&) = delete;

    std::vector<NetworkLogEntry> entries() const;
    // An empty list clears the log.
    void setEntries(std::vector<NetworkLogEntry> entries);

    // Repeats of the newest successful request merge into it; anything else goes on top.
    void append(NetworkLogEntry entry, bool updatesWarmState);

    // When each host was last reached successfully.
    std::optional<Instant> lastContact(const std::string& host) const;

    // Fires after every change of the entries.
    Signal<> entriesChanged;

    // Set in the MCP server process only: every recorded entry is handed to it first.
    static void setCrossProcessForwarder(std::function<void(const NetworkLogEntry&)> forwarder);
    static bool hasCrossProcessForwarder();

    struct SanitizedUrl {
        std::string host;
        std::string path;
    };
    // Host (with ":port" unless the port is 80 or 443) and path without query; "—" and an empty
    // path when there is no URL.
    static SanitizedUrl sanitize(const std::optional<std::string>& url);

    static NetworkContentDisposition disposition(NetworkContentClass content, const std::string& host,
                                                 bool cloudEgressConfigured);

    struct Record {
        std::string purpose;
        NetworkContentClass content = NetworkContentClass::metadataOnly;
        std::string method;
        std::optional<std::string> url;
        std::optional<std::int64_t> statusCode;
        std::optional<Instant> startedAt;
        std::optional<std::int64_t> requestBytes;
        std::optional<std::int64_t> responseBytes;
        std::optional<std::string> errorDescription;
    };
    // Builds the entry now (from any thread), hands it to the forwarder when one is installed
    // and appends it to the shared log on the main queue. `cloudEgressConfigured` is only asked
    // for content requests to a host that is not this machine.
    static NetworkLogEntry makeEntry(const Record& record, const std::function<bool()>& cloudEgressConfigured);
    static void record(const Record& record);

    // Error texts keep their first 200 characters, with URL queries (where keys and tokens
    // travel) removed.
    static std::string scrubbedError(const std::string& text);

private:
    static bool isSuccess(const NetworkLogEntry& entry);

    mutable std::mutex mutex_;
    std::vector<NetworkLogEntry> entries_;
    std::map<std::string, Instant> warm_;
};

}  // namespace quillmere
