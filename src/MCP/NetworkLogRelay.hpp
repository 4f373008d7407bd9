#pragma once

#include "Services/NetworkLogStore.hpp"

#include "Utilities/PreferenceKeys.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {

class MainQueue;
class PreferenceStore;

// Carries the requests logged in the MCP server process into the application's network log:
// the server spools one authenticated record per request in the defaults store both processes
// share and rings a session-bus signal; the application drains the spool at launch and on
// every signal. All state is the spool.
namespace NetworkLogRelay {

inline constexpr const char* notificationName = "app.quillmere.mcpNetworkLogEntry";
inline constexpr const char* keyPrefix = PreferencesKey::Keys::mcpNetworkLogPrefix;
inline constexpr const char* purposePrefix = "MCP · ";
inline constexpr double maxAge = 3600;
inline constexpr std::size_t maxCount = 200;

// The operations the relay needs of its surroundings.
struct Environment {
    std::function<std::optional<std::string>(const std::string& key, PreferenceStore&)> authenticatedData;
    std::function<void(const std::string& data, const std::string& key, PreferenceStore&)> setAuthenticated;
    std::function<void()> notify;                 // rings the wake-up signal
    std::function<double()> now;                  // seconds since 1970
    std::function<bool()> cloudEgressConfigured;  // asked only to recompute a missing disposition
};
// Cross-process authentication, the session bus, the wall clock and the egress setting.
Environment defaultEnvironment();

// MCP process: forwards every entry the network log records through `post`.
void install();

// MCP process: spools the entry, prunes the spool, rings the signal. Never fails.
void post(const NetworkLogEntry& entry, PreferenceStore& defaults, const Environment& environment);
void post(const NetworkLogEntry& entry, PreferenceStore& defaults);

// Application: takes every spooled record out of the store; the fresh ones come back sorted by
// date, each with a new identifier and a count of 1.
std::vector<NetworkLogEntry> consumeAll(PreferenceStore& defaults, const Environment& environment);
std::vector<NetworkLogEntry> consumeAll(PreferenceStore& defaults);

// Application: consumes the spool and appends the entries, oldest first and marked as the MCP
// server's, to `store`.
void drainIntoStore(PreferenceStore& defaults, NetworkLogStore& store, const Environment& environment);

// Drains now and on every signal (on `mainQueue`) for as long as the returned handle lives; the
// watch is in place before the first drain. nullptr when the session bus cannot be watched; the
// first drain has happened either way.
std::shared_ptr<void> observe(PreferenceStore& defaults, NetworkLogStore& store, MainQueue& mainQueue,
                              Environment environment);

// Application, once at launch on the main thread: `observe` on the shared objects, for the life
// of the process.
void startObservingInApp();

}  // namespace NetworkLogRelay
}  // namespace quillmere
