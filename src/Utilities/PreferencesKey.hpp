#pragma once

#include "Core/Uuid.hpp"
#include "Utilities/LLMProvider.hpp"
#include "Utilities/PreferenceKeys.hpp"
#include "Utilities/SettingRecords.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quillmere {

class PreferenceStore;

// Typed readers of single settings with the fallbacks every reader shares. Each reads the store
// anew on every call; none throws. The store defaults to `AppDefaults::standard()`.
namespace PreferencesKey {

LLMProvider meetingAIProviderValue();
LLMProvider meetingAIProviderValue(const PreferenceStore& store);
LLMProvider liveAssistantProviderValue();
LLMProvider liveAssistantProviderValue(const PreferenceStore& store);
// The trimmed URL, or the local machine's endpoint "http://localhost:11434/v1".
std::string openAICompatibleBaseURLValue();
std::string openAICompatibleBaseURLValue(const PreferenceStore& store);
inline constexpr const char* defaultOpenAICompatibleBaseURL = "http://localhost:11434/v1";
std::string openAICompatibleModelNameValue(const PreferenceStore& store);
std::string openAICompatibleModelNameValue();
std::optional<std::string> openAICompatibleAuthHeaderNameValue(const PreferenceStore& store);
std::optional<std::string> openAICompatibleAuthHeaderNameValue();
OpenAIReasoningEffort openAICompatibleReasoningEffortValue(const PreferenceStore& store);
OpenAIReasoningEffort openAICompatibleReasoningEffortValue();
std::optional<Uuid> defaultSummaryTemplateIdValue(const PreferenceStore& store);
std::optional<Uuid> defaultSummaryTemplateIdValue();
std::string notesFolderPathValue(const PreferenceStore& store);
std::string notesFolderPathValue();
std::string webhookURLValue(const PreferenceStore& store);
std::string webhookURLValue();
std::string micSingleSpeakerDisplayLabel(const PreferenceStore& store);
std::string micSingleSpeakerDisplayLabel();
bool micSingleSpeakerModeEnabled(const PreferenceStore& store);
bool micSingleSpeakerModeEnabled();
bool calendarIntegrationAvailable();
int overlayMaxHeightPercentageValue(const PreferenceStore& store);
int overlayMaxHeightPercentageValue();
double dictationTimeoutValue(const PreferenceStore& store);
double dictationTimeoutValue();
std::optional<bool> refineTranscriptSpeakersOverride(const PreferenceStore& store);
std::optional<bool> refineTranscriptSpeakersOverride();
bool spotlightIndexingEnabledValue(const PreferenceStore& store);
bool spotlightIndexingEnabledValue();
bool appIntentsEnabledValue(const PreferenceStore& store);
bool appIntentsEnabledValue();
bool mcpServerEnabledValue(const PreferenceStore& store);

// Booleans that count only when stored as a Boolean; true otherwise.
bool meetingAssistantCoachingEnabledValue(const PreferenceStore& store);
bool meetingAssistantCoachingEnabledValue();
bool meetingAssistantTalkingPointsValue(const PreferenceStore& store);
bool meetingAssistantTalkingPointsValue();
bool meetingAssistantSurfaceQuestionsValue(const PreferenceStore& store);
bool meetingAssistantSurfaceQuestionsValue();
bool meetingAssistantSurfaceInterpersonalValue(const PreferenceStore& store);
bool meetingAssistantSurfaceInterpersonalValue();
bool meetingAssistantSummaryPointsValue(const PreferenceStore& store);
bool meetingAssistantSummaryPointsValue();
bool meetingAssistantActionItemsValue(const PreferenceStore& store);
bool meetingAssistantActionItemsValue();
bool onDeviceOfflineEnrichmentValue(const PreferenceStore& store);
bool onDeviceOfflineEnrichmentValue();
bool autoRefreshBriefingValue(const PreferenceStore& store);
bool autoRefreshBriefingValue();
bool dictationParagraphBreaksEnabledValue(const PreferenceStore& store);
bool dictationParagraphBreaksEnabledValue();

// Secrets; blocking (the secret store may take a moment), so call them off the main thread.
// "" when there is none or it cannot be read now.
std::string loadOpenAICompatibleAPIKey();
std::string loadWebhookSecret();  // trimmed

// Record lists and mappings, stored as Data holding JSON. Readers never fail: undecodable data
// reads as empty (older forms are tried first). Setters replace the stored value as given.
std::vector<CalendarAllowlistEntry> calendarAllowedEntriesValue(CalendarAllowlistScope scope);
std::vector<CalendarAllowlistEntry> calendarAllowedEntriesValue(CalendarAllowlistScope scope,
                                                                const PreferenceStore& store);
std::set<std::string> calendarAllowedIdentifiersValue(CalendarAllowlistScope scope);
std::set<std::string> calendarAllowedIdentifiersValue(CalendarAllowlistScope scope, const PreferenceStore& store);
void setCalendarAllowedEntries(const std::vector<CalendarAllowlistEntry>& entries, CalendarAllowlistScope scope);
void setCalendarAllowedEntries(const std::vector<CalendarAllowlistEntry>& entries, CalendarAllowlistScope scope,
                               PreferenceStore& store);
const char* calendarAllowlistKey(CalendarAllowlistScope scope);

std::vector<VocabEntry> vocabularyEntries();
std::vector<VocabEntry> vocabularyEntries(const PreferenceStore& store);
std::vector<std::string> vocabularyWords();
std::vector<std::string> vocabularyWords(const PreferenceStore& store);
void setVocabularyEntries(const std::vector<VocabEntry>& entries);
void setVocabularyEntries(const std::vector<VocabEntry>& entries, PreferenceStore& store);

std::vector<ExtractedVocabularyTerm> userContextExtractedTermsValue();
std::vector<ExtractedVocabularyTerm> userContextExtractedTermsValue(const PreferenceStore& store);
void saveUserContextExtractedTerms(const std::vector<ExtractedVocabularyTerm>& terms, const std::string& hash);
void saveUserContextExtractedTerms(const std::vector<ExtractedVocabularyTerm>& terms, const std::string& hash,
                                   PreferenceStore& store);

using BehaviorMap = std::map<std::string, AutoRecordingAppBehavior>;
BehaviorMap autoRecordingAppBehaviorsValue();
BehaviorMap autoRecordingAppBehaviorsValue(const PreferenceStore& store);
void setAutoRecordingAppBehaviors(const BehaviorMap& behaviors);
void setAutoRecordingAppBehaviors(const BehaviorMap& behaviors, PreferenceStore& store);
BehaviorMap autoRecordingSiteBehaviorsValue();
BehaviorMap autoRecordingSiteBehaviorsValue(const PreferenceStore& store);
void setAutoRecordingSiteBehaviors(const BehaviorMap& behaviors);
void setAutoRecordingSiteBehaviors(const BehaviorMap& behaviors, PreferenceStore& store);

std::vector<AutoRecordingAppRule> autoRecordingKnownAppsValue();
std::vector<AutoRecordingAppRule> autoRecordingKnownAppsValue(const PreferenceStore& store);
void setAutoRecordingKnownApps(const std::vector<AutoRecordingAppRule>& apps);
void setAutoRecordingKnownApps(const std::vector<AutoRecordingAppRule>& apps, PreferenceStore& store);
std::vector<MeetingSiteRule> autoRecordingCustomSitesValue();
std::vector<MeetingSiteRule> autoRecordingCustomSitesValue(const PreferenceStore& store);
void setAutoRecordingCustomSites(const std::vector<MeetingSiteRule>& sites);
void setAutoRecordingCustomSites(const std::vector<MeetingSiteRule>& sites, PreferenceStore& store);
std::vector<MeetingTitlePattern> userMeetingTitlePatternsValue();
std::vector<MeetingTitlePattern> userMeetingTitlePatternsValue(const PreferenceStore& store);

// Conversions of settings written by older versions, each guarded by a done-flag so it changes
// the stored settings at most once. The launch runs them in this order, on the main thread.
void migrateCalendarAIToggle();
void migrateAutoRecordingModeIfNeeded();
void foldAutoRecordingAskBehaviorsIfNeeded();
void convergeAutoRecordingCalendarAllowlistIfNeeded();
void migrateMeetingTitlePatternsToSites();
void dropUndetectableAppRowsIfNeeded();
void retireDiscoveredAppRowsIfNeeded();
// The same over a given store; the mode migration also over given automatic-recording facts.
void migrateCalendarAIToggle(PreferenceStore& store);
void migrateAutoRecordingModeIfNeeded(PreferenceStore& store, const AutoRecordingFacts& facts);
void foldAutoRecordingAskBehaviorsIfNeeded(PreferenceStore& store);
void convergeAutoRecordingCalendarAllowlistIfNeeded(PreferenceStore& store);
void migrateMeetingTitlePatternsToSites(PreferenceStore& store);
void dropUndetectableAppRowsIfNeeded(PreferenceStore& store);
void retireDiscoveredAppRowsIfNeeded(PreferenceStore& store);

// Answers derived from several settings, and the prompt blocks built from the user's text.
bool noMeetingAIProvider(const PreferenceStore& store);
bool noMeetingAIProvider();
bool meetingAIRunsOnlyOnDevice(const PreferenceStore& store);
bool meetingAIRunsOnlyOnDevice();
bool meetingAttributionRouteAvailable(const PreferenceStore& store);
bool meetingAttributionRouteAvailable();
bool meetingsSkipVocabularyAndContext(const PreferenceStore& store);
bool meetingsSkipVocabularyAndContext();
bool vocabularyAndContextReachNothing(const PreferenceStore& store);
bool vocabularyAndContextReachNothing();
// Whether any configured provider can send content off this machine. A fresh installation
// (no provider written) counts as configured.
bool cloudContentEgressConfigured(const PreferenceStore& store);
bool cloudContentEgressConfigured();
bool cloudContentEgressConfigured(const std::vector<std::optional<std::string>>& providerRawValues,
                                  const std::string& customEndpointHost);
extern const char* const builtInSummaryInstructions;
std::string effectiveSummaryInstructions(const PreferenceStore& store);
std::string effectiveSummaryInstructions();
std::string userContextBlock(const PreferenceStore& store);
std::string userContextBlock();
std::string writingSamplesBlock(const PreferenceStore& store);
std::string writingSamplesBlock();
std::string renderVocabularyBlock(const std::optional<std::string>& filterAgainst, const PreferenceStore& store);
std::string renderVocabularyBlock(const std::optional<std::string>& filterAgainst);
std::vector<std::string> filterVocabularyByPhonetics(const std::vector<std::string>& words, const std::string& rawText);
std::set<std::string> phoneticCodes(const std::string& word);

}  // namespace PreferencesKey
}  // namespace quillmere
