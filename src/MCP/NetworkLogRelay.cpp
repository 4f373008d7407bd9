#include "MCP/NetworkLogRelay.hpp"

#include "Core/MainQueue.hpp"
#include "Core/Uuid.hpp"
#include "MCP/CrossProcessAuth.hpp"
#include "Models/NotBuiltYetError.hpp"
#include "Platform/Bus/SessionBusSignal.hpp"
#include "Platform/Preferences/PreferenceStore.hpp"
#include "Utilities/AppDefaults.hpp"
#include "Utilities/DevLogger.hpp"
#include "Utilities/LLMProvider.hpp"
#include "Utilities/PreferencesKey.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <mutex>

namespace quillmere::NetworkLogRelay {

namespace {

using Json = nlohmann::json;

struct SpooledEntry {
    double date = 0;
    std::string purpose, method, host, path;
    std::optional<std::int64_t> statusCode, latencyMs, requestBytes, responseBytes;
    std::optional<std::string> errorDescription, content, disposition;
};

std::string encode(const NetworkLogEntry& entry) {
    Json j = Json::object();
    j["date"] = entry.date.unixSeconds();
    j["purpose"] = entry.purpose;
    j["method"] = entry.method;
    j["host"] = entry.host;
    j["path"] = entry.path;
    if (entry.statusCode) j["statusCode"] = *entry.statusCode;
    if (entry.latencyMs) j["latencyMs"] = *entry.latencyMs;
    if (entry.requestBytes) j["requestBytes"] = *entry.requestBytes;
    if (entry.responseBytes) j["responseBytes"] = *entry.responseBytes;
    if (entry.errorDescription) j["errorDescription"] = *entry.errorDescription;
    j["content"] = rawValue(entry.content);
    j["disposition"] = rawValue(entry.disposition);
    return j.dump();
}

std::optional<std::string> requiredString(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// nullopt inside: absent or null. Outer nullopt: present with the wrong type.
std::optional<std::optional<std::int64_t>> optionalInteger(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::optional<std::int64_t>{};
    if (it->is_number_integer()) return std::optional<std::int64_t>{it->get<std::int64_t>()};
    return std::nullopt;
}

std::optional<std::optional<std::string>> optionalString(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::optional<std::string>{};
    if (it->is_string()) return std::optional<std::string>{it->get<std::string>()};
    return std::nullopt;
}

std::optional<SpooledEntry> decode(const std::string& bytes) {
    Json j = Json::parse(bytes, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    SpooledEntry e;
    auto date = j.find("date");
    if (date == j.end() || !date->is_number()) return std::nullopt;
    e.date = date->get<double>();
    auto purpose = requiredString(j, "purpose");
    auto method = requiredString(j, "method");
    auto host = requiredString(j, "host");
    auto path = requiredString(j, "path");
    if (!purpose || !method || !host || !path) return std::nullopt;
    e.purpose = *purpose;
    e.method = *method;
    e.host = *host;
    e.path = *path;
    struct IntField {
        const char* key;
        std::optional<std::int64_t>* target;
    } ints[] = {{"statusCode", &e.statusCode},
                {"latencyMs", &e.latencyMs},
                {"requestBytes", &e.requestBytes},
                {"responseBytes", &e.responseBytes}};
    for (auto& f : ints) {
        auto value = optionalInteger(j, f.key);
        if (!value) return std::nullopt;
        *f.target = *value;
    }
    struct TextField {
        const char* key;
        std::optional<std::string>* target;
    } texts[] = {{"errorDescription", &e.errorDescription}, {"content", &e.content}, {"disposition", &e.disposition}};
    for (auto& f : texts) {
        auto value = optionalString(j, f.key);
        if (!value) return std::nullopt;
        *f.target = *value;
    }
    return e;
}

bool isSpoolKey(const std::string& key) {
    const std::string prefix = keyPrefix;
    const std::string mac = PreferencesKey::Keys::recordMacSuffix;
    if (key.compare(0, prefix.size(), prefix) != 0) return false;
    return !(key.size() >= mac.size() && key.compare(key.size() - mac.size(), mac.size(), mac) == 0);
}

void removeWithCompanion(PreferenceStore& defaults, const std::string& key) {
    defaults.apply({{key, nullptr}, {key + PreferencesKey::Keys::recordMacSuffix, nullptr}});
}

// Reads one record through the authentication layer; nullopt when it does not verify. A missing
// authentication layer leaves the record where it is for a build that has one.
std::optional<std::string> readAuthenticated(const std::string& key, PreferenceStore& defaults,
                                             const Environment& environment, bool& unavailable) {
    try {
        return environment.authenticatedData(key, defaults);
    } catch (const NotBuiltYetError&) {
        unavailable = true;
        return std::nullopt;
    }
}

void logUnavailable(const char* what) {
    static std::once_flag once;
    std::call_once(once, [what] { Log::system().error(std::string("NetworkLogRelay: ") + what); });
}

void prune(PreferenceStore& defaults, const Environment& environment) {
    const double cutoff = environment.now() - maxAge;
    std::vector<std::pair<std::string, double>> survivors;
    for (const auto& [key, value] : defaults.dictionaryRepresentation()) {
        if (!isSpoolKey(key)) continue;
        bool unavailable = false;
        auto bytes = readAuthenticated(key, defaults, environment, unavailable);
        if (unavailable) return;
        std::optional<SpooledEntry> record = bytes ? decode(*bytes) : std::nullopt;
        if (!record || record->date < cutoff) {
            removeWithCompanion(defaults, key);
            continue;
        }
        survivors.emplace_back(key, record->date);
    }
    if (survivors.size() <= maxCount) return;
    std::stable_sort(survivors.begin(), survivors.end(),
                     [](const auto& a, const auto& b) { return a.second < b.second; });
    for (std::size_t i = 0; i < survivors.size() - maxCount; ++i) removeWithCompanion(defaults, survivors[i].first);
}

}  // namespace

Environment defaultEnvironment() {
    Environment environment;
    environment.authenticatedData = CrossProcessAuth::authenticatedData;
    environment.setAuthenticated = CrossProcessAuth::setAuthenticated;
    environment.notify = [] {
        try {
            bus::postSessionSignal(notificationName);
        } catch (const bus::BusError&) {
            // Nobody to wake: the application reads the spool at its next launch.
        }
    };
    environment.now = [] { return Instant::now().unixSeconds(); };
    environment.cloudEgressConfigured = [] { return PreferencesKey::cloudContentEgressConfigured(); };
    return environment;
}

void install() {
    NetworkLogStore::setCrossProcessForwarder(
        [](const NetworkLogEntry& entry) { post(entry, AppDefaults::standard()); });
}

void post(const NetworkLogEntry& entry, PreferenceStore& defaults) { post(entry, defaults, defaultEnvironment()); }

void post(const NetworkLogEntry& entry, PreferenceStore& defaults, const Environment& environment) {
    std::string bytes;
    try {
        bytes = encode(entry);
    } catch (...) {
        return;  // text that is not UTF-8, for instance: not relayed
    }
    try {
        environment.setAuthenticated(bytes, std::string(keyPrefix) + Uuid::random().string(), defaults);
    } catch (const NotBuiltYetError& error) {
        logUnavailable(error.what());
        return;
    }
    prune(defaults, environment);
    environment.notify();
}

std::vector<NetworkLogEntry> consumeAll(PreferenceStore& defaults) {
    return consumeAll(defaults, defaultEnvironment());
}

std::vector<NetworkLogEntry> consumeAll(PreferenceStore& defaults, const Environment& environment) {
    const double cutoff = environment.now() - maxAge;
    std::size_t dropped = 0;
    std::vector<NetworkLogEntry> result;
    for (const auto& [key, value] : defaults.dictionaryRepresentation()) {
        if (!isSpoolKey(key)) continue;
        bool unavailable = false;
        auto bytes = readAuthenticated(key, defaults, environment, unavailable);
        if (unavailable) {
            logUnavailable("CrossProcessAuth.authenticatedData(forKey:in:): not built yet");
            return result;
        }
        std::optional<SpooledEntry> record = bytes ? decode(*bytes) : std::nullopt;
        if (!record) {
            ++dropped;
            removeWithCompanion(defaults, key);
            continue;
        }
        if (record->date < cutoff) {
            removeWithCompanion(defaults, key);
            continue;
        }
        NetworkLogEntry entry;
        entry.date = Instant::fromUnix(record->date);
        entry.purpose = record->purpose;
        entry.method = record->method;
        entry.host = record->host;
        entry.path = record->path;
        entry.statusCode = record->statusCode;
        entry.latencyMs = record->latencyMs;
        entry.requestBytes = record->requestBytes;
        entry.responseBytes = record->responseBytes;
        entry.errorDescription = record->errorDescription;
        entry.content = record->content == std::optional<std::string>("userContent")
                            ? NetworkContentClass::userContent
                            : NetworkContentClass::metadataOnly;
        auto disposition = record->disposition ? networkContentDispositionFromRaw(*record->disposition) : std::nullopt;
        if (!disposition) {
            const bool asksEgress =
                entry.content == NetworkContentClass::userContent && !LoopbackHost::matches(entry.host);
            disposition = NetworkLogStore::disposition(entry.content, entry.host,
                                                       asksEgress && environment.cloudEgressConfigured());
        }
        entry.disposition = *disposition;
        entry.count = 1;
        result.push_back(std::move(entry));
        removeWithCompanion(defaults, key);
    }
    if (dropped > 0) {
        Log::system().warning(
            "NetworkLogRelay: dropped " + std::to_string(dropped) + " unauthenticated spool entr(ies)", true);
    }
    std::stable_sort(result.begin(), result.end(), [](const auto& a, const auto& b) { return a.date < b.date; });
    return result;
}

void drainIntoStore(PreferenceStore& defaults, NetworkLogStore& store, const Environment& environment) {
    for (auto entry : consumeAll(defaults, environment)) {
        entry.id = Uuid::random();
        entry.purpose = purposePrefix + entry.purpose;
        entry.count = 1;
        store.append(std::move(entry), false);
    }
}

std::shared_ptr<void> observe(PreferenceStore& defaults, NetworkLogStore& store, MainQueue& mainQueue,
                              Environment environment) {
    auto shared = std::make_shared<Environment>(std::move(environment));
    // Watch before the first drain: a record spooled while that drain runs rings a signal that
    // must not go unheard. The drains themselves never overlap, since signals only queue work
    // on the main queue.
    std::shared_ptr<void> observer;
    try {
        observer =
            std::make_shared<bus::SessionSignalObserver>(notificationName, [&defaults, &store, &mainQueue, shared] {
                mainQueue.post([&defaults, &store, shared] { drainIntoStore(defaults, store, *shared); });
            });
    } catch (const bus::BusError& error) {
        Log::system().error(std::string("NetworkLogRelay: cannot watch for relayed requests: ") + error.what());
    }
    drainIntoStore(defaults, store, *shared);
    return observer;
}

void startObservingInApp() {
    static std::shared_ptr<void> observer =
        observe(AppDefaults::standard(), NetworkLogStore::shared(), MainQueue::shared(), defaultEnvironment());
}

}  // namespace quillmere::NetworkLogRelay
