#include "Utilities/PreferencesKey.hpp"

#include "Core/Text.hpp"
#include "Platform/Preferences/PreferenceStore.hpp"
#include "Utilities/PromptTextServices.hpp"

#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

namespace K = PreferencesKey::Keys;
namespace P = PreferencesKey;

class DerivedSettingsTest : public testing::XdgSandboxTest {
protected:
    void SetUp() override {
        PromptTextServices services;
        // The tag wrapping as the sanitizer does it, and a crude sound-alike code (consonants,
        // lower case) standing in for Double Metaphone.
        services.wrapTag = [](const std::string& tag, const std::string& content, std::optional<std::size_t>) {
            return "<" + tag + ">\n" + content + "\n</" + tag + ">";
        };
        services.doubleMetaphone = [](const std::string& word) {
            std::string code;
            for (char c : text::lowercased(word))
                if (std::string("aeiouy").find(c) == std::string::npos) code += c;
            return std::make_pair(code, std::optional<std::string>());
        };
        PromptTextServices::install(services);
    }
    PreferenceStore store{root() / "domain.json"};
};

TEST_F(DerivedSettingsTest, FreshInstallCountsAsCloudConfigured) {
    EXPECT_FALSE(P::noMeetingAIProvider(store));
    EXPECT_FALSE(P::meetingAIRunsOnlyOnDevice(store));
    EXPECT_TRUE(P::cloudContentEgressConfigured(store));
    EXPECT_TRUE(P::meetingAttributionRouteAvailable(store));
    EXPECT_FALSE(P::vocabularyAndContextReachNothing(store));
}

TEST_F(DerivedSettingsTest, EgressRules) {
    using V = std::vector<std::optional<std::string>>;
    EXPECT_FALSE(P::cloudContentEgressConfigured(V{"onDevice", "none", "none", "onDevice", "none"}, ""));
    EXPECT_FALSE(P::cloudContentEgressConfigured(V{"openAICompatible", "none"}, "localhost:11434"));
    EXPECT_FALSE(P::cloudContentEgressConfigured(V{"openAICompatible"}, "[::1]"));
    EXPECT_TRUE(P::cloudContentEgressConfigured(V{"openAICompatible"}, "llm.example.com"));
    EXPECT_TRUE(P::cloudContentEgressConfigured(V{"none", std::nullopt}, ""));  // absent counts as unknown
    EXPECT_TRUE(P::cloudContentEgressConfigured(V{"Gemini"}, ""));

    for (const char* key : {K::dictationProvider, K::instructionProvider, K::meetingAIProvider,
                            K::liveAssistantProvider, K::supportingProvider})
        store.setString(key, "openAICompatible");
    EXPECT_FALSE(P::cloudContentEgressConfigured(store));  // the default endpoint is this machine
    store.setString(K::openAICompatibleBaseURL, "https://llm.example.com/v1");
    EXPECT_TRUE(P::cloudContentEgressConfigured(store));
    store.setString(K::openAICompatibleBaseURL, "not a url");
    EXPECT_TRUE(P::cloudContentEgressConfigured(store));
}

TEST_F(DerivedSettingsTest, ProviderPredicates) {
    store.setString(K::meetingAIProvider, "none");
    store.setString(K::liveAssistantProvider, "none");
    EXPECT_TRUE(P::noMeetingAIProvider(store));
    EXPECT_FALSE(P::meetingAttributionRouteAvailable(store));
    store.setString(K::openAICompatibleModelName, " llama ");
    EXPECT_TRUE(P::meetingAttributionRouteAvailable(store));

    store.setString(K::meetingAIProvider, "onDevice");
    EXPECT_TRUE(P::meetingAIRunsOnlyOnDevice(store));
    EXPECT_TRUE(P::meetingsSkipVocabularyAndContext(store));

    EXPECT_FALSE(P::vocabularyAndContextReachNothing(store));  // supporting provider absent
    store.setString(K::supportingProvider, "none");
    EXPECT_TRUE(P::vocabularyAndContextReachNothing(store));
    store.setBool(K::isDictationEnabled, true);
    EXPECT_FALSE(P::vocabularyAndContextReachNothing(store));  // dictation provider absent
    store.setString(K::dictationProvider, "None");
    EXPECT_FALSE(P::vocabularyAndContextReachNothing(store));
    store.setString(K::dictationProvider, "none");
    EXPECT_TRUE(P::vocabularyAndContextReachNothing(store));
    store.setBool(K::isInstructionModeEnabled, true);
    EXPECT_FALSE(P::vocabularyAndContextReachNothing(store));
}

