#include "Utilities/PreferencesKey.hpp"

#include "Platform/Preferences/PreferenceStore.hpp"
#include "Utilities/AppDefaults.hpp"

#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

namespace K = PreferencesKey::Keys;
namespace P = PreferencesKey;
using json = nlohmann::json;
using B = AutoRecordingAppBehavior;

class SettingRecordsTest : public testing::XdgSandboxTest {
protected:
    PreferenceStore store{root() / "domain.json"};
    void putJson(const char* key, const json& value) { store.setData(key, value.dump()); }
    json storedJson(const char* key) { return json::parse(*store.dataForKey(key)); }
};

TEST_F(SettingRecordsTest, CalendarListsReadOlderIdentifierFormAndWriteObjects) {
    EXPECT_TRUE(P::calendarAllowedEntriesValue(CalendarAllowlistScope::aiContext, store).empty());
    putJson(K::calendarAllowedIdentifiers, json::array({"cal-1", "cal-2"}));
    const auto entries = P::calendarAllowedEntriesValue(CalendarAllowlistScope::aiContext, store);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1], (CalendarAllowlistEntry{"cal-2", "", ""}));
    EXPECT_EQ(P::calendarAllowedIdentifiersValue(CalendarAllowlistScope::aiContext, store),
              (std::set<std::string>{"cal-1", "cal-2"}));

    P::setCalendarAllowedEntries(entries, CalendarAllowlistScope::aiContext, store);
    EXPECT_EQ(storedJson(K::calendarAllowedIdentifiers)[0],
              (json{{"identifier", "cal-1"}, {"title", ""}, {"sourceTitle", ""}}));
    // The other scope has its own key.
    EXPECT_TRUE(P::calendarAllowedEntriesValue(CalendarAllowlistScope::automaticRecording, store).empty());

    putJson(K::calendarAllowedIdentifiers, json::array({json{{"identifier", "x"}}}));  // missing keys
    EXPECT_TRUE(P::calendarAllowedEntriesValue(CalendarAllowlistScope::aiContext, store).empty());
}

TEST_F(SettingRecordsTest, VocabularyOlderFormTakesDomainsAndSetterRetiresThem) {
    putJson(K::userVocabulary, json::array({"Kubernetes", " spaced "}));
    putJson(K::userVocabularyDomains, json{{"Kubernetes", "devops"}});
    auto entries = P::vocabularyEntries(store);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], (VocabEntry{"Kubernetes", "devops"}));
    EXPECT_EQ(entries[1], (VocabEntry{" spaced ", std::nullopt}));

    entries.push_back(entries[0]);  // duplicates are stored as given
    P::setVocabularyEntries(entries, store);
    EXPECT_FALSE(store.hasStoredValue(K::userVocabularyDomains));
    const json stored = storedJson(K::userVocabulary);
    EXPECT_EQ(stored.size(), 3u);
    EXPECT_FALSE(stored[1].contains("domain"));  // no domain: no key
    EXPECT_EQ(P::vocabularyWords(store), (std::vector<std::string>{"Kubernetes", " spaced ", "Kubernetes"}));
}

TEST_F(SettingRecordsTest, BehaviourMapsDropUnknownValues) {
    putJson(K::autoRecordingAppBehaviors, json{{"a", "alwaysRecord"}, {"b", "ask"}, {"c", "Never"}});
    EXPECT_EQ(P::autoRecordingAppBehaviorsValue(store), (P::BehaviorMap{{"a", B::alwaysRecord}}));
    P::setAutoRecordingSiteBehaviors({{"zoom", B::never}}, store);
    EXPECT_EQ(storedJson(K::autoRecordingSiteBehaviors), (json{{"zoom", "never"}}));
    store.setString(K::autoRecordingSiteBehaviors, "not data");
    EXPECT_TRUE(P::autoRecordingSiteBehaviorsValue(store).empty());
}

TEST_F(SettingRecordsTest, CustomSitesAndTitlePatternsAreRebuiltAsUserRules) {
    putJson(K::autoRecordingCustomSites, json::array({json{{"id", "s1"},
                                                           {"name", "N"},
                                                           {"host", "h"},
                                                           {"titleExpression", "x"},
                                                           {"titleContains", "y"},
                                                           {"isBuiltIn", true}}}));
    const auto sites = P::autoRecordingCustomSitesValue(store);
    ASSERT_EQ(sites.size(), 1u);
    EXPECT_FALSE(sites[0].isBuiltIn);
    EXPECT_EQ(sites[0].titleContains, std::nullopt);
    EXPECT_EQ(sites[0].titleExpression, "x");

    putJson(K::meetingTitlePatterns, json::array({json{{"name", "n"}, {"expression", "e"}, {"isBuiltIn", true}}}));
    EXPECT_FALSE(P::userMeetingTitlePatternsValue(store).at(0).isBuiltIn);
}

