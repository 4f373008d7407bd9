#include "Utilities/PreferencesKey.hpp"

#include "Core/Text.hpp"
#include "Platform/Preferences/PreferenceStore.hpp"
#include "Utilities/AppDefaults.hpp"
#include "Utilities/KeychainSecret.hpp"

#include <cstdlib>
#include <string_view>

namespace quillmere::PreferencesKey {

namespace {

const PreferenceStore& standard() { return AppDefaults::standard(); }

std::string trimmedString(const PreferenceStore& store, const char* key) {
    return std::string(text::trimmed(store.stringForKey(key).value_or("")));
}

LLMProvider providerOr(const PreferenceStore& store, const char* key, LLMProvider fallback) {
    const auto raw = store.stringForKey(key);
    if (!raw) return fallback;
    return llmProviderFromRawValue(*raw).value_or(fallback);
}

// Only a stored Boolean counts; anything else is treated as absent.
std::optional<bool> storedBoolean(const PreferenceStore& store, const char* key) {
    const auto value = store.object(key);
    if (!value || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

// Any stored value, read the way the store reads Booleans; absent gives true.
bool anyValueBooleanDefaultTrue(const PreferenceStore& store, const char* key) {
    const auto value = store.object(key);
    return value ? PreferenceStore::booleanReading(*value) : true;
}

bool environmentIsOne(const char* name, bool& isSet) {
    const char* value = std::getenv(name);
    isSet = value != nullptr;
    return value != nullptr && std::string_view(value) == "1";
}

}  // namespace

LLMProvider meetingAIProviderValue(const PreferenceStore& store) {
    return providerOr(store, Keys::meetingAIProvider, LLMProvider::gemini);
}
LLMProvider meetingAIProviderValue() { return meetingAIProviderValue(standard()); }

LLMProvider liveAssistantProviderValue(const PreferenceStore& store) {
    return providerOr(store, Keys::liveAssistantProvider, LLMProvider::gemini);
}
LLMProvider liveAssistantProviderValue() { return liveAssistantProviderValue(standard()); }

std::string openAICompatibleBaseURLValue(const PreferenceStore& store) {
    std::string value = trimmedString(store, Keys::openAICompatibleBaseURL);
    return value.empty() ? std::string(defaultOpenAICompatibleBaseURL) : value;
}
std::string openAICompatibleBaseURLValue() { return openAICompatibleBaseURLValue(standard()); }

std::string openAICompatibleModelNameValue(const PreferenceStore& store) {
    return trimmedString(store, Keys::openAICompatibleModelName);
}
std::string openAICompatibleModelNameValue() { return openAICompatibleModelNameValue(standard()); }

std::optional<std::string> openAICompatibleAuthHeaderNameValue(const PreferenceStore& store) {
    std::string value = trimmedString(store, Keys::openAICompatibleAuthHeaderName);
    if (value.empty()) return std::nullopt;
    return value;
}
std::optional<std::string> openAICompatibleAuthHeaderNameValue() {
    return openAICompatibleAuthHeaderNameValue(standard());
}

OpenAIReasoningEffort openAICompatibleReasoningEffortValue(const PreferenceStore& store) {
    const auto raw = store.stringForKey(Keys::openAICompatibleReasoningEffort);
    if (!raw) return OpenAIReasoningEffort::serverDefault;
    return reasoningEffortFromRawValue(*raw).value_or(OpenAIReasoningEffort::serverDefault);
}
OpenAIReasoningEffort openAICompatibleReasoningEffortValue() {
    return openAICompatibleReasoningEffortValue(standard());
}

std::optional<Uuid> defaultSummaryTemplateIdValue(const PreferenceStore& store) {
    const auto raw = store.stringForKey(Keys::defaultSummaryTemplateId);
    if (!raw) return std::nullopt;
    return Uuid::parse(*raw);
}
std::optional<Uuid> defaultSummaryTemplateIdValue() { return defaultSummaryTemplateIdValue(standard()); }

std::string notesFolderPathValue(const PreferenceStore& store) { return trimmedString(store, Keys::notesFolderPath); }
std::string notesFolderPathValue() { return notesFolderPathValue(standard()); }

std::string webhookURLValue(const PreferenceStore& store) { return trimmedString(store, Keys::webhookURL); }
std::string webhookURLValue() { return webhookURLValue(standard()); }

std::string micSingleSpeakerDisplayLabel(const PreferenceStore& store) {
    std::string name = trimmedString(store, Keys::userName);
    return name.empty() ? std::string("Mic") : name;
}
std::string micSingleSpeakerDisplayLabel() { return micSingleSpeakerDisplayLabel(standard()); }

bool micSingleSpeakerModeEnabled(const PreferenceStore& store) {
    bool isSet = false;
    const bool one = environmentIsOne("QUILLMERE_MIC_SINGLE_SPEAKER", isSet);
    if (isSet) return one;
    return store.boolForKey(Keys::micSingleSpeakerMode);
}
bool micSingleSpeakerModeEnabled() { return micSingleSpeakerModeEnabled(standard()); }

bool calendarIntegrationAvailable() {
    bool isSet = false;
    return environmentIsOne("QUILLMERE_CALENDAR", isSet);
}

int overlayMaxHeightPercentageValue(const PreferenceStore& store) {
    const auto value = store.object(Keys::overlayMaxHeightPercentage);
    if (!value || !value->is_number_integer()) return 80;
    const auto n = value->get<std::int64_t>();
    if (n > INT32_MAX || n < INT32_MIN) return 80;
    return static_cast<int>(n);
}
int overlayMaxHeightPercentageValue() { return overlayMaxHeightPercentageValue(standard()); }

double dictationTimeoutValue(const PreferenceStore& store) {
    const auto value = store.object(Keys::dictationTimeout);
    if (!value || !value->is_number()) return 3.0;
    return value->get<double>();
}
double dictationTimeoutValue() { return dictationTimeoutValue(standard()); }

std::optional<bool> refineTranscriptSpeakersOverride(const PreferenceStore& store) {
    return storedBoolean(store, Keys::refineTranscriptSpeakers);
}
std::optional<bool> refineTranscriptSpeakersOverride() { return refineTranscriptSpeakersOverride(standard()); }

bool spotlightIndexingEnabledValue(const PreferenceStore& store) {
    return anyValueBooleanDefaultTrue(store, Keys::spotlightIndexingEnabled);
}
bool spotlightIndexingEnabledValue() { return spotlightIndexingEnabledValue(standard()); }

bool appIntentsEnabledValue(const PreferenceStore& store) {
    return anyValueBooleanDefaultTrue(store, Keys::appIntentsEnabled);
}
bool appIntentsEnabledValue() { return appIntentsEnabledValue(standard()); }

bool mcpServerEnabledValue(const PreferenceStore& store) {
    return anyValueBooleanDefaultTrue(store, Keys::mcpServerEnabled);
}

#define QUILLMERE_BOOL_DEFAULT_TRUE(accessor, key)                                                                     \
    bool accessor(const PreferenceStore& store) { return storedBoolean(store, Keys::key).value_or(true); }             \
    bool accessor() { return accessor(standard()); }
QUILLMERE_BOOL_DEFAULT_TRUE(meetingAssistantCoachingEnabledValue, meetingAssistantCoachingEnabled)
QUILLMERE_BOOL_DEFAULT_TRUE(meetingAssistantTalkingPointsValue, meetingAssistantTalkingPoints)
QUILLMERE_BOOL_DEFAULT_TRUE(meetingAssistantSurfaceQuestionsValue, meetingAssistantSurfaceQuestions)
QUILLMERE_BOOL_DEFAULT_TRUE(meetingAssistantSurfaceInterpersonalValue, meetingAssistantSurfaceInterpersonal)
QUILLMERE_BOOL_DEFAULT_TRUE(meetingAssistantSummaryPointsValue, meetingAssistantSummaryPoints)
QUILLMERE_BOOL_DEFAULT_TRUE(meetingAssistantActionItemsValue, meetingAssistantActionItems)
QUILLMERE_BOOL_DEFAULT_TRUE(onDeviceOfflineEnrichmentValue, onDeviceOfflineEnrichment)
QUILLMERE_BOOL_DEFAULT_TRUE(autoRefreshBriefingValue, autoRefreshBriefing)
QUILLMERE_BOOL_DEFAULT_TRUE(dictationParagraphBreaksEnabledValue, dictationParagraphBreaks)
#undef QUILLMERE_BOOL_DEFAULT_TRUE

std::string loadOpenAICompatibleAPIKey() { return KeychainSecret::openAICompatibleKey().read().value_or(""); }

std::string loadWebhookSecret() {
    const auto value = KeychainSecret::webhookSigningSecret().read();
    return value ? std::string(text::trimmed(*value)) : std::string();
}

}  // namespace quillmere::PreferencesKey
