#pragma once

#include "Services/NetworkLogStore.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {

class MainQueue;
class PreferenceStore;
class RecordedPoster;
class TelemetryBuffer;

// Opt-in crash and degradation reports. A crash of the previous run (written to
// "pending-exception.json" by the crash handlers while the process died), diagnostic payloads
// and transcript-degraded reports each become one JSON object sent in its own POST. Until the
// user has answered the consent question they wait in the telemetry buffer; afterwards they are
// sent when crash reporting is on and dropped otherwise. Every line is logged on `system`.
class CrashReporter {
public:
    // Where reports go; the token is the telemetry token and is never logged.
    static constexpr const char* endpointKey = "crashReportEndpointURL";

    struct Dependencies {
        PreferenceStore* defaults = nullptr;                                // AppDefaults::standard() when null
        TelemetryBuffer* buffer = nullptr;                                  // TelemetryBuffer::shared() when null
        MainQueue* mainQueue = nullptr;                                     // MainQueue::shared() when null
        std::function<void(const NetworkLogStore::Record&)> recordRequest;  // NetworkLogStore::record
        // The folder of the pending crash file; the data folder when unset.
        std::function<std::optional<std::filesystem::path>()> dataDirectory;
    };

    // A diagnostic (or metric) payload collected by the system or the hang watchdog.
    struct Payload {
        double windowStart = 0;  // seconds since 1970
        double windowEnd = 0;
        nlohmann::json dictionary;
    };

    static CrashReporter& shared();
    explicit CrashReporter(Dependencies dependencies);
    ~CrashReporter();
    CrashReporter(const CrashReporter&) = delete;
    CrashReporter& operator=(const CrashReporter&) = delete;

    // On the main thread at launch: sends, buffers or drops the previous run's crash, then
    // drains the buffer when consent was decided.
    void start();
    void reportTranscriptDegraded(const std::string& reason, const std::map<std::string, std::string>& detail = {});
    // Sends the buffered reports when crash reporting is on now, drops them otherwise.
    void flushBufferedReports();
    void didReceiveDiagnostics(const std::vector<Payload>& payloads);
    void didReceiveMetrics(const std::vector<Payload>& payloads);

    // Waits until every request started so far has completed (tests and orderly exits).
    void waitForPendingSends();

    const std::string& endpoint() const { return endpoint_; }
    std::optional<std::filesystem::path> pendingExceptionURL() const;

    // The seven fields every report carries.
    static nlohmann::json commonEnvelope(const std::string& reportType, const std::string& timestamp);
    // "yyyy-MM-ddTHH:mm:ssZ" in UTC.
    static std::string isoTimestamp(double secondsSince1970);
    static std::string nowTimestamp();

private:
    PreferenceStore& defaults() const;
    MainQueue& mainQueue() const;
    TelemetryBuffer& buffer() const;
    void processPendingExceptionFile();
    void deliverReports(std::vector<std::string> bodies);
    void deliverPayloads(const char* reportType, const std::vector<Payload>& payloads,
                         const std::function<nlohmann::json(const Payload&)>& diagnostics);
    void send(std::string body);

    Dependencies deps_;
    std::string endpoint_;
    std::string appToken_;
    std::unique_ptr<RecordedPoster> poster_;
};

// Crash handlers: a terminate handler for uncaught C++ exceptions and handlers for the fatal
// signals. Each writes the pending report to `dataDirectory`/"pending-exception.json" and lets
// the process die as it would have. The report is prepared at install time so that the signal
// path only formats numbers and calls write(2).
namespace CrashHandlers {
void install(const std::filesystem::path& dataDirectory);
// Installs with the data folder, when there is one.
void install();
// At most this many call-stack entries are kept.
inline constexpr int maxFrames = 60;
}  // namespace CrashHandlers

}  // namespace quillmere
