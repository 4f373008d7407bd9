#include "Utilities/PreferencesKey.hpp"

#include "Platform/Preferences/PreferenceStore.hpp"
#include "Utilities/AppDefaults.hpp"

#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

namespace K = PreferencesKey::Keys;
using Value = PreferenceStore::Value;

class PreferencesKeyTest : public testing::XdgSandboxTest {
protected:
    PreferenceStore store{root() / "domain.json"};
};

TEST_F(PreferencesKeyTest, ProvidersAndReasoningEffortFallBackOnUnknownText) {
    EXPECT_EQ(PreferencesKey::meetingAIProviderValue(store), LLMProvider::gemini);  // absent
    struct Case {
        const char* raw;
        LLMProvider expected;
    } providers[] = {{"Gemini", LLMProvider::gemini},
                     {"bogus", LLMProvider::gemini},
                     {"none", LLMProvider::none},
                     {"onDevice", LLMProvider::onDevice},
                     {"openAICompatible", LLMProvider::openAICompatible}};
    for (const auto& c : providers) {
        store.setString(K::liveAssistantProvider, c.raw);
        EXPECT_EQ(PreferencesKey::liveAssistantProviderValue(store), c.expected) << c.raw;
    }

    EXPECT_EQ(PreferencesKey::openAICompatibleReasoningEffortValue(store), OpenAIReasoningEffort::serverDefault);
    struct EffortCase {
        const char* raw;
        OpenAIReasoningEffort expected;
    } efforts[] = {{"none", OpenAIReasoningEffort::off},
                   {"default", OpenAIReasoningEffort::serverDefault},
                   {"High", OpenAIReasoningEffort::serverDefault},
                   {"minimal", OpenAIReasoningEffort::minimal}};
    for (const auto& c : efforts) {
        store.setString(K::openAICompatibleReasoningEffort, c.raw);
        EXPECT_EQ(PreferencesKey::openAICompatibleReasoningEffortValue(store), c.expected) << c.raw;
    }
}

