#pragma once

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quillmere {

// One calendar allowed for a use; equal over all three fields.
struct CalendarAllowlistEntry {
    std::string identifier;
    std::string title;
    std::string sourceTitle;
    bool operator==(const CalendarAllowlistEntry&) const = default;
    auto operator<=>(const CalendarAllowlistEntry&) const = default;
};
void to_json(nlohmann::json& j, const CalendarAllowlistEntry& e);
void from_json(const nlohmann::json& j, CalendarAllowlistEntry& e);  // all three keys required

enum class CalendarAllowlistScope { aiContext, automaticRecording };
const char* rawValue(CalendarAllowlistScope scope);

// One term of the user's vocabulary; "domain" is written only when present.
struct VocabEntry {
    std::string term;
    std::optional<std::string> domain;
    bool operator==(const VocabEntry&) const = default;
};
void to_json(nlohmann::json& j, const VocabEntry& e);
void from_json(const nlohmann::json& j, VocabEntry& e);

// A vocabulary term extracted from the user's own context text.
struct ExtractedVocabularyTerm {
    std::string term;
    std::optional<std::string> domain;
    bool operator==(const ExtractedVocabularyTerm&) const = default;
};
void to_json(nlohmann::json& j, const ExtractedVocabularyTerm& e);
void from_json(const nlohmann::json& j, ExtractedVocabularyTerm& e);

// What automatic recording does for one app or site. Ordered: never < alwaysRecord.
enum class AutoRecordingAppBehavior { never, alwaysRecord };
const char* rawValue(AutoRecordingAppBehavior behavior);
std::optional<AutoRecordingAppBehavior> autoRecordingAppBehaviorFromRawValue(const std::string& raw);

// A meeting application the user listed.
struct AutoRecordingAppRule {
    std::string bundleID;
    std::string displayName;
    bool operator==(const AutoRecordingAppRule&) const = default;
};
void to_json(nlohmann::json& j, const AutoRecordingAppRule& r);
void from_json(const nlohmann::json& j, AutoRecordingAppRule& r);

// A rule that recognises a meeting site by host or by window title.
struct MeetingSiteRule {
    std::string id;
    std::string name;
    std::string host;
    std::optional<std::string> titleExpression;
    std::optional<std::string> titleContains;
    bool isBuiltIn = false;
    bool operator==(const MeetingSiteRule&) const = default;
};
void to_json(nlohmann::json& j, const MeetingSiteRule& r);
void from_json(const nlohmann::json& j, MeetingSiteRule& r);

// A retired user rule that matched meeting windows by title.
struct MeetingTitlePattern {
    std::string name;
    std::string expression;
    bool isBuiltIn = false;
    bool operator==(const MeetingTitlePattern&) const = default;
};
void to_json(nlohmann::json& j, const MeetingTitlePattern& p);
void from_json(const nlohmann::json& j, MeetingTitlePattern& p);

// The fixed sets the settings migrations read from the automatic-recording subsystem, which
// installs them when it starts.
struct AutoRecordingFacts {
    std::set<std::string> seededAppBundleIDs;           // the catalogue of known meeting apps
    std::set<std::string> strongConferencingBundleIDs;  // calls detected with high confidence
    std::set<std::string> knownBrowsers;                // browsers whose address can be read
    std::vector<std::string> builtInSiteRuleIDs;        // the built-in meeting-site rules

    static void install(AutoRecordingFacts facts);
    // nullopt until installed.
    static std::optional<AutoRecordingFacts> current();
};

}  // namespace quillmere
