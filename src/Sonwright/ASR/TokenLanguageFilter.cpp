#include "Sonwright/ASR/TokenLanguageFilter.hpp"

#include "Core/Text.hpp"
#include "Sonwright/ASR/ASRConstants.hpp"

#include <array>
#include <cmath>
#include <limits>

namespace sonwright {

namespace {

struct LanguageInfo {
    Language language;
    std::string_view raw;
    Script script;
};

constexpr std::array<LanguageInfo, 28> languageTable{{
    {Language::english, "en", Script::latin},       {Language::spanish, "es", Script::latin},
    {Language::french, "fr", Script::latin},        {Language::german, "de", Script::latin},
    {Language::italian, "it", Script::latin},       {Language::portuguese, "pt", Script::latin},
    {Language::romanian, "ro", Script::latin},      {Language::dutch, "nl", Script::latin},
    {Language::danish, "da", Script::latin},        {Language::swedish, "sv", Script::latin},
    {Language::finnish, "fi", Script::latin},       {Language::hungarian, "hu", Script::latin},
    {Language::estonian, "et", Script::latin},      {Language::latvian, "lv", Script::latin},
    {Language::lithuanian, "lt", Script::latin},    {Language::maltese, "mt", Script::latin},
    {Language::polish, "pl", Script::latin},        {Language::czech, "cs", Script::latin},
    {Language::slovak, "sk", Script::latin},        {Language::slovenian, "sl", Script::latin},
    {Language::croatian, "hr", Script::latin},      {Language::bosnian, "bs", Script::latin},
    {Language::russian, "ru", Script::cyrillic},    {Language::ukrainian, "uk", Script::cyrillic},
    {Language::belarusian, "be", Script::cyrillic}, {Language::bulgarian, "bg", Script::cyrillic},
    {Language::serbian, "sr", Script::cyrillic},    {Language::greek, "el", Script::greek},
}};

const LanguageInfo& info(Language language) { return languageTable[static_cast<std::size_t>(language)]; }

bool isAsciiLetter(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool accepts(Script script, char32_t c) {
    const bool asciiNonLetter = c >= 0x20 && c <= 0x7F && !isAsciiLetter(c);
    switch (script) {
    case Script::latin:
        return (c >= 0x20 && c <= 0x7F) || (c >= 0xA0 && c <= 0x24F) || (c >= 0x300 && c <= 0x36F) ||
               (c >= 0x1E00 && c <= 0x1EFF);
    case Script::cyrillic:
        return (c >= 0x400 && c <= 0x4FF) || asciiNonLetter;
    case Script::greek:
        return (c >= 0x300 && c <= 0x3FF) || (c >= 0x1F00 && c <= 0x1FFF) || asciiNonLetter;
    }
    return false;
}

// exp(best − m) / Σ exp(logit − m) over the first `n` logits.
float softmaxProbability(const std::vector<float>& logits, std::size_t n, float best) {
    float m = -std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < n; ++i) m = std::max(m, logits[i]);
    if (!std::isfinite(m)) return 0;
    float s = 0;
    for (std::size_t i = 0; i < n; ++i) s += std::exp(logits[i] - m);
    if (s <= 0) return 0;
    const float p = std::exp(best - m) / s;
    if (std::isnan(p) || p < 0) return 0;
    return std::min(p, 1.0f);
}

}  // namespace

const std::vector<Language>& allLanguages() {
    static const std::vector<Language> all = [] {
        std::vector<Language> v;
        for (const auto& l : languageTable) v.push_back(l.language);
        return v;
    }();
    return all;
}

std::string_view rawValue(Language language) { return info(language).raw; }

std::optional<Language> languageFromRawValue(std::string_view raw) {
    for (const auto& l : languageTable) {
        if (l.raw == raw) return l.language;
    }
    return std::nullopt;
}

Script script(Language language) { return info(language).script; }

namespace TokenLanguageFilter {

const std::set<std::int64_t>& englishBlocklistIds() {
    static const std::set<std::int64_t> ids{506,  1502, 575,  1976, 2530, 1180, 3247, 1868, 1050, 7603, 1974,
                                            5831, 1647, 3109, 924,  4020, 4250, 1714, 4908, 4223, 6167, 2783,
                                            4396, 3357, 4611, 3470, 6843, 4333, 4980, 1491, 3592, 2681, 1960,
                                            547,  2336, 750,  1842, 3285, 3629, 1103, 4384, 1535, 4421, 5726};
    return ids;
}

bool matches(std::string_view text, Script script) {
    for (char32_t c : quillmere::text::scalars(text)) {
        if (!accepts(script, c)) return false;
    }
    return true;
}

std::string bareText(std::string_view piece) {
    return quillmere::text::replacingOccurrences(piece, ASRConstants::sentencePieceWordBoundary, "");
}

std::optional<std::pair<std::int64_t, float>> filterTopK(const std::vector<std::int64_t>& topKIds,
                                                         const std::vector<float>& topKLogits,
                                                         const Vocabulary& vocabulary, Script preferredScript) {
    const std::size_t n = std::min(topKIds.size(), topKLogits.size());
    if (n == 0) return std::nullopt;
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < n; ++i) {
        auto it = vocabulary.find(topKIds[i]);
        if (it == vocabulary.end()) continue;
        const std::string bare = bareText(it->second);
        if (!bare.empty() && !matches(bare, preferredScript)) continue;
        if (!best || topKLogits[i] > topKLogits[*best]) best = i;
    }
    if (!best) return std::nullopt;
    return std::make_pair(topKIds[*best], softmaxProbability(topKLogits, n, topKLogits[*best]));
}

}  // namespace TokenLanguageFilter

bool isWordBoundary(std::string_view piece) {
    return quillmere::text::hasPrefix(piece, ASRConstants::sentencePieceWordBoundary) ||
           (!piece.empty() && piece.front() == ' ');
}

}  // namespace sonwright