TEST_F(SettingRecordsTest, ExtractedTermsSaveStoresListTimeAndHash) {
    P::saveUserContextExtractedTerms({}, "hash-1", store);
    EXPECT_EQ(storedJson(K::userContextExtractedTerms), json::array());
    EXPECT_GT(store.doubleForKey(K::userContextExtractedAt), 1.7e9);
    EXPECT_EQ(store.stringForKey(K::userContextExtractedTermsHash), "hash-1");
    P::saveUserContextExtractedTerms({{"term", "domain"}}, "hash-2", store);
    EXPECT_EQ(P::userContextExtractedTermsValue(store), (std::vector<ExtractedVocabularyTerm>{{"term", "domain"}}));
}

// Migrations.

const AutoRecordingFacts facts{
    {"us.zoom.xos", "com.microsoft.teams"},
    {"us.zoom.xos", "com.microsoft.teams", "com.cisco.webex"},
    {"com.google.Chrome", "org.mozilla.firefox"},
    {"google-meet", "zoom", "microsoft-teams", "webex", "slack-huddle", "whereby", "around"}};

P::BehaviorMap allSites(B behavior) {
    P::BehaviorMap out;
    for (const auto& id : facts.builtInSiteRuleIDs) out[id] = behavior;
    return out;
}

TEST_F(SettingRecordsTest, ModeNotifyTurnsAlwaysIntoNeverAndQuietsStrongApps) {
    store.setString(K::autoRecordingMode, "notify");
    P::setAutoRecordingAppBehaviors({{"X", B::alwaysRecord}, {"Y", B::never}}, store);
    P::setAutoRecordingSiteBehaviors({{"custom", B::alwaysRecord}}, store);
    P::migrateAutoRecordingModeIfNeeded(store, facts);
    EXPECT_TRUE(store.boolForKey(K::autoRecordingEnabled));
    EXPECT_EQ(P::autoRecordingAppBehaviorsValue(store),
              (P::BehaviorMap{{"X", B::never},
                              {"Y", B::never},
                              {"us.zoom.xos", B::never},
                              {"com.microsoft.teams", B::never}}));  // webex is strong but not a candidate
    EXPECT_EQ(P::autoRecordingSiteBehaviorsValue(store), allSites(B::never));
    EXPECT_TRUE(store.boolForKey(K::autoRecordingModeMigrated));
    EXPECT_TRUE(store.hasStoredValue(K::autoRecordingMode));

    // Once done, nothing changes again.
    P::setAutoRecordingAppBehaviors({{"X", B::alwaysRecord}}, store);
    P::migrateAutoRecordingModeIfNeeded(store, facts);
    EXPECT_EQ(P::autoRecordingAppBehaviorsValue(store), (P::BehaviorMap{{"X", B::alwaysRecord}}));
}

TEST_F(SettingRecordsTest, ModeStartAutomaticallyFollowsTheLowestBrowser) {
    struct Case {
        P::BehaviorMap apps;
        std::optional<P::BehaviorMap> sites;  // nullopt: untouched
    } cases[] = {
        {{{"com.google.Chrome", B::alwaysRecord}, {"org.mozilla.firefox", B::never}}, allSites(B::never)},
        {{{"com.google.Chrome", B::alwaysRecord}, {"other", B::never}}, allSites(B::alwaysRecord)},
        {{{"other", B::alwaysRecord}}, std::nullopt},
    };
    for (const auto& c : cases) {
        for (const auto& [key, value] : store.dictionaryRepresentation()) store.removeObject(key);
        store.setString(K::autoRecordingMode, "startAutomatically");
        P::setAutoRecordingAppBehaviors(c.apps, store);
        P::setAutoRecordingSiteBehaviors({{"custom", B::alwaysRecord}}, store);
        P::migrateAutoRecordingModeIfNeeded(store, facts);
        EXPECT_TRUE(store.boolForKey(K::autoRecordingEnabled));
        EXPECT_EQ(P::autoRecordingSiteBehaviorsValue(store),
                  c.sites.value_or(P::BehaviorMap{{"custom", B::alwaysRecord}}));
    }
}

