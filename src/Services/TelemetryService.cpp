#include "Services/TelemetryService.hpp"

#include "Core/Instant.hpp"
#include "Core/MainQueue.hpp"
#include "Core/SerialQueue.hpp"
#include "Platform/Http/HttpClient.hpp"
#include "Platform/Preferences/PreferenceStore.hpp"
#include "Services/RecordedPost.hpp"
#include "Utilities/AppDefaults.hpp"
#include "Utilities/DevLogger.hpp"
#include "Utilities/DeviceIdentifier.hpp"
#include "Utilities/PreferenceKeys.hpp"
#include "Utilities/PreferencesKey.hpp"
#include "Utilities/ProcessInfo.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cxxabi.h>
#include <typeinfo>

#ifndef QUILLMERE_TELEMETRY_ENDPOINT
#define QUILLMERE_TELEMETRY_ENDPOINT "https://quillmere.app/api/analytics"
#endif
#ifndef QUILLMERE_TELEMETRY_APP_TOKEN
#define QUILLMERE_TELEMETRY_APP_TOKEN ""
#endif
#ifndef QUILLMERE_VERSION
#define QUILLMERE_VERSION "unknown"
#endif

namespace quillmere {

namespace Keys = PreferencesKey::Keys;

namespace {

// The own-key store of the language-model provider code is not built yet; until it is, the
// provider migration stays undetermined and runs again at the next launch.
std::optional<TelemetryService::OwnKeyState> ownKeyStateNotBuilt() {
    Log::system().error("Own Gemini key store: not built yet");
    return std::nullopt;
}

std::string settingOr(const PreferenceStore& defaults, const char* key, const char* fallback) {
    auto value = defaults.stringForKey(key);
    if (value && !value->empty()) return *value;
    return fallback;
}

}  // namespace

TelemetryService& TelemetryService::shared() {
    static TelemetryService* service = new TelemetryService(Dependencies{});
    return *service;
}

TelemetryService::TelemetryService(Dependencies dependencies)
    : deps_(std::move(dependencies)), poster_(std::make_unique<RecordedPoster>()),
      deadlines_(std::make_unique<SerialQueue>("app.quillmere.telemetry-deadlines")) {
    if (!deps_.deviceHash) deps_.deviceHash = [] { return DeviceIdentifier::analyticsId(); };
    if (!deps_.recordRequest)
        deps_.recordRequest = [](const NetworkLogStore::Record& r) { NetworkLogStore::record(r); };
    endpoint_ = endpointSetting(defaults(), endpointKey, QUILLMERE_TELEMETRY_ENDPOINT);
    appToken_ = appToken(defaults());
    appVersion_ = deps_.appVersion.empty() ? QUILLMERE_VERSION : deps_.appVersion;
    osVersion_ = deps_.osVersion.empty() ? ProcessInfo::operatingSystemVersionString() : deps_.osVersion;
}

TelemetryService::~TelemetryService() {
    waitForPendingSends();
    deadlines_->shutdown();
}

PreferenceStore& TelemetryService::defaults() const {
    return deps_.defaults ? *deps_.defaults : AppDefaults::standard();
}

MainQueue& TelemetryService::mainQueue() const { return deps_.mainQueue ? *deps_.mainQueue : MainQueue::shared(); }

void TelemetryService::signal(const std::string& event, const Properties& properties) {
    if (defaults().boolForKey(Keys::telemetryConsentDecided) && !defaults().boolForKey(Keys::analyticsEnabled)) return;
    mainQueue().post([this, event, properties] {
        auto body = buildBody(event, properties);
        if (!body) return;
        PreferenceStore& d = defaults();
        if (d.boolForKey(Keys::telemetryConsentDecided)) {
            if (d.boolForKey(Keys::analyticsEnabled)) send(std::move(*body));
            return;
        }
        (deps_.buffer ? *deps_.buffer : TelemetryBuffer::shared())
            .append(TelemetryBuffer::Kind::analytics, std::move(*body));
    });
}

std::optional<std::string> TelemetryService::buildBody(const std::string& event, const Properties& properties) const {
    try {
        nlohmann::json envelope = nlohmann::json::object();
        envelope["event"] = event;
        envelope["appVersion"] = appVersion_;
        envelope["osVersion"] = osVersion_;
        envelope["deviceHash"] = deps_.deviceHash();
        envelope["timestamp"] = Instant::now().iso8601String();
        for (const auto& [name, value] : properties) envelope["p_" + name] = value;
        return envelope.dump();
    } catch (...) {
        // Invalid UTF-8 in a value, for instance: the event is dropped without a word.
        return std::nullopt;
    }
}

std::string TelemetryService::appToken(const PreferenceStore& defaults) {
    return settingOr(defaults, appTokenKey, QUILLMERE_TELEMETRY_APP_TOKEN);
}

std::string TelemetryService::endpointSetting(const PreferenceStore& defaults, const char* key, const char* builtIn) {
    return settingOr(defaults, key, builtIn);
}

http::HttpRequest TelemetryService::telemetryPost(const std::string& endpoint, const std::string& body,
                                                  const std::string& appToken) {
    http::HttpRequest request;
    request.url = endpoint;
    request.method = "POST";
    request.headers.set("Content-Type", "application/json");
    request.headers.set("X-App-Token", appToken);
    request.body = body;
    request.timeoutSeconds = 60.0;
    return request;
}

void TelemetryService::send(std::string body) {
    http::HttpRequest request = telemetryPost(endpoint_, body, appToken_);
    // The session's own limit: at most 10 s without progress.
    request.timeoutSeconds = 10.0;
    // The session's overall limit: 20 s for the whole exchange.
    std::stop_source deadline;
    deadlines_->postAfter(20.0, [deadline]() mutable { deadline.request_stop(); });
    poster_->post(
        std::move(request), "Analytics event (opt-in)", deps_.recordRequest,
        [](const RecordedPoster::Outcome& outcome) {
            if (outcome.failure) {
                Log::system().debug([&] { return "Analytics send failed: " + *outcome.failure; });
            } else if (outcome.statusCode && *outcome.statusCode != 200) {
                Log::system().debug([&] { return "Analytics send returned " + std::to_string(*outcome.statusCode); });
            }
        },
        deadline.get_token());
}

void TelemetryService::waitForPendingSends() { poster_->waitForAll(); }

void TelemetryService::flushBufferedEvents() {
    // Until an answer is stored the buffered events stay where they are: flushing them now would
    // send them without consent.
    if (!defaults().boolForKey(Keys::telemetryConsentDecided)) return;
    const bool enabled = defaults().boolForKey(Keys::analyticsEnabled);
    TelemetryBuffer& buffer = deps_.buffer ? *deps_.buffer : TelemetryBuffer::shared();
    buffer.drain(TelemetryBuffer::Kind::analytics, [this, enabled](std::vector<std::string> envelopes) {
        mainQueue().post([this, enabled, envelopes = std::move(envelopes)]() mutable {
            if (!enabled) {
                Log::system().debug([n = envelopes.size()] {
                    return "TelemetryService: dropped " + std::to_string(n) + " buffered event(s); analytics disabled";
                });
                return;
            }
            if (envelopes.empty()) return;
            for (auto& envelope : envelopes) send(std::move(envelope));
            Log::system().debug([n = envelopes.size()] {
                return "TelemetryService: flushed " + std::to_string(n) + " buffered event(s)";
            });
        });
    });
}

void TelemetryService::migrateConsentStateIfNeeded(PreferenceStore& defaults) {
    if (!defaults.boolForKey(Keys::telemetryConsentDecided) && defaults.boolForKey(Keys::hasCompletedOnboarding)) {
        defaults.setBool(Keys::telemetryConsentDecided, true);
    }
}

void TelemetryService::migrateConsentStateIfNeeded() { migrateConsentStateIfNeeded(AppDefaults::standard()); }

void TelemetryService::migrateLegacyProviderSuppressionIfNeeded(
    PreferenceStore& defaults, const std::function<std::optional<OwnKeyState>()>& ownKeyState) {
    if (defaults.boolForKey(Keys::legacyProviderSuppressionMigrated)) return;
    if (!defaults.boolForKey(Keys::hasCompletedOnboarding) || !defaults.boolForKey(Keys::analyticsEnabled)) {
        defaults.setBool(Keys::legacyProviderSuppressionMigrated, true);
        return;
    }
    std::optional<bool> ownProvider;
    if (!PreferencesKey::openAICompatibleModelNameValue(defaults).empty()) {
        ownProvider = true;
    } else if (auto state = ownKeyState(); state && state->loaded && state->resolved) {
        ownProvider = state->nonEmpty;
    }
    if (!ownProvider) return;
    if (*ownProvider) {
        defaults.setBool(Keys::analyticsEnabled, false);
        Log::system().info("Usage signals set to off: preserving the auto-suppressed state this install was already in "
                           "(provider-based suppression retired)");
    }
    defaults.setBool(Keys::legacyProviderSuppressionMigrated, true);
}

void TelemetryService::migrateLegacyProviderSuppressionIfNeeded() {
    migrateLegacyProviderSuppressionIfNeeded(AppDefaults::standard(), ownKeyStateNotBuilt);
}

std::string telemetryTypeName(const std::exception& error) {
    const char* mangled = typeid(error).name();
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = (status == 0 && demangled) ? demangled : mangled;
    std::free(demangled);
    if (auto angle = name.find('<'); angle != std::string::npos) name.erase(angle);
    if (auto colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
    return name;
}

}  // namespace quillmere
