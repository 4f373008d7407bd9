#pragma once

#include "Core/Uuid.hpp"
#include "Utilities/LLMProvider.hpp"
#include "Utilities/PreferenceKeys.hpp"

#include <optional>
#include <string>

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

}  // namespace PreferencesKey
}  // namespace quillmere