TEST_F(SettingRecordsTest, ModeOffUnknownAndAbsent) {
    P::setAutoRecordingAppBehaviors({{"X", B::alwaysRecord}}, store);
    store.setString(K::autoRecordingMode, "off");
    P::migrateAutoRecordingModeIfNeeded(store, facts);
    EXPECT_FALSE(store.boolForKey(K::autoRecordingEnabled));
    EXPECT_TRUE(store.hasStoredValue(K::autoRecordingEnabled));
    EXPECT_EQ(P::autoRecordingAppBehaviorsValue(store), (P::BehaviorMap{{"X", B::alwaysRecord}}));

    store.removeObject(K::autoRecordingModeMigrated);
    store.removeObject(K::autoRecordingEnabled);
    store.setString(K::autoRecordingMode, "sometimes");
    P::migrateAutoRecordingModeIfNeeded(store, facts);
    EXPECT_FALSE(store.hasStoredValue(K::autoRecordingEnabled));
    EXPECT_TRUE(store.boolForKey(K::autoRecordingModeMigrated));
}

TEST_F(SettingRecordsTest, AskFoldKeepsUnknownValues) {
    putJson(K::autoRecordingAppBehaviors, json{{"a", "ask"}, {"b", "alwaysRecord"}, {"c", "whatever"}});
    putJson(K::autoRecordingSiteBehaviors, json{{"s", "never"}});
    P::foldAutoRecordingAskBehaviorsIfNeeded(store);
    EXPECT_EQ(storedJson(K::autoRecordingAppBehaviors),
              (json{{"a", "never"}, {"b", "alwaysRecord"}, {"c", "whatever"}}));
    EXPECT_EQ(storedJson(K::autoRecordingSiteBehaviors), (json{{"s", "never"}}));
    EXPECT_TRUE(store.boolForKey(K::autoRecordingAskFolded));
}

TEST_F(SettingRecordsTest, CalendarToggleAndAllowlistConvergence) {
    store.setBool(K::calendarIntegrationEnabled, true);
    store.setBool(K::calendarUseEventDetailsInAI, true);
    P::migrateCalendarAIToggle(store);
    EXPECT_TRUE(store.boolForKey(K::calendarIntegrationEnabled));
    EXPECT_FALSE(store.hasStoredValue(K::calendarUseEventDetailsInAI));

    store.removeObject(K::calendarAIToggleMigrated);
    store.setBool(K::calendarUseEventDetailsInAI, false);
    P::migrateCalendarAIToggle(store);
    EXPECT_FALSE(store.boolForKey(K::calendarIntegrationEnabled));

    P::setCalendarAllowedEntries({{"id", "Work", "Google"}}, CalendarAllowlistScope::aiContext, store);
    P::convergeAutoRecordingCalendarAllowlistIfNeeded(store);  // not seeded yet: waits
    EXPECT_FALSE(store.hasStoredValue(K::autoRecordingCalendarAllowlistConverged));
    store.setBool(K::calendarAllowlistSeeded, true);
    P::convergeAutoRecordingCalendarAllowlistIfNeeded(store);
    EXPECT_EQ(P::calendarAllowedEntriesValue(CalendarAllowlistScope::automaticRecording, store),
              (std::vector<CalendarAllowlistEntry>{{"id", "Work", "Google"}}));
    EXPECT_TRUE(store.boolForKey(K::autoRecordingCalendarAllowlistSeeded));
    EXPECT_TRUE(store.boolForKey(K::autoRecordingCalendarAllowlistConverged));
}

TEST_F(SettingRecordsTest, TitlePatternsBecomeCustomSites) {
    putJson(K::meetingTitlePatterns, json::array({
                                         json{{"name", "Standup"}, {"expression", "standup"}, {"isBuiltIn", false}},
                                         json{{"name", "Again"}, {"expression", "standup"}, {"isBuiltIn", false}},
                                         json{{"name", "Empty"}, {"expression", ""}, {"isBuiltIn", false}},
                                         json{{"name", ""}, {"expression", "1:1"}, {"isBuiltIn", false}},
                                     }));
    P::migrateMeetingTitlePatternsToSites(store);
    const auto sites = P::autoRecordingCustomSitesValue(store);
    ASSERT_EQ(sites.size(), 2u);
    EXPECT_EQ(sites[0].name, "Standup");
    EXPECT_EQ(sites[1].name, "Custom title rule");
    EXPECT_EQ(sites[1].titleExpression, "1:1");
    EXPECT_TRUE(Uuid::parse(sites[0].id).has_value());
    const auto behaviors = P::autoRecordingSiteBehaviorsValue(store);
    EXPECT_EQ(behaviors.at(sites[0].id), B::never);
    EXPECT_FALSE(store.hasStoredValue(K::meetingTitlePatterns));
    EXPECT_TRUE(store.boolForKey(K::meetingTitlePatternsFoldedIntoSites));
}

