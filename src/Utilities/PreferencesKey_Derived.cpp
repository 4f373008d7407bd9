#include "Utilities/PreferencesKey.hpp"

#include "Core/Text.hpp"
#include "Platform/Http/Url.hpp"
#include "Platform/Preferences/PreferenceStore.hpp"
#include "Utilities/AppDefaults.hpp"
#include "Utilities/PromptTextServices.hpp"

#include <algorithm>

namespace quillmere::PreferencesKey {

namespace {

const PreferenceStore& standard() { return AppDefaults::standard(); }

bool isNoneOrOnDevice(LLMProvider p) { return p == LLMProvider::none || p == LLMProvider::onDevice; }

std::optional<LLMProvider> parsedProvider(const PreferenceStore& store, const char* key) {
    const auto raw = store.stringForKey(key);
    if (!raw) return std::nullopt;
    return llmProviderFromRawValue(*raw);
}

std::string stringOrEmpty(const PreferenceStore& store, const char* key) {
    return store.stringForKey(key).value_or("");
}

bool isBlank(const std::string& text) { return text::trimmed(text).empty(); }

// Runs of letters and digits; everything else separates.
std::vector<std::string> alphanumericTokens(const std::string& text) {
    std::vector<std::string> tokens;
    std::u32string current;
    for (char32_t c : text::scalars(text)) {
        if (text::isLetter(c) || text::isNumber(c)) {
            current += c;
        } else if (!current.empty()) {
            tokens.push_back(text::fromScalars(current));
            current.clear();
        }
    }
    if (!current.empty()) tokens.push_back(text::fromScalars(current));
    return tokens;
}

}  // namespace

bool noMeetingAIProvider(const PreferenceStore& store) {
    return meetingAIProviderValue(store) == LLMProvider::none && liveAssistantProviderValue(store) == LLMProvider::none;
}
bool noMeetingAIProvider() { return noMeetingAIProvider(standard()); }

bool meetingAIRunsOnlyOnDevice(const PreferenceStore& store) {
    return isNoneOrOnDevice(meetingAIProviderValue(store)) && liveAssistantProviderValue(store) == LLMProvider::none;
}
bool meetingAIRunsOnlyOnDevice() { return meetingAIRunsOnlyOnDevice(standard()); }

bool meetingsSkipVocabularyAndContext(const PreferenceStore& store) {
    return isNoneOrOnDevice(meetingAIProviderValue(store));
}
bool meetingsSkipVocabularyAndContext() { return meetingsSkipVocabularyAndContext(standard()); }

bool meetingAttributionRouteAvailable(const PreferenceStore& store) {
    return meetingAIProviderValue(store) == LLMProvider::gemini || !openAICompatibleModelNameValue(store).empty();
}
bool meetingAttributionRouteAvailable() { return meetingAttributionRouteAvailable(standard()); }

bool vocabularyAndContextReachNothing(const PreferenceStore& store) {
    if (!meetingAIRunsOnlyOnDevice(store)) return false;
    if (parsedProvider(store, Keys::supportingProvider) != LLMProvider::none) return false;
    if (store.boolForKey(Keys::isInstructionModeEnabled)) return false;
    return !store.boolForKey(Keys::isDictationEnabled) ||
           parsedProvider(store, Keys::dictationProvider) == LLMProvider::none;
}
bool vocabularyAndContextReachNothing() { return vocabularyAndContextReachNothing(standard()); }

bool cloudContentEgressConfigured(const std::vector<std::optional<std::string>>& providerRawValues,
                                  const std::string& customEndpointHost) {
    for (const auto& raw : providerRawValues) {
        const auto provider = llmProviderFromRawValue(raw.value_or(""));
        if (provider && isNoneOrOnDevice(*provider)) continue;
        if (provider == LLMProvider::openAICompatible && LoopbackHost::matches(customEndpointHost)) continue;
        return true;
    }
    return false;
}

bool cloudContentEgressConfigured(const PreferenceStore& store) {
    std::vector<std::optional<std::string>> raw;
    for (const char* key : {Keys::dictationProvider, Keys::instructionProvider, Keys::meetingAIProvider,
                            Keys::liveAssistantProvider, Keys::supportingProvider})
        raw.push_back(store.stringForKey(key));
    const auto url = http::parseUrl(openAICompatibleBaseURLValue(store));
    return cloudContentEgressConfigured(raw, url ? url->host : std::string());
}
bool cloudContentEgressConfigured() { return cloudContentEgressConfigured(standard()); }

const char* const builtInSummaryInstructions =
    "Use only bullet points — no prose paragraphs. **Bold** the phrase carrying each point's finding (verb phrases "
    "too) and any deadline. Each piece of content belongs in exactly one section; do not duplicate across sections. "
    "Adapt the summary structure to this meeting — there is no fixed template: follow the SUMMARY STRUCTURE guidance "
    "in your instructions to determine the meeting type and choose the section headings that best fit, ordered "
    "most-important-first. Be exhaustive on substance: every distinct recommendation, decision, finding, and request "
    "gets its own bullet — even ones mentioned once in passing; a long, dense meeting produces proportionally many "
    "bullets. Compress wording, never coverage.";

std::string effectiveSummaryInstructions(const PreferenceStore& store) {
    std::string stored = stringOrEmpty(store, Keys::meetingSummaryInstructions);
    return isBlank(stored) ? std::string(builtInSummaryInstructions) : stored;
}
std::string effectiveSummaryInstructions() { return effectiveSummaryInstructions(standard()); }

std::string userContextBlock(const PreferenceStore& store) {
    const std::string context = stringOrEmpty(store, Keys::meetingAssistantUserContext);
    const std::string summary = stringOrEmpty(store, Keys::meetingAssistantUserContextSummary);
    const std::string& chosen = isBlank(summary) ? context : summary;
    if (isBlank(chosen)) return "";
    return "\n## USER CONTEXT:\nThe following describes the primary meeting participant (the person recording this "
           "meeting):\n" +
           PromptTextServices::wrapTagCall("USER_CONTEXT", chosen, 5000) + "\n";
}
std::string userContextBlock() { return userContextBlock(standard()); }

std::string writingSamplesBlock(const PreferenceStore& store) {
    const std::string samples(text::trimmed(stringOrEmpty(store, Keys::transformWritingSamples)));
    if (samples.empty()) return "";
    return "\n## WRITING SAMPLES:\nExamples of the user's own writing. Match this voice, tone, and phrasing when "
           "generating or rewriting text — unless the instruction overrides it:\n" +
           PromptTextServices::wrapTagCall("WRITING_SAMPLES", samples, 8000) + "\n";
}
std::string writingSamplesBlock() { return writingSamplesBlock(standard()); }

std::set<std::string> phoneticCodes(const std::string& word) {
    std::set<std::string> codes;
    auto add = [&](const std::string& w) {
        auto [primary, alternate] = PromptTextServices::doubleMetaphoneCall(w);
        if (!primary.empty()) codes.insert(primary);
        if (alternate && !alternate->empty()) codes.insert(*alternate);
    };
    add(word);
    const std::string lower = text::lowercased(word);
    if (text::characterCount(word) > 3 && !lower.empty() && lower.back() == 's') {
        add(std::string(text::prefix(word, text::characterCount(word) - 1)));
    }
    return codes;
}

std::vector<std::string> filterVocabularyByPhonetics(const std::vector<std::string>& words,
                                                     const std::string& rawText) {
    const auto tokens = alphanumericTokens(rawText);
    std::set<std::string> heard;
    for (const auto& token : tokens) heard.merge(phoneticCodes(token));
    for (std::size_t size = 2; size <= 4 && size <= tokens.size(); ++size) {
        for (std::size_t start = 0; start + size <= tokens.size(); ++start) {
            std::string run;
            for (std::size_t k = 0; k < size; ++k) run += tokens[start + k];
            heard.merge(phoneticCodes(run));
        }
    }
    if (heard.empty()) return {};
    std::vector<std::string> kept;
    for (const auto& word : words) {
        bool matches = false;
        for (const auto& part : alphanumericTokens(word)) {
            for (const auto& code : phoneticCodes(part)) matches = matches || heard.count(code) != 0;
            if (matches) break;
        }
        if (matches) kept.push_back(word);
    }
    return kept;
}

std::string renderVocabularyBlock(const std::optional<std::string>& filterAgainst, const PreferenceStore& store) {
    std::vector<VocabEntry> entries;
    for (auto& entry : vocabularyEntries(store))
        if (!isBlank(entry.term)) entries.push_back(std::move(entry));
    const std::string name(text::trimmed(stringOrEmpty(store, Keys::userName)));
    if (!name.empty()) {
        const std::string lowerName = text::lowercased(name);
        const bool listed = std::any_of(entries.begin(), entries.end(),
                                        [&](const VocabEntry& e) { return text::lowercased(e.term) == lowerName; });
        if (!listed) entries.insert(entries.begin(), VocabEntry{name, std::string("name")});
    }
    if (entries.empty()) return "";
    if (filterAgainst && !filterAgainst->empty()) {
        std::vector<std::string> terms;
        for (const auto& e : entries) terms.push_back(e.term);
        const auto keptTerms = filterVocabularyByPhonetics(terms, *filterAgainst);
        const std::set<std::string> keep(keptTerms.begin(), keptTerms.end());
        std::erase_if(entries, [&](const VocabEntry& e) { return keep.count(e.term) == 0; });
        if (entries.empty()) return "";
    }
    std::string list;
    bool anyDomain = false;
    for (const auto& e : entries) {
        if (!list.empty()) list += ", ";
        list += e.term;
        if (e.domain && !e.domain->empty()) {
            list += " (" + *e.domain + ")";
            anyDomain = true;
        }
    }
    const std::string hint =
        anyDomain ? "Spelling hints — when the transcription phonetically matches a term AND, for entries with a "
                    "`(domain)` tag, the surrounding text is consistent with that domain, apply the term's exact "
                    "spelling. Never swap in vocabulary for pronouns or unrelated words."
                  : "Spelling hints — use these spellings when the speaker says these words. Never swap in vocabulary "
                    "for pronouns or other words:";
    return "\n## VOCABULARY:\n" + hint + "\n" + PromptTextServices::wrapTagCall("VOCABULARY", list, 5000) + "\n";
}
std::string renderVocabularyBlock(const std::optional<std::string>& filterAgainst) {
    return renderVocabularyBlock(filterAgainst, standard());
}

}  // namespace quillmere::PreferencesKey
