#pragma once

#include "Sonwright/ASR/Vocabulary.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sonwright {

enum class Script { latin, cyrillic, greek };

// The languages a caller can name to keep the multilingual model in one writing system.
enum class Language {
    english,
    spanish,
    french,
    german,
    italian,
    portuguese,
    romanian,
    dutch,
    danish,
    swedish,
    finnish,
    hungarian,
    estonian,
    latvian,
    lithuanian,
    maltese,
    polish,
    czech,
    slovak,
    slovenian,
    croatian,
    bosnian,
    russian,
    ukrainian,
    belarusian,
    bulgarian,
    serbian,
    greek,
};

// "en", "es", ... in declaration order.
const std::vector<Language>& allLanguages();
std::string_view rawValue(Language language);
// Exact, case-sensitive match of a raw value.
std::optional<Language> languageFromRawValue(std::string_view raw);
Script script(Language language);

namespace TokenLanguageFilter {

// Token ids of the multilingual vocabulary that French output must not keep.
const std::set<std::int64_t>& englishBlocklistIds();

// Whether every scalar of the text belongs to the script (an empty text does).
bool matches(std::string_view text, Script script);

// The piece without its word-start marks.
std::string bareText(std::string_view piece);

// The best-scoring candidate whose text fits the script, with its softmax probability over the
// candidates; nothing when none fits.
std::optional<std::pair<std::int64_t, float>> filterTopK(const std::vector<std::int64_t>& topKIds,
                                                         const std::vector<float>& topKLogits,
                                                         const Vocabulary& vocabulary, Script preferredScript);

}  // namespace TokenLanguageFilter

// True when the piece begins a word: it starts with "▁" or a space.
bool isWordBoundary(std::string_view piece);

}  // namespace sonwright
