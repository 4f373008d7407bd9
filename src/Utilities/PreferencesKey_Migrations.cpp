#include "Utilities/PreferencesKey.hpp"

#include "Core/Uuid.hpp"
#include "Platform/Preferences/PreferenceStore.hpp"
#include "Utilities/AppDefaults.hpp"
#include "Utilities/DevLogger.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace quillmere::PreferencesKey {

using nlohmann::json;

namespace {

PreferenceStore& standard() { return AppDefaults::standard(); }

bool done(const PreferenceStore& store, const char* flag) { return store.boolForKey(flag); }

const std::set<std::string>& undetectableApps() {
    static const std::set<std::string> apps{"com.hnc.Discord"};
    return apps;
}

const std::set<std::string>& retiredDiscoveredApps() {
    static const std::set<std::string> apps{"Cisco-Systems.Spark", "com.apple.FaceTime"};
    return apps;
}

}  // namespace

void migrateCalendarAIToggle(PreferenceStore& store) {
    if (done(store, Keys::calendarAIToggleMigrated)) return;
    const auto legacy = store.object(Keys::calendarUseEventDetailsInAI);
    if (legacy && !PreferenceStore::booleanReading(*legacy) && store.boolForKey(Keys::calendarIntegrationEnabled)) {
        store.setBool(Keys::calendarIntegrationEnabled, false);
        Log::app().info(
            "📅 Calendar: turned the integration off — the retired AI sub-toggle was explicitly opted out, and the "
            "master switch now carries that consent");
    }
    store.apply({{Keys::calendarUseEventDetailsInAI, json()}, {Keys::calendarAIToggleMigrated, true}});
}

void migrateAutoRecordingModeIfNeeded(PreferenceStore& store, const AutoRecordingFacts& facts) {
    if (done(store, Keys::autoRecordingModeMigrated)) return;
    const auto mode = store.stringForKey(Keys::autoRecordingMode);
    if (!mode) {
        store.setBool(Keys::autoRecordingModeMigrated, true);
        return;
    }
    using B = AutoRecordingAppBehavior;
    if (*mode == "off") {
        store.setBool(Keys::autoRecordingEnabled, false);
    } else if (*mode == "notify") {
        store.setBool(Keys::autoRecordingEnabled, true);
        BehaviorMap apps = autoRecordingAppBehaviorsValue(store);
        std::set<std::string> candidates = facts.seededAppBundleIDs;
        for (const auto& [id, behavior] : apps) candidates.insert(id);
        for (const auto& rule : autoRecordingKnownAppsValue(store)) candidates.insert(rule.bundleID);
        for (const auto& id : candidates) {
            auto it = apps.find(id);
            if (it != apps.end()) {
                if (it->second == B::alwaysRecord) it->second = B::never;
            } else if (facts.strongConferencingBundleIDs.count(id) != 0) {
                apps[id] = B::never;
            }
        }
        setAutoRecordingAppBehaviors(apps, store);
        BehaviorMap sites;
        for (const auto& id : facts.builtInSiteRuleIDs) sites[id] = B::never;
        setAutoRecordingSiteBehaviors(sites, store);
    } else if (*mode == "startAutomatically") {
        store.setBool(Keys::autoRecordingEnabled, true);
        const BehaviorMap apps = autoRecordingAppBehaviorsValue(store);
        setAutoRecordingAppBehaviors(apps, store);
        std::optional<B> lowest;
        for (const auto& [id, behavior] : apps) {
            if (facts.knownBrowsers.count(id) == 0) continue;
            lowest = lowest ? std::min(*lowest, behavior) : behavior;
        }
        if (lowest) {
            BehaviorMap sites;
            for (const auto& id : facts.builtInSiteRuleIDs) sites[id] = *lowest;
            setAutoRecordingSiteBehaviors(sites, store);
        }
    }
    store.setBool(Keys::autoRecordingModeMigrated, true);  // the legacy key stays
}

void foldAutoRecordingAskBehaviorsIfNeeded(PreferenceStore& store) {
    if (done(store, Keys::autoRecordingAskFolded)) return;
    for (const char* key : {Keys::autoRecordingAppBehaviors, Keys::autoRecordingSiteBehaviors}) {
        const auto data = store.dataForKey(key);
        if (!data) continue;
        json raw = json::parse(*data, nullptr, false);
        if (raw.is_discarded() || !raw.is_object()) continue;
        bool allStrings = true;
        bool hasAsk = false;
        for (auto& [id, value] : raw.items()) {
            if (!value.is_string())
                allStrings = false;
            else if (value.get<std::string>() == "ask")
                hasAsk = true;
        }
        if (!allStrings || !hasAsk) continue;
        for (auto& [id, value] : raw.items()) {
            if (value.get<std::string>() == "ask") value = "never";
        }
        try {
            store.setData(key, raw.dump());
        } catch (const json::exception&) {}
    }
    store.setBool(Keys::autoRecordingAskFolded, true);
}

void convergeAutoRecordingCalendarAllowlistIfNeeded(PreferenceStore& store) {
    if (done(store, Keys::autoRecordingCalendarAllowlistConverged)) return;
    if (!store.boolForKey(Keys::calendarAllowlistSeeded)) return;  // tried again next launch
    setCalendarAllowedEntries(calendarAllowedEntriesValue(CalendarAllowlistScope::aiContext, store),
                              CalendarAllowlistScope::automaticRecording, store);
    store.setBool(Keys::autoRecordingCalendarAllowlistSeeded, true);
    store.setBool(Keys::autoRecordingCalendarAllowlistConverged, true);
}

