#include "Utilities/SettingRecords.hpp"

#include "Core/EnumText.hpp"

#include <nlohmann/json.hpp>

#include <mutex>

namespace quillmere {

using nlohmann::json;

namespace {

constexpr EnumTextTable<CalendarAllowlistScope, 2> kAllowlistScopes{{
    {CalendarAllowlistScope::aiContext, "aiContext"},
    {CalendarAllowlistScope::automaticRecording, "automaticRecording"},
}};
constexpr EnumTextTable<AutoRecordingAppBehavior, 2> kAppBehaviors{{
    {AutoRecordingAppBehavior::never, "never"},
    {AutoRecordingAppBehavior::alwaysRecord, "alwaysRecord"},
}};

void putOptional(json& j, const char* key, const std::optional<std::string>& value) {
    if (value) j[key] = *value;
}

std::optional<std::string> optionalString(const json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    return it->get<std::string>();  // throws on a non-string: the record does not decode
}

}  // namespace

void to_json(json& j, const CalendarAllowlistEntry& e) {
    j = json{{"identifier", e.identifier}, {"title", e.title}, {"sourceTitle", e.sourceTitle}};
}
void from_json(const json& j, CalendarAllowlistEntry& e) {
    e.identifier = j.at("identifier").get<std::string>();
    e.title = j.at("title").get<std::string>();
    e.sourceTitle = j.at("sourceTitle").get<std::string>();
}

const char* rawValue(CalendarAllowlistScope scope) {
    return enumText(kAllowlistScopes, scope, "automaticRecording").data();
}

void to_json(json& j, const VocabEntry& e) {
    j = json{{"term", e.term}};
    putOptional(j, "domain", e.domain);
}
void from_json(const json& j, VocabEntry& e) {
    e.term = j.at("term").get<std::string>();
    e.domain = optionalString(j, "domain");
}

void to_json(json& j, const ExtractedVocabularyTerm& e) {
    j = json{{"term", e.term}};
    putOptional(j, "domain", e.domain);
}
void from_json(const json& j, ExtractedVocabularyTerm& e) {
    e.term = j.at("term").get<std::string>();
    e.domain = optionalString(j, "domain");
}

const char* rawValue(AutoRecordingAppBehavior behavior) {
    return enumText(kAppBehaviors, behavior, "alwaysRecord").data();
}

std::optional<AutoRecordingAppBehavior> autoRecordingAppBehaviorFromRawValue(const std::string& raw) {
    return enumFromText(kAppBehaviors, raw);
}

void to_json(json& j, const AutoRecordingAppRule& r) {
    j = json{{"bundleID", r.bundleID}, {"displayName", r.displayName}};
}
void from_json(const json& j, AutoRecordingAppRule& r) {
    r.bundleID = j.at("bundleID").get<std::string>();
    r.displayName = j.at("displayName").get<std::string>();
}

void to_json(json& j, const MeetingSiteRule& r) {
    j = json{{"id", r.id}, {"name", r.name}, {"host", r.host}, {"isBuiltIn", r.isBuiltIn}};
    putOptional(j, "titleExpression", r.titleExpression);
    putOptional(j, "titleContains", r.titleContains);
}
void from_json(const json& j, MeetingSiteRule& r) {
    r.id = j.at("id").get<std::string>();
    r.name = j.at("name").get<std::string>();
    r.host = j.at("host").get<std::string>();
    r.titleExpression = optionalString(j, "titleExpression");
    r.titleContains = optionalString(j, "titleContains");
    r.isBuiltIn = j.at("isBuiltIn").get<bool>();
}

void to_json(json& j, const MeetingTitlePattern& p) {
    j = json{{"name", p.name}, {"expression", p.expression}, {"isBuiltIn", p.isBuiltIn}};
}
void from_json(const json& j, MeetingTitlePattern& p) {
    p.name = j.at("name").get<std::string>();
    p.expression = j.at("expression").get<std::string>();
    p.isBuiltIn = j.at("isBuiltIn").get<bool>();
}

namespace {
std::mutex factsMutex;
std::optional<AutoRecordingFacts>& installedFacts() {
    static std::optional<AutoRecordingFacts> facts;
    return facts;
}
}  // namespace

void AutoRecordingFacts::install(AutoRecordingFacts facts) {
    std::lock_guard lock(factsMutex);
    installedFacts() = std::move(facts);
}

std::optional<AutoRecordingFacts> AutoRecordingFacts::current() {
    std::lock_guard lock(factsMutex);
    return installedFacts();
}

}  // namespace quillmere
