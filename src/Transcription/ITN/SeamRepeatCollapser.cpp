#include "Transcription/ITN/SeamRepeatCollapser.hpp"

#include "Audio/Streaming/MergeNeighbours.hpp"
#include "Audio/StreamingTunables.hpp"
#include "Core/Text.hpp"
#include "Transcription/ITN/ITNData.hpp"

#include <optional>
#include <vector>

namespace quillmere {

namespace {

using Words = std::vector<std::string>;

bool enabled() { return StreamingTunables::current().seamRepeatCollapseEnabled; }

bool isSentenceEnd(char c) { return c == '.' || c == '!' || c == '?'; }

// Swift's Character tests look at the character's first scalar.
std::optional<char32_t> firstScalarOf(std::string_view character) { return text::firstScalar(character); }

bool isLetterCharacter(std::string_view character) {
    const auto c = firstScalarOf(character);
    return c && text::isLetter(*c);
}
bool isLowercaseLetterCharacter(std::string_view character) {
    const auto c = firstScalarOf(character);
    return c && text::isLetter(*c) && text::isLowercase(*c);
}
bool isUppercaseCharacter(std::string_view character) {
    const auto c = firstScalarOf(character);
    return c && text::isUppercase(*c);
}
bool isLetterOrNumberCharacter(std::string_view character) {
    const auto c = firstScalarOf(character);
    return c && (text::isLetter(*c) || text::isNumber(*c));
}

std::string alnumKey(std::string_view s) {
    std::u32string kept;
    for (char32_t c : text::scalars(text::lowercased(s)))
        if (text::isAlphanumeric(c)) kept.push_back(c);
    return text::fromScalars(kept);
}

// The run of characters at the end of a word that are neither letters nor numbers.
std::string_view trailingPunctuation(std::string_view word) {
    const auto characters = text::characters(word);
    std::size_t start = characters.size();
    while (start > 0 && !isLetterOrNumberCharacter(characters[start - 1])) --start;
    if (start == characters.size()) return {};
    return word.substr(static_cast<std::size_t>(characters[start].data() - word.data()));
}

// "iPhone", "macOS": lowercase letters followed directly by an uppercase character.
bool isCamelCaseBrand(std::string_view word) {
    const auto characters = text::characters(word);
    std::size_t i = 0;
    while (i < characters.size() && isLowercaseLetterCharacter(characters[i])) ++i;
    return i > 0 && i < characters.size() && isUppercaseCharacter(characters[i]);
}

bool isFillerBoundary(char32_t c) { return MergeNeighbours::isFillerBoundaryTrim(c); }

std::string trimmedOfFillerBoundary(std::string_view s) {
    std::u32string u = text::scalars(s);
    std::size_t a = 0, b = u.size();
    while (a < b && isFillerBoundary(u[a])) ++a;
    while (b > a && isFillerBoundary(u[b - 1])) --b;
    return text::fromScalars(std::u32string_view(u).substr(a, b - a));
}

// Whether a spoken value (a number, time or amount the normalizer rewrites) starts at `from`.
bool opensAValue(const Words& words, std::size_t from) {
    Words taken;
    for (std::size_t i = from; i < words.size() && taken.size() < 12; ++i)
        if (!words[i].empty()) taken.push_back(words[i]);
    if (taken.empty()) return false;
    std::string phrase;
    for (const auto& w : taken) phrase += (phrase.empty() ? "" : " ") + w;
    const auto normalized = text::components(MergeNeighbours::current().normalizeNumbers(phrase, true), " ");
    for (const auto& piece : normalized)
        if (!piece.empty()) return alnumKey(taken.front()) != alnumKey(piece);
    return false;
}

std::optional<std::string> collapsed(const Words& words, std::size_t first, std::size_t second) {
    const std::string& a = words[first];
    const std::string& b = words[second];
    if (a.empty() || !isSentenceEnd(a.back())) return std::nullopt;
    const std::string_view stem = std::string_view(a).substr(0, a.size() - 1);
    if (stem.empty() || !isLetterCharacter(text::suffix(stem, 1)) || text::characterCount(stem) < 2 ||
        stem.find('.') != std::string_view::npos)
        return std::nullopt;
    if (!isLowercaseLetterCharacter(text::prefix(b, 1)) || isCamelCaseBrand(b)) return std::nullopt;
    const std::string_view trailing = trailingPunctuation(b);
    const std::string key = alnumKey(stem);
    if (text::characterCount(key) < 2 || key != alnumKey(std::string_view(b).substr(0, b.size() - trailing.size())))
        return std::nullopt;
    // Numbers, "oh" and ordinals are said twice on purpose ("one. one", "first. first").
    if (ITNData::allNumberWords().count(key) || key == "oh" || key == "o" || ITNData::ordinals().count(key) ||
        ITNData::ordinalTies().count(key) || ITNData::ordinalScales().count(key))
        return std::nullopt;
    if (MergeNeighbours::filledPauses().count(trimmedOfFillerBoundary(text::lowercased(stem)))) return std::nullopt;
    if (opensAValue(words, second)) return std::nullopt;
    return std::string(stem) + std::string(trailing);
}

}  // namespace

std::string SeamRepeatCollapser::collapseLowercaseSeamRepeat(std::string_view input) {
    if (!enabled()) return std::string(input);
    if (input.find(". ") == std::string_view::npos && input.find("? ") == std::string_view::npos &&
        input.find("! ") == std::string_view::npos)
        return std::string(input);
    const Words words = text::components(input, " ");
    Words out;
    bool changed = false;
    for (std::size_t i = 0; i < words.size();) {
        std::size_t next = i + 1;
        while (next < words.size() && words[next].empty()) ++next;
        if (next < words.size()) {
            if (auto folded = collapsed(words, i, next)) {
                out.push_back(std::move(*folded));
                changed = true;
                i = next + 1;  // a folded word is not looked at again
                continue;
            }
        }
        out.push_back(words[i]);
        ++i;
    }
    if (!changed) return std::string(input);
    std::string joined;
    for (std::size_t i = 0; i < out.size(); ++i) joined += (i ? " " : "") + out[i];
    return joined;
}

}  // namespace quillmere