TEST_F(DerivedSettingsTest, ContextSamplesAndSummaryInstructions) {
    EXPECT_EQ(P::userContextBlock(store), "");
    store.setString(K::meetingAssistantUserContext, "I lead the platform team.");
    store.setString(K::meetingAssistantUserContextSummary, "   ");
    EXPECT_EQ(P::userContextBlock(store),
              "\n## USER CONTEXT:\nThe following describes the primary meeting participant (the person recording this "
              "meeting):\n<USER_CONTEXT>\nI lead the platform team.\n</USER_CONTEXT>\n");
    store.setString(K::meetingAssistantUserContextSummary, "Platform lead");
    EXPECT_NE(P::userContextBlock(store).find("<USER_CONTEXT>\nPlatform lead\n"), std::string::npos);

    EXPECT_EQ(P::writingSamplesBlock(store), "");
    store.setString(K::transformWritingSamples, "  Cheers, Ada  ");
    EXPECT_NE(P::writingSamplesBlock(store).find("<WRITING_SAMPLES>\nCheers, Ada\n</WRITING_SAMPLES>\n"),
              std::string::npos);

    store.setString(K::meetingSummaryInstructions, " \n ");
    EXPECT_EQ(P::effectiveSummaryInstructions(store), P::builtInSummaryInstructions);
    store.setString(K::meetingSummaryInstructions, " Keep it short ");
    EXPECT_EQ(P::effectiveSummaryInstructions(store), " Keep it short ");
}

TEST_F(DerivedSettingsTest, VocabularyBlockWithNameAndPhoneticFilter) {
    EXPECT_EQ(P::renderVocabularyBlock(std::nullopt, store), "");
    P::setVocabularyEntries({{"Kubernetes", std::nullopt}, {"Grafana Loki", std::nullopt}, {"  ", std::nullopt}},
                            store);
    const std::string plain = P::renderVocabularyBlock(std::nullopt, store);
    EXPECT_NE(plain.find("use these spellings"), std::string::npos);
    EXPECT_NE(plain.find("<VOCABULARY>\nKubernetes, Grafana Loki\n</VOCABULARY>"), std::string::npos);

    store.setString(K::userName, "kubernetes");  // already listed in another case: not added
    EXPECT_EQ(P::renderVocabularyBlock(std::nullopt, store), plain);
    store.setString(K::userName, " Ada ");
    const std::string named = P::renderVocabularyBlock(std::nullopt, store);
    EXPECT_NE(named.find("<VOCABULARY>\nAda (name), Kubernetes, Grafana Loki\n"), std::string::npos);
    EXPECT_NE(named.find("for entries with a `(domain)` tag"), std::string::npos);

    // "lokee" sounds like "Loki" under the stand-in code; nothing sounds like "Ada" or "Kubernetes".
    const std::string filtered = P::renderVocabularyBlock(std::string("we looked at lokee dashboards"), store);
    EXPECT_NE(filtered.find("<VOCABULARY>\nGrafana Loki\n"), std::string::npos) << filtered;
    EXPECT_EQ(P::renderVocabularyBlock(std::string("nothing here"), store), "");
}

TEST_F(DerivedSettingsTest, PhoneticFilterJoinsRunsOfTokens) {
    // "post gres" run together sounds like "Postgres"; plural forms also try their singular.
    EXPECT_EQ(P::filterVocabularyByPhonetics({"Postgres", "Redis", "Postgres"}, "the post-gres box"),
              (std::vector<std::string>{"Postgres", "Postgres"}));
    EXPECT_TRUE(P::phoneticCodes("dogs").count("dg"));
    EXPECT_TRUE(P::filterVocabularyByPhonetics({"Redis"}, "   ").empty());
}

}  // namespace
}  // namespace quillmere
