#include "Utilities/PreferencesKey.hpp"

#include "Platform/Preferences/PreferenceStore.hpp"
#include "Utilities/AppDefaults.hpp"
#include "Utilities/DevLogger.hpp"

#include <nlohmann/json.hpp>

#include <chrono>

namespace quillmere::PreferencesKey {

using nlohmann::json;

namespace {

PreferenceStore& standard() { return AppDefaults::standard(); }

std::optional<json> storedJson(const PreferenceStore& store, const char* key) {
    const auto data = store.dataForKey(key);
    if (!data) return std::nullopt;
    json parsed = json::parse(*data, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

template <class T>
std::optional<std::vector<T>> decodeList(const std::optional<json>& value) {
    if (!value || !value->is_array()) return std::nullopt;
    try {
        return value->get<std::vector<T>>();
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

// Encodes with the default encoder; nullopt when the value cannot be written (text that is not
// valid UTF-8).
template <class T>
std::optional<std::string> encode(const T& value) {
    try {
        return json(value).dump();
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

std::optional<std::map<std::string, std::string>> decodeStringMap(const std::optional<json>& value) {
    if (!value || !value->is_object()) return std::nullopt;
    try {
        return value->get<std::map<std::string, std::string>>();
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

BehaviorMap behaviors(const PreferenceStore& store, const char* key) {
    BehaviorMap out;
    const auto raw = decodeStringMap(storedJson(store, key));
    if (!raw) return out;
    for (const auto& [id, value] : *raw) {
        if (auto behavior = autoRecordingAppBehaviorFromRawValue(value)) out[id] = *behavior;
    }
    return out;
}

void setBehaviors(const BehaviorMap& map, PreferenceStore& store, const char* key) {
    std::map<std::string, std::string> raw;
    for (const auto& [id, behavior] : map) raw[id] = rawValue(behavior);
    if (auto bytes = encode(raw)) store.setData(key, *bytes);
}

}  // namespace

const char* calendarAllowlistKey(CalendarAllowlistScope scope) {
    return scope == CalendarAllowlistScope::aiContext ? Keys::calendarAllowedIdentifiers
                                                      : Keys::autoRecordingCalendarAllowedIdentifiers;
}

std::vector<CalendarAllowlistEntry> calendarAllowedEntriesValue(CalendarAllowlistScope scope,
                                                                const PreferenceStore& store) {
    const auto value = storedJson(store, calendarAllowlistKey(scope));
    if (auto entries = decodeList<CalendarAllowlistEntry>(value)) return *entries;
    // Older versions kept identifiers only.
    if (auto identifiers = decodeList<std::string>(value)) {
        std::vector<CalendarAllowlistEntry> out;
        for (auto& id : *identifiers) out.push_back({std::move(id), "", ""});
        return out;
    }
    return {};
}
std::vector<CalendarAllowlistEntry> calendarAllowedEntriesValue(CalendarAllowlistScope scope) {
    return calendarAllowedEntriesValue(scope, standard());
}

std::set<std::string> calendarAllowedIdentifiersValue(CalendarAllowlistScope scope, const PreferenceStore& store) {
    std::set<std::string> out;
    for (const auto& entry : calendarAllowedEntriesValue(scope, store)) out.insert(entry.identifier);
    return out;
}
std::set<std::string> calendarAllowedIdentifiersValue(CalendarAllowlistScope scope) {
    return calendarAllowedIdentifiersValue(scope, standard());
}

void setCalendarAllowedEntries(const std::vector<CalendarAllowlistEntry>& entries, CalendarAllowlistScope scope,
                               PreferenceStore& store) {
    const auto bytes = encode(entries);
    if (!bytes) {
        Log::system().warning("Failed to encode calendar allowlist entries; not updating UserDefaults", true);
        return;
    }
    store.setData(calendarAllowlistKey(scope), *bytes);
}
void setCalendarAllowedEntries(const std::vector<CalendarAllowlistEntry>& entries, CalendarAllowlistScope scope) {
    setCalendarAllowedEntries(entries, scope, standard());
}

std::vector<VocabEntry> vocabularyEntries(const PreferenceStore& store) {
    const auto value = storedJson(store, Keys::userVocabulary);
    if (auto entries = decodeList<VocabEntry>(value)) return *entries;
    if (auto terms = decodeList<std::string>(value)) {
        const auto domains = decodeStringMap(storedJson(store, Keys::userVocabularyDomains))
                                 .value_or(std::map<std::string, std::string>{});
        std::vector<VocabEntry> out;
        for (auto& term : *terms) {
            auto it = domains.find(term);
            out.push_back({term, it == domains.end() ? std::nullopt : std::optional<std::string>(it->second)});
        }
        return out;
    }
    return {};
}
std::vector<VocabEntry> vocabularyEntries() { return vocabularyEntries(standard()); }

std::vector<std::string> vocabularyWords(const PreferenceStore& store) {
    std::vector<std::string> out;
    for (auto& entry : vocabularyEntries(store)) out.push_back(std::move(entry.term));
    return out;
}
std::vector<std::string> vocabularyWords() { return vocabularyWords(standard()); }

void setVocabularyEntries(const std::vector<VocabEntry>& entries, PreferenceStore& store) {
    const auto bytes = encode(entries);
    if (!bytes) {
        Log::system().warning("Failed to encode vocabularyEntries; not updating UserDefaults", true);
        return;
    }
    store.apply({{Keys::userVocabulary, PreferenceStore::dataValue(*bytes)}, {Keys::userVocabularyDomains, json()}});
}
void setVocabularyEntries(const std::vector<VocabEntry>& entries) { setVocabularyEntries(entries, standard()); }

std::vector<ExtractedVocabularyTerm> userContextExtractedTermsValue(const PreferenceStore& store) {
    return decodeList<ExtractedVocabularyTerm>(storedJson(store, Keys::userContextExtractedTerms))
        .value_or(std::vector<ExtractedVocabularyTerm>{});
}
std::vector<ExtractedVocabularyTerm> userContextExtractedTermsValue() {
    return userContextExtractedTermsValue(standard());
}

void saveUserContextExtractedTerms(const std::vector<ExtractedVocabularyTerm>& terms, const std::string& hash,
                                   PreferenceStore& store) {
    const auto bytes = encode(terms);
    if (!bytes) {
        Log::refine().error("Failed to encode extracted vocabulary terms; not updating UserDefaults");
        return;
    }
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    store.apply({{Keys::userContextExtractedTerms, PreferenceStore::dataValue(*bytes)},
                 {Keys::userContextExtractedAt, now},
                 {Keys::userContextExtractedTermsHash, hash}});
}
void saveUserContextExtractedTerms(const std::vector<ExtractedVocabularyTerm>& terms, const std::string& hash) {
    saveUserContextExtractedTerms(terms, hash, standard());
}

BehaviorMap autoRecordingAppBehaviorsValue(const PreferenceStore& store) {
    return behaviors(store, Keys::autoRecordingAppBehaviors);
}
BehaviorMap autoRecordingAppBehaviorsValue() { return autoRecordingAppBehaviorsValue(standard()); }
void setAutoRecordingAppBehaviors(const BehaviorMap& map, PreferenceStore& store) {
    setBehaviors(map, store, Keys::autoRecordingAppBehaviors);
}
void setAutoRecordingAppBehaviors(const BehaviorMap& map) { setAutoRecordingAppBehaviors(map, standard()); }

BehaviorMap autoRecordingSiteBehaviorsValue(const PreferenceStore& store) {
    return behaviors(store, Keys::autoRecordingSiteBehaviors);
}
BehaviorMap autoRecordingSiteBehaviorsValue() { return autoRecordingSiteBehaviorsValue(standard()); }
void setAutoRecordingSiteBehaviors(const BehaviorMap& map, PreferenceStore& store) {
    setBehaviors(map, store, Keys::autoRecordingSiteBehaviors);
}
void setAutoRecordingSiteBehaviors(const BehaviorMap& map) { setAutoRecordingSiteBehaviors(map, standard()); }

std::vector<AutoRecordingAppRule> autoRecordingKnownAppsValue(const PreferenceStore& store) {
    return decodeList<AutoRecordingAppRule>(storedJson(store, Keys::autoRecordingKnownApps))
        .value_or(std::vector<AutoRecordingAppRule>{});
}
std::vector<AutoRecordingAppRule> autoRecordingKnownAppsValue() { return autoRecordingKnownAppsValue(standard()); }
void setAutoRecordingKnownApps(const std::vector<AutoRecordingAppRule>& apps, PreferenceStore& store) {
    if (auto bytes = encode(apps)) store.setData(Keys::autoRecordingKnownApps, *bytes);
}
void setAutoRecordingKnownApps(const std::vector<AutoRecordingAppRule>& apps) {
    setAutoRecordingKnownApps(apps, standard());
}

std::vector<MeetingSiteRule> autoRecordingCustomSitesValue(const PreferenceStore& store) {
    auto rules = decodeList<MeetingSiteRule>(storedJson(store, Keys::autoRecordingCustomSites))
                     .value_or(std::vector<MeetingSiteRule>{});
    for (auto& rule : rules) {
        rule.titleContains.reset();  // user rules never carry these two
        rule.isBuiltIn = false;
    }
    return rules;
}
std::vector<MeetingSiteRule> autoRecordingCustomSitesValue() { return autoRecordingCustomSitesValue(standard()); }
void setAutoRecordingCustomSites(const std::vector<MeetingSiteRule>& sites, PreferenceStore& store) {
    if (auto bytes = encode(sites)) store.setData(Keys::autoRecordingCustomSites, *bytes);
}
void setAutoRecordingCustomSites(const std::vector<MeetingSiteRule>& sites) {
    setAutoRecordingCustomSites(sites, standard());
}

std::vector<MeetingTitlePattern> userMeetingTitlePatternsValue(const PreferenceStore& store) {
    auto patterns = decodeList<MeetingTitlePattern>(storedJson(store, Keys::meetingTitlePatterns))
                        .value_or(std::vector<MeetingTitlePattern>{});
    for (auto& pattern : patterns) pattern.isBuiltIn = false;
    return patterns;
}
std::vector<MeetingTitlePattern> userMeetingTitlePatternsValue() { return userMeetingTitlePatternsValue(standard()); }

}  // namespace quillmere::PreferencesKey