void migrateMeetingTitlePatternsToSites(PreferenceStore& store) {
    if (done(store, Keys::meetingTitlePatternsFoldedIntoSites)) return;
    const auto patterns = userMeetingTitlePatternsValue(store);
    if (patterns.empty()) {
        store.setBool(Keys::meetingTitlePatternsFoldedIntoSites, true);
        return;
    }
    auto sites = autoRecordingCustomSitesValue(store);
    auto siteBehaviors = autoRecordingSiteBehaviorsValue(store);
    for (const auto& pattern : patterns) {
        if (pattern.expression.empty()) continue;
        const bool covered = std::any_of(sites.begin(), sites.end(), [&](const MeetingSiteRule& rule) {
            return rule.titleExpression == pattern.expression || rule.titleContains == pattern.expression;
        });
        if (covered) continue;
        MeetingSiteRule rule;
        rule.id = Uuid::random().string();
        rule.name = pattern.name.empty() ? std::string("Custom title rule") : pattern.name;
        rule.titleExpression = pattern.expression;
        siteBehaviors[rule.id] = AutoRecordingAppBehavior::never;
        sites.push_back(std::move(rule));
    }
    setAutoRecordingCustomSites(sites, store);
    setAutoRecordingSiteBehaviors(siteBehaviors, store);
    store.apply({{Keys::meetingTitlePatterns, json()}, {Keys::meetingTitlePatternsFoldedIntoSites, true}});
}

void dropUndetectableAppRowsIfNeeded(PreferenceStore& store) {
    if (done(store, Keys::undetectableAppRowsDropped)) return;
    auto behaviors = autoRecordingAppBehaviorsValue(store);
    const size_t before = behaviors.size();
    std::erase_if(behaviors, [](const auto& entry) { return undetectableApps().count(entry.first) != 0; });
    const bool behaviorsChanged = behaviors.size() != before;
    auto apps = autoRecordingKnownAppsValue(store);
    const size_t appsBefore = apps.size();
    std::erase_if(apps, [](const AutoRecordingAppRule& rule) { return undetectableApps().count(rule.bundleID) != 0; });
    if (apps.size() != appsBefore) {
        setAutoRecordingKnownApps(apps, store);
        setAutoRecordingAppBehaviors(behaviors, store);
    } else if (behaviorsChanged) {
        setAutoRecordingAppBehaviors(behaviors, store);
    }
    store.setBool(Keys::undetectableAppRowsDropped, true);
}

void retireDiscoveredAppRowsIfNeeded(PreferenceStore& store) {
    if (done(store, Keys::discoveredAppRowsRetired)) return;
    if (!autoRecordingKnownAppsValue(store).empty()) setAutoRecordingKnownApps({}, store);
    auto behaviors = autoRecordingAppBehaviorsValue(store);
    const size_t before = behaviors.size();
    std::erase_if(behaviors, [](const auto& entry) { return retiredDiscoveredApps().count(entry.first) != 0; });
    if (behaviors.size() != before) setAutoRecordingAppBehaviors(behaviors, store);
    store.setBool(Keys::discoveredAppRowsRetired, true);
}

namespace {

// Only the two modes that rewrite behaviours need the automatic-recording catalogue; "off", an
// unknown text or no legacy mode at all convert without it.
bool modeMigrationNeedsCatalogue(const PreferenceStore& store) {
    if (done(store, Keys::autoRecordingModeMigrated)) return false;
    const auto mode = store.stringForKey(Keys::autoRecordingMode);
    return mode && (*mode == "notify" || *mode == "startAutomatically");
}

// The later automatic-recording conversions expect the mode conversion before them: it reads the
// known apps that a later step empties and replaces site behaviours that a later step extends.
// While it waits for the catalogue, they wait too, so the order holds across launches.
bool waitsForModeMigration(const PreferenceStore& store, const char* step) {
    if (!modeMigrationNeedsCatalogue(store)) return false;
    Log::app().notice(std::string(step) + " postponed until the recording-mode migration has run");
    return true;
}

}  // namespace

void migrateCalendarAIToggle() { migrateCalendarAIToggle(standard()); }

void migrateAutoRecordingModeIfNeeded() {
    auto& store = standard();
    if (const auto facts = AutoRecordingFacts::current()) return migrateAutoRecordingModeIfNeeded(store, *facts);
    if (modeMigrationNeedsCatalogue(store)) {
        // Converting without the app catalogue would lose the old choices for good; wait for it.
        Log::app().notice("Automatic recording catalogue not built yet — recording-mode migration postponed");
        return;
    }
    migrateAutoRecordingModeIfNeeded(store, AutoRecordingFacts{});
}

void foldAutoRecordingAskBehaviorsIfNeeded() {
    if (waitsForModeMigration(standard(), "Ask-behaviour fold")) return;
    foldAutoRecordingAskBehaviorsIfNeeded(standard());
}
void convergeAutoRecordingCalendarAllowlistIfNeeded() { convergeAutoRecordingCalendarAllowlistIfNeeded(standard()); }
void migrateMeetingTitlePatternsToSites() {
    if (waitsForModeMigration(standard(), "Title-pattern migration")) return;
    migrateMeetingTitlePatternsToSites(standard());
}
void dropUndetectableAppRowsIfNeeded() {
    if (waitsForModeMigration(standard(), "Undetectable-app clean-up")) return;
    dropUndetectableAppRowsIfNeeded(standard());
}
void retireDiscoveredAppRowsIfNeeded() {
    if (waitsForModeMigration(standard(), "Discovered-app clean-up")) return;
    retireDiscoveredAppRowsIfNeeded(standard());
}

}  // namespace quillmere::PreferencesKey