TEST_F(PreferencesKeyTest, TrimmedTextSettings) {
    EXPECT_EQ(PreferencesKey::openAICompatibleBaseURLValue(store), "http://localhost:11434/v1");
    store.setString(K::openAICompatibleBaseURL, "   \n");
    EXPECT_EQ(PreferencesKey::openAICompatibleBaseURLValue(store), "http://localhost:11434/v1");
    store.setString(K::openAICompatibleBaseURL, " https://example.test/v1 ");
    EXPECT_EQ(PreferencesKey::openAICompatibleBaseURLValue(store), "https://example.test/v1");

    store.setString(K::openAICompatibleModelName, "  llama 3 \t");
    EXPECT_EQ(PreferencesKey::openAICompatibleModelNameValue(store), "llama 3");
    store.setString(K::openAICompatibleAuthHeaderName, "  ");
    EXPECT_EQ(PreferencesKey::openAICompatibleAuthHeaderNameValue(store), std::nullopt);
    store.setString(K::openAICompatibleAuthHeaderName, " X-Api-Key ");
    EXPECT_EQ(PreferencesKey::openAICompatibleAuthHeaderNameValue(store), "X-Api-Key");

    EXPECT_EQ(PreferencesKey::micSingleSpeakerDisplayLabel(store), "Mic");
    store.setString(K::userName, "\u00A0  ");  // only white space, including a no-break space
    EXPECT_EQ(PreferencesKey::micSingleSpeakerDisplayLabel(store), "Mic");
    store.setString(K::userName, " Ada ");
    EXPECT_EQ(PreferencesKey::micSingleSpeakerDisplayLabel(store), "Ada");

    store.setString(K::defaultSummaryTemplateId, "not-a-uuid");
    EXPECT_EQ(PreferencesKey::defaultSummaryTemplateIdValue(store), std::nullopt);
    store.setString(K::defaultSummaryTemplateId, "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    ASSERT_TRUE(PreferencesKey::defaultSummaryTemplateIdValue(store));
    EXPECT_EQ(PreferencesKey::defaultSummaryTemplateIdValue(store)->string(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
}

TEST_F(PreferencesKeyTest, NumbersAndBooleansAcceptOnlyTheirTypes) {
    EXPECT_EQ(PreferencesKey::overlayMaxHeightPercentageValue(store), 80);
    store.setString(K::overlayMaxHeightPercentage, "60");
    EXPECT_EQ(PreferencesKey::overlayMaxHeightPercentageValue(store), 80);  // text, even digits, is ignored
    store.setInteger(K::overlayMaxHeightPercentage, 60);
    EXPECT_EQ(PreferencesKey::overlayMaxHeightPercentageValue(store), 60);

    EXPECT_DOUBLE_EQ(PreferencesKey::dictationTimeoutValue(store), 3.0);
    store.setInteger(K::dictationTimeout, 5);
    EXPECT_DOUBLE_EQ(PreferencesKey::dictationTimeoutValue(store), 5.0);
    store.setString(K::dictationTimeout, "5");
    EXPECT_DOUBLE_EQ(PreferencesKey::dictationTimeoutValue(store), 3.0);

    // Boolean-only settings: text counts as absent, so true.
    store.setString(K::meetingAssistantCoachingEnabled, "false");
    EXPECT_TRUE(PreferencesKey::meetingAssistantCoachingEnabledValue(store));
    store.setBool(K::meetingAssistantCoachingEnabled, false);
    EXPECT_FALSE(PreferencesKey::meetingAssistantCoachingEnabledValue(store));
    EXPECT_TRUE(PreferencesKey::dictationParagraphBreaksEnabledValue(store));

    // Any-value settings: the store's Boolean reading of whatever is there.
    EXPECT_TRUE(PreferencesKey::spotlightIndexingEnabledValue(store));
    store.setString(K::spotlightIndexingEnabled, "NO");
    EXPECT_FALSE(PreferencesKey::spotlightIndexingEnabledValue(store));
    store.setInteger(K::mcpServerEnabled, 0);
    EXPECT_FALSE(PreferencesKey::mcpServerEnabledValue(store));

    EXPECT_EQ(PreferencesKey::refineTranscriptSpeakersOverride(store), std::nullopt);
    store.setInteger(K::refineTranscriptSpeakers, 1);
    EXPECT_EQ(PreferencesKey::refineTranscriptSpeakersOverride(store), std::nullopt);
    store.setBool(K::refineTranscriptSpeakers, false);
    EXPECT_EQ(PreferencesKey::refineTranscriptSpeakersOverride(store), false);
}

TEST_F(PreferencesKeyTest, EnvironmentOverrides) {
    store.setBool(K::micSingleSpeakerMode, true);
    {
        testing::ScopedEnv env("QUILLMERE_MIC_SINGLE_SPEAKER", "yes");
        EXPECT_FALSE(PreferencesKey::micSingleSpeakerModeEnabled(store));
    }
    {
        testing::ScopedEnv env("QUILLMERE_MIC_SINGLE_SPEAKER", std::nullopt);
        EXPECT_TRUE(PreferencesKey::micSingleSpeakerModeEnabled(store));
    }
    store.setBool(K::calendarIntegrationEnabled, true);
    for (const char* value : {"0", "true", ""}) {
        testing::ScopedEnv env("QUILLMERE_CALENDAR", value);
        EXPECT_FALSE(PreferencesKey::calendarIntegrationAvailable()) << value;
    }
    testing::ScopedEnv env("QUILLMERE_CALENDAR", "1");
    EXPECT_TRUE(PreferencesKey::calendarIntegrationAvailable());
}

TEST_F(PreferencesKeyTest, LaunchDefaultsAndTheStandardStoreLocation) {
    AppDefaults::registerLaunchDefaults();
    auto& standard = AppDefaults::standard();
    EXPECT_TRUE(standard.boolForKey(K::limitSystemVolumeWhileRecording));
    EXPECT_EQ(standard.integerForKey(K::maxSystemVolumePercent), 10);
    EXPECT_EQ(standard.file(), configHome() / "quillmere" / "app.quillmere.json");
}

TEST(AppDefaultsSandboxTest, SandboxRunWritesItsOwnSuite) {
    testing::TempDir dir;
    testing::ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").string());
    testing::ScopedEnv sandbox("QUILLMERE_DATA_DIR", (dir / "sandbox").string());
    AppDefaults::standard().setBool("anything", true);
    const auto name = AppDefaults::standard().file().filename().string();
    EXPECT_EQ(name.rfind("app.quillmere.sandbox.", 0), 0u) << name;
    EXPECT_FALSE(std::filesystem::exists(dir / "config" / "quillmere" / "app.quillmere.json"));
}

}  // namespace
}  // namespace quillmere
