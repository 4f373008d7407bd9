#include "Services/NetworkLogStore.hpp"

#include "Core/EnumText.hpp"
#include "Core/MainQueue.hpp"
#include "Core/Text.hpp"
#include "Platform/Http/Url.hpp"
#include "Utilities/LLMProvider.hpp"
#include "Utilities/PreferencesKey.hpp"

#include <cmath>

namespace quillmere {

namespace {

std::mutex forwarderMutex;
std::function<void(const NetworkLogEntry&)>& forwarderSlot() {
    static std::function<void(const NetworkLogEntry&)> forwarder;
    return forwarder;
}

}  // namespace

namespace {
constexpr EnumTextTable<NetworkContentClass, 2> kContentClasses{{
    {NetworkContentClass::userContent, "userContent"},
    {NetworkContentClass::metadataOnly, "metadataOnly"},
}};
constexpr EnumTextTable<NetworkContentDisposition, 4> kDispositions{{
    {NetworkContentDisposition::noContent, "noContent"},
    {NetworkContentDisposition::stayedOnThisMac, "stayedOnThisMac"},
    {NetworkContentDisposition::sentAsConfigured, "sentAsConfigured"},
    {NetworkContentDisposition::unexpectedEgress, "unexpectedEgress"},
}};
}  // namespace

const char* rawValue(NetworkContentClass value) { return enumText(kContentClasses, value, "metadataOnly").data(); }

const char* rawValue(NetworkContentDisposition value) { return enumText(kDispositions, value, "noContent").data(); }

std::optional<NetworkContentClass> networkContentClassFromRaw(const std::string& raw) {
    return enumFromText(kContentClasses, raw);
}

std::optional<NetworkContentDisposition> networkContentDispositionFromRaw(const std::string& raw) {
    return enumFromText(kDispositions, raw);
}

NetworkLogStore& NetworkLogStore::shared() {
    static NetworkLogStore* store = new NetworkLogStore();
    return *store;
}

std::vector<NetworkLogEntry> NetworkLogStore::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

void NetworkLogStore::setEntries(std::vector<NetworkLogEntry> entries) {
    {
        std::lock_guard lock(mutex_);
        entries_ = std::move(entries);
        if (entries_.size() > maxEntries) entries_.resize(maxEntries);
    }
    entriesChanged.emit();
}

bool NetworkLogStore::isSuccess(const NetworkLogEntry& entry) {
    if (entry.errorDescription) return false;
    return !entry.statusCode || (*entry.statusCode >= 200 && *entry.statusCode <= 299);
}

void NetworkLogStore::append(NetworkLogEntry entry, bool updatesWarmState) {
    {
        std::lock_guard lock(mutex_);
        if (updatesWarmState && isSuccess(entry)) warm_[entry.host] = entry.date;
        NetworkLogEntry* top = entries_.empty() ? nullptr : &entries_.front();
        if (top && isSuccess(*top) && isSuccess(entry) && top->purpose == entry.purpose &&
            top->method == entry.method && top->host == entry.host && top->path == entry.path) {
            top->count += 1;
            top->date = entry.date;
            top->latencyMs = entry.latencyMs;
            top->responseBytes = entry.responseBytes;
        } else {
            entries_.insert(entries_.begin(), std::move(entry));
            if (entries_.size() > maxEntries) entries_.resize(maxEntries);
        }
    }
    entriesChanged.emit();
}

std::optional<Instant> NetworkLogStore::lastContact(const std::string& host) const {
    std::lock_guard lock(mutex_);
    auto it = warm_.find(host);
    if (it == warm_.end()) return std::nullopt;
    return it->second;
}

void NetworkLogStore::setCrossProcessForwarder(std::function<void(const NetworkLogEntry&)> forwarder) {
    std::lock_guard lock(forwarderMutex);
    forwarderSlot() = std::move(forwarder);
}

bool NetworkLogStore::hasCrossProcessForwarder() {
    std::lock_guard lock(forwarderMutex);
    return static_cast<bool>(forwarderSlot());
}

NetworkLogStore::SanitizedUrl NetworkLogStore::sanitize(const std::optional<std::string>& url) {
    if (!url) return {"—", ""};
    auto parsed = http::parseUrl(*url);
    if (!parsed) return {"—", ""};
    std::string host = parsed->host.empty() ? "—" : parsed->host;
    if (!parsed->host.empty() && parsed->port && *parsed->port != 80 && *parsed->port != 443) {
        host += ":" + std::to_string(*parsed->port);
    }
    std::string path = parsed->path;
    if (auto q = path.find_first_of("?#"); q != std::string::npos) path.erase(q);
    return {host, path};
}

NetworkContentDisposition NetworkLogStore::disposition(NetworkContentClass content, const std::string& host,
                                                       bool cloudEgressConfigured) {
    if (content == NetworkContentClass::metadataOnly) return NetworkContentDisposition::noContent;
    if (LoopbackHost::matches(host)) return NetworkContentDisposition::stayedOnThisMac;
    return cloudEgressConfigured ? NetworkContentDisposition::sentAsConfigured
                                 : NetworkContentDisposition::unexpectedEgress;
}

std::string NetworkLogStore::scrubbedError(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '?' && i > 0 && text[i - 1] != ' ') {
            // Drop a query up to the next blank or closing quote.
            while (i < text.size() && text[i] != ' ' && text[i] != '"' && text[i] != '\'' && text[i] != ')') ++i;
            continue;
        }
        out.push_back(text[i++]);
    }
    return std::string(text::prefix(out, 200));
}

NetworkLogEntry NetworkLogStore::makeEntry(const Record& record, const std::function<bool()>& cloudEgressConfigured) {
    NetworkLogEntry entry;
    entry.date = Instant::now();
    entry.purpose = record.purpose;
    entry.method = record.method;
    auto sanitized = sanitize(record.url);
    entry.host = sanitized.host;
    entry.path = sanitized.path;
    entry.statusCode = record.statusCode;
    if (record.startedAt) {
        entry.latencyMs = static_cast<std::int64_t>(std::trunc((entry.date - *record.startedAt) * 1000.0));
    }
    entry.requestBytes = record.requestBytes;
    entry.responseBytes = record.responseBytes;
    if (record.errorDescription) entry.errorDescription = scrubbedError(*record.errorDescription);
    entry.content = record.content;
    const bool needsEgress = record.content == NetworkContentClass::userContent && !LoopbackHost::matches(entry.host);
    entry.disposition = disposition(record.content, entry.host, needsEgress && cloudEgressConfigured());
    entry.count = 1;
    return entry;
}

void NetworkLogStore::record(const Record& record) {
    NetworkLogEntry entry = makeEntry(record, [] { return PreferencesKey::cloudContentEgressConfigured(); });
    std::function<void(const NetworkLogEntry&)> forwarder;
    {
        std::lock_guard lock(forwarderMutex);
        forwarder = forwarderSlot();
    }
    if (forwarder) forwarder(entry);
    MainQueue::shared().post([entry] { NetworkLogStore::shared().append(entry, true); });
}

}  // namespace quillmere
