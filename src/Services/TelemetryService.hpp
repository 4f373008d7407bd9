#pragma once

#include "Services/NetworkLogStore.hpp"
#include "Services/TelemetryBuffer.hpp"

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace quillmere {

class MainQueue;
class PreferenceStore;
class SerialQueue;
class RecordedPoster;
namespace http {
struct HttpRequest;
}  // namespace http

// Opt-in product analytics. Any component reports a named event with a few text properties;
// depending on the user's consent it is sent at once, kept in the telemetry buffer until the
// user decides, or dropped before anything is built. Every request lands in the network log.
class TelemetryService {
public:
    using Properties = std::map<std::string, std::string>;

    // Settings that say where analytics go and how the application identifies itself there.
    // The token is sent as a header and never written to a log.
    static constexpr const char* endpointKey = "telemetryEndpointURL";
    static constexpr const char* appTokenKey = "telemetryAppToken";

    // What the user's own Gemini key store knows; nullopt while that store is not available.
    struct OwnKeyState {
        bool loaded = false;
        bool resolved = false;
        bool nonEmpty = false;
    };

    struct Dependencies {
        PreferenceStore* defaults = nullptr;                                // AppDefaults::standard() when null
        TelemetryBuffer* buffer = nullptr;                                  // TelemetryBuffer::shared() when null
        MainQueue* mainQueue = nullptr;                                     // MainQueue::shared() when null
        std::function<std::string()> deviceHash;                            // the analytics device identifier
        std::function<void(const NetworkLogStore::Record&)> recordRequest;  // NetworkLogStore::record
        std::string appVersion;                                             // the build's version when empty
        std::string osVersion;                                              // the running kernel's when empty
    };

    static TelemetryService& shared();

    explicit TelemetryService(Dependencies dependencies);
    ~TelemetryService();
    TelemetryService(const TelemetryService&) = delete;
    TelemetryService& operator=(const TelemetryService&) = delete;

    // From any thread; returns at once.
    void signal(const std::string& event, const Properties& properties = {});

    // On the main thread, right after the consent decision has been stored.
    void flushBufferedEvents();

    // Launch-time migrations, in this order, before "app.launched" is signalled.
    static void migrateConsentStateIfNeeded(PreferenceStore& defaults);
    static void migrateConsentStateIfNeeded();
    static void
    migrateLegacyProviderSuppressionIfNeeded(PreferenceStore& defaults,
                                             const std::function<std::optional<OwnKeyState>()>& ownKeyState);
    static void migrateLegacyProviderSuppressionIfNeeded();

    // The app token the maker's services know this build by: the setting, else the build's own.
    static std::string appToken(const PreferenceStore& defaults);
    // The endpoint named by the setting `key`, else `builtIn`.
    static std::string endpointSetting(const PreferenceStore& defaults, const char* key, const char* builtIn);

    // The analytics request for `body`.
    static http::HttpRequest telemetryPost(const std::string& endpoint, const std::string& body,
                                           const std::string& appToken);

    // The envelope: five fixed keys plus "p_" + each property; nullopt when it cannot be
    // serialized.
    std::optional<std::string> buildBody(const std::string& event, const Properties& properties) const;

    const std::string& endpoint() const { return endpoint_; }
    const std::string& appVersion() const { return appVersion_; }
    const std::string& osVersion() const { return osVersion_; }

    // Waits until every request started so far has completed (tests and orderly exits).
    void waitForPendingSends();

private:
    PreferenceStore& defaults() const;
    MainQueue& mainQueue() const;
    void send(std::string body);

    Dependencies deps_;
    std::string endpoint_;
    std::string appToken_;
    std::string appVersion_;
    std::string osVersion_;
    std::unique_ptr<RecordedPoster> poster_;
    // Ends requests that are still running after the session's overall limit.
    std::unique_ptr<SerialQueue> deadlines_;
};

// The unqualified name of an exception's dynamic type, for events that report an error's kind.
std::string telemetryTypeName(const std::exception& error);

}  // namespace quillmere
