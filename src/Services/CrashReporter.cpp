#include "Services/CrashReporter.hpp"

#include "Core/AtomicFile.hpp"
#include "Core/MainQueue.hpp"
#include "Platform/Http/HttpClient.hpp"
#include "Platform/Preferences/PreferenceStore.hpp"
#include "Services/RecordedPost.hpp"
#include "Services/TelemetryBuffer.hpp"
#include "Services/TelemetryService.hpp"
#include "Utilities/AppDefaults.hpp"
#include "Utilities/AppPaths.hpp"
#include "Utilities/DevLogger.hpp"
#include "Utilities/DeviceIdentifier.hpp"
#include "Utilities/PreferenceKeys.hpp"
#include "Utilities/ProcessInfo.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

#ifndef QUILLMERE_CRASH_REPORT_ENDPOINT
#define QUILLMERE_CRASH_REPORT_ENDPOINT "https://quillmere.app/api/crash-report"
#endif
#ifndef QUILLMERE_VERSION
#define QUILLMERE_VERSION "unknown"
#endif
#ifndef QUILLMERE_BUILD_NUMBER
#define QUILLMERE_BUILD_NUMBER "unknown"
#endif

namespace quillmere {

using nlohmann::json;

namespace {

constexpr const char* telemetryConsentDecided = PreferencesKey::Keys::telemetryConsentDecided;
constexpr const char* crashReportingEnabled = PreferencesKey::Keys::crashReportingEnabled;

std::optional<std::string> serialize(const json& report) {
    try {
        return report.dump();
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

}  // namespace

CrashReporter& CrashReporter::shared() {
    static CrashReporter* const reporter = new CrashReporter(Dependencies{});  // lives for the process
    return *reporter;
}

CrashReporter::CrashReporter(Dependencies dependencies)
    : deps_(std::move(dependencies)), poster_(std::make_unique<RecordedPoster>()) {
    if (!deps_.recordRequest)
        deps_.recordRequest = [](const NetworkLogStore::Record& r) { NetworkLogStore::record(r); };
    endpoint_ = TelemetryService::endpointSetting(defaults(), endpointKey, QUILLMERE_CRASH_REPORT_ENDPOINT);
    appToken_ = TelemetryService::appToken(defaults());
}

CrashReporter::~CrashReporter() { waitForPendingSends(); }

PreferenceStore& CrashReporter::defaults() const { return deps_.defaults ? *deps_.defaults : AppDefaults::standard(); }
MainQueue& CrashReporter::mainQueue() const { return deps_.mainQueue ? *deps_.mainQueue : MainQueue::shared(); }
TelemetryBuffer& CrashReporter::buffer() const { return deps_.buffer ? *deps_.buffer : TelemetryBuffer::shared(); }

std::optional<std::filesystem::path> CrashReporter::pendingExceptionURL() const {
    std::optional<std::filesystem::path> folder;
    if (deps_.dataDirectory) {
        folder = deps_.dataDirectory();
    } else {
        try {
            folder = AppPaths::dataDirectory();
        } catch (const std::exception&) {}
    }
    if (!folder) return std::nullopt;
    return *folder / "pending-exception.json";
}

std::string CrashReporter::isoTimestamp(double secondsSince1970) {
    const std::time_t t = static_cast<std::time_t>(secondsSince1970 < 0 ? secondsSince1970 - 1 : secondsSince1970);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

std::string CrashReporter::nowTimestamp() {
    return isoTimestamp(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
}

json CrashReporter::commonEnvelope(const std::string& reportType, const std::string& timestamp) {
    return json{{"appVersion", QUILLMERE_VERSION},
                {"buildNumber", QUILLMERE_BUILD_NUMBER},
                {"osVersion", ProcessInfo::operatingSystemVersionString()},
                {"buildChannel", BuildChannels::name(BuildChannels::current())},
                {"deviceHash", DeviceIdentifier::analyticsId()},
                {"reportType", reportType},
                {"timestamp", timestamp}};
}

void CrashReporter::start() {
    processPendingExceptionFile();
    if (defaults().boolForKey(telemetryConsentDecided)) flushBufferedReports();
}

void CrashReporter::processPendingExceptionFile() {
    const auto url = pendingExceptionURL();
    if (!url) return;
    std::optional<std::string> bytes;
    try {
        bytes = readFile(*url);
    } catch (const std::exception&) {
        return;
    }
    if (!bytes) return;
    std::error_code ec;
    std::filesystem::remove(*url, ec);  // gone before any check, so a bad file never comes back
    const std::string n = std::to_string(bytes->size());
    const auto parsed = nlohmann::ordered_json::parse(*bytes, nullptr, false);
    if (parsed.is_discarded()) {
        Log::system().error("CrashReporter: pending exception file was unparseable (" + n + " bytes); discarding");
        return;
    }
    // The buffer keeps one report per line: a report written over several lines goes in whole,
    // on one line, keys in the order written.
    if (bytes->find_first_of("\r\n") != std::string::npos)
        *bytes = parsed.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    if (!defaults().boolForKey(telemetryConsentDecided)) {
        buffer().append(TelemetryBuffer::Kind::crash, *bytes);
        Log::system().debug(
            [&] { return "CrashReporter: buffered pending exception pending consent (" + n + " bytes)"; });
    } else if (defaults().boolForKey(crashReportingEnabled)) {
        send(*bytes);
        Log::system().debug(
            [&] { return "CrashReporter: sent pending exception from previous launch (" + n + " bytes)"; });
    } else {
        Log::system().debug(
            [&] { return "CrashReporter: dropped pending exception (" + n + " bytes); crash reporting disabled"; });
    }
}

void CrashReporter::flushBufferedReports() {
    // Buffered reports wait for the user's answer; a flush asked for before it must not send them.
    if (!defaults().boolForKey(telemetryConsentDecided)) return;
    const bool enabled = defaults().boolForKey(crashReportingEnabled);
    buffer().drain(TelemetryBuffer::Kind::crash, [this, enabled](std::vector<std::string> bodies) {
        mainQueue().post([this, enabled, bodies = std::move(bodies)]() mutable {
            const std::string n = std::to_string(bodies.size());
            if (!enabled) {
                Log::system().debug(
                    [&] { return "CrashReporter: dropped " + n + " buffered report(s); crash reporting disabled"; });
                return;
            }
            if (bodies.empty()) return;
            for (auto& body : bodies) send(std::move(body));
            Log::system().debug([&] { return "CrashReporter: flushed " + n + " buffered report(s)"; });
        });
    });
}

// One report per payload, all stamped with the moment of this delivery; a payload that cannot be
// serialized is skipped. Delivery itself happens on the main queue.
void CrashReporter::deliverPayloads(const char* reportType, const std::vector<Payload>& payloads,
                                    const std::function<json(const Payload&)>& diagnostics) {
    const std::string timestamp = nowTimestamp();
    std::vector<std::string> bodies;
    for (const auto& payload : payloads) {
        json report = commonEnvelope(reportType, timestamp);
        report["windowStart"] = isoTimestamp(payload.windowStart);
        report["windowEnd"] = isoTimestamp(payload.windowEnd);
        report["diagnostics"] = diagnostics(payload);
        if (auto body = serialize(report)) bodies.push_back(std::move(*body));
    }
    mainQueue().post([this, bodies = std::move(bodies)]() mutable { deliverReports(std::move(bodies)); });
}

void CrashReporter::didReceiveDiagnostics(const std::vector<Payload>& payloads) {
    deliverPayloads("diagnostic", payloads, [](const Payload& payload) { return payload.dictionary; });
}

void CrashReporter::didReceiveMetrics(const std::vector<Payload>& payloads) {
    deliverPayloads("metric", payloads, [](const Payload& payload) {
        return json{{"type", "metric"}, {"payload", payload.dictionary}};
    });
}

void CrashReporter::reportTranscriptDegraded(const std::string& reason,
                                             const std::map<std::string, std::string>& detail) {
    json report = commonEnvelope("transcript_degraded", nowTimestamp());
    json diagnostics{{"type", "transcript_degraded"}, {"reason", reason}};
    if (!detail.empty()) diagnostics["detail"] = detail;
    report["diagnostics"] = std::move(diagnostics);
    auto body = serialize(report);
    if (!body) return;
    Log::system().notice("CrashReporter: transcript-degraded report queued (reason=" + reason + ")");
    mainQueue().post([this, body = std::move(*body)]() mutable { deliverReports({std::move(body)}); });
}

void CrashReporter::deliverReports(std::vector<std::string> bodies) {
    const std::string n = std::to_string(bodies.size());
    if (!defaults().boolForKey(telemetryConsentDecided)) {
        for (auto& body : bodies) buffer().append(TelemetryBuffer::Kind::crash, std::move(body));
        Log::system().debug([&] { return "CrashReporter: buffered " + n + " payload(s) pending consent"; });
        return;
    }
    if (!defaults().boolForKey(crashReportingEnabled)) {
        Log::system().debug(
            [&] { return "CrashReporter: Received " + n + " payload(s), reporting disabled — skipping"; });
        return;
    }
    for (auto& body : bodies) send(std::move(body));
}

void CrashReporter::send(std::string body) {
    http::HttpRequest request = TelemetryService::telemetryPost(endpoint_, body, appToken_);
    request.timeoutSeconds = 60.0;
    // Only 204 counts as delivered; nothing is retried or kept.
    poster_->post(std::move(request), "Crash report (opt-in)", deps_.recordRequest,
                  [](const RecordedPoster::Outcome& outcome) {
                      if (outcome.failure) {
                          Log::system().error("CrashReporter: Failed to send report: " + *outcome.failure);
                      } else if (outcome.statusCode && *outcome.statusCode != 204) {
                          Log::system().error("CrashReporter: Server returned " + std::to_string(*outcome.statusCode));
                      } else {
                          Log::system().debug("CrashReporter: Diagnostic report sent successfully");
                      }
                  });
}

void CrashReporter::waitForPendingSends() { poster_->waitForAll(); }

}  // namespace quillmere