TEST_F(SettingRecordsTest, RetiredAndUndetectableAppRowsGo) {
    P::setAutoRecordingAppBehaviors(
        {{"com.hnc.Discord", B::never}, {"com.apple.FaceTime", B::alwaysRecord}, {"us.zoom.xos", B::never}}, store);
    P::setAutoRecordingKnownApps({{"com.hnc.Discord", "Discord"}, {"x", "X"}}, store);
    P::dropUndetectableAppRowsIfNeeded(store);
    EXPECT_EQ(P::autoRecordingKnownAppsValue(store), (std::vector<AutoRecordingAppRule>{{"x", "X"}}));
    P::retireDiscoveredAppRowsIfNeeded(store);
    EXPECT_TRUE(P::autoRecordingKnownAppsValue(store).empty());
    EXPECT_EQ(P::autoRecordingAppBehaviorsValue(store), (P::BehaviorMap{{"us.zoom.xos", B::never}}));
    EXPECT_TRUE(store.boolForKey(K::undetectableAppRowsDropped));
    EXPECT_TRUE(store.boolForKey(K::discoveredAppRowsRetired));
}

// At launch the conversions run over the process's own settings, where the automatic-recording
// catalogue may not be installed yet. A legacy mode that needs it holds back the conversions that
// must follow it (they read or rewrite what it converts); the others still run.
TEST_F(SettingRecordsTest, LaunchConversionsKeepTheirOrderWhileTheCatalogueIsMissing) {
    ASSERT_FALSE(AutoRecordingFacts::current().has_value());
    auto& defaults = AppDefaults::standard();
    const auto runAtLaunch = [] {
        P::migrateCalendarAIToggle();
        P::migrateAutoRecordingModeIfNeeded();
        P::foldAutoRecordingAskBehaviorsIfNeeded();
        P::convergeAutoRecordingCalendarAllowlistIfNeeded();
        P::migrateMeetingTitlePatternsToSites();
        P::dropUndetectableAppRowsIfNeeded();
        P::retireDiscoveredAppRowsIfNeeded();
    };
    defaults.setString(K::autoRecordingMode, "notify");
    defaults.setData(K::autoRecordingAppBehaviors, json{{"X", "ask"}}.dump());
    P::setAutoRecordingKnownApps({{"x", "X"}}, defaults);
    defaults.setBool(K::calendarAllowlistSeeded, true);
    runAtLaunch();
    for (const char* flag :
         {K::autoRecordingModeMigrated, K::autoRecordingAskFolded, K::meetingTitlePatternsFoldedIntoSites,
          K::undetectableAppRowsDropped, K::discoveredAppRowsRetired})
        EXPECT_FALSE(defaults.hasStoredValue(flag)) << flag;
    EXPECT_TRUE(defaults.boolForKey(K::calendarAIToggleMigrated));
    EXPECT_TRUE(defaults.boolForKey(K::autoRecordingCalendarAllowlistConverged));
    EXPECT_EQ(P::autoRecordingKnownAppsValue(defaults).size(), 1u);
    EXPECT_EQ(json::parse(*defaults.dataForKey(K::autoRecordingAppBehaviors)), (json{{"X", "ask"}}));

    // "off" needs no catalogue: it converts, and everything after it runs in order.
    defaults.setString(K::autoRecordingMode, "off");
    runAtLaunch();
    for (const char* flag :
         {K::autoRecordingModeMigrated, K::autoRecordingAskFolded, K::meetingTitlePatternsFoldedIntoSites,
          K::undetectableAppRowsDropped, K::discoveredAppRowsRetired})
        EXPECT_TRUE(defaults.boolForKey(flag)) << flag;
    EXPECT_TRUE(defaults.hasStoredValue(K::autoRecordingEnabled));
    EXPECT_FALSE(defaults.boolForKey(K::autoRecordingEnabled));
    EXPECT_EQ(P::autoRecordingAppBehaviorsValue(defaults), (P::BehaviorMap{{"X", B::never}}));
    EXPECT_TRUE(P::autoRecordingKnownAppsValue(defaults).empty());
}

}  // namespace
}  // namespace quillmere
