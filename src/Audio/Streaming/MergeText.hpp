#pragma once

// Small text tests over vocabulary pieces, shared by the window merger's files.

#include "Audio/StreamingToken.hpp"
#include "Core/Text.hpp"
#include "Sonwright/ASR/Vocabulary.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::mergetext {

inline constexpr std::string_view kMarker = "\u2581";
inline constexpr std::int64_t kBlank = 8192;

inline const std::string* piece(const sonwright::Vocabulary* vocabulary, std::int64_t id) {
    if (!vocabulary) return nullptr;
    auto it = vocabulary->find(id);
    return it == vocabulary->end() ? nullptr : &it->second;
}
inline const std::string* piece(const sonwright::Vocabulary& vocabulary, std::int64_t id) {
    return piece(&vocabulary, id);
}

// Starts with the word-start marker "▁" or a space.
inline bool isWordInitial(std::string_view p) { return text::hasPrefix(p, kMarker) || text::hasPrefix(p, " "); }
inline bool isBareBoundary(std::string_view p) { return p == kMarker || p == " "; }
// The piece without its first character when that is a boundary.
inline std::string_view withoutBoundary(std::string_view p) {
    if (text::hasPrefix(p, kMarker)) return p.substr(kMarker.size());
    if (text::hasPrefix(p, " ")) return p.substr(1);
    return p;
}

inline bool isLetterOrNumber(char32_t c) { return text::isLetter(c) || text::isNumber(c); }

inline std::string lettersAndNumbers(std::string_view s) {
    std::u32string kept;
    for (char32_t c : text::scalars(s))
        if (isLetterOrNumber(c)) kept.push_back(c);
    return text::fromScalars(kept);
}

inline bool hasLetterOrNumber(std::string_view s) {
    for (char32_t c : text::scalars(s))
        if (isLetterOrNumber(c)) return true;
    return false;
}
inline bool hasLetter(std::string_view s) {
    for (char32_t c : text::scalars(s))
        if (text::isLetter(c)) return true;
    return false;
}
inline bool hasNumber(std::string_view s) {
    for (char32_t c : text::scalars(s))
        if (text::isNumber(c)) return true;
    return false;
}
inline bool allLetters(std::string_view s) {
    for (char32_t c : text::scalars(s))
        if (!text::isLetter(c)) return false;
    return true;
}

// Trims the scalars for which `drop` holds from both ends.
template <class Pred>
std::string trimScalars(std::string_view s, Pred drop) {
    std::u32string u = text::scalars(s);
    std::size_t a = 0, b = u.size();
    while (a < b && drop(u[a])) ++a;
    while (b > a && drop(u[b - 1])) --b;
    return text::fromScalars(std::u32string_view(u).substr(a, b - a));
}

inline bool containsAnyOf(std::string_view s, std::string_view chars) {
    return s.find_first_of(chars) != std::string_view::npos;
}

// Tokens with the blank left out.
inline std::vector<StreamingToken> nonBlank(const std::vector<StreamingToken>& tokens) {
    std::vector<StreamingToken> out;
    out.reserve(tokens.size());
    for (const auto& t : tokens)
        if (t.tokenId != kBlank) out.push_back(t);
    return out;
}

// Same id, frame and confidence (the decoder frame is not compared).
inline bool sameToken(const StreamingToken& a, const StreamingToken& b) {
    return a.tokenId == b.tokenId && a.frameIndex == b.frameIndex && a.confidence == b.confidence;
}
// All four fields.
inline bool identicalToken(const StreamingToken& a, const StreamingToken& b) {
    return sameToken(a, b) && a.decoderFrame == b.decoderFrame;
}
inline bool identicalLists(const std::vector<StreamingToken>& a, const std::vector<StreamingToken>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!identicalToken(a[i], b[i])) return false;
    return true;
}

// The pieces of the tokens joined without separator; a missing piece is `missing` (nothing when null).
inline std::string joinPieces(const std::vector<StreamingToken>& tokens, const sonwright::Vocabulary* vocabulary,
                              const char* missing = "?") {
    std::string out;
    for (const auto& t : tokens) {
        if (const auto* p = piece(vocabulary, t.tokenId)) {
            out += *p;
        } else if (missing) {
            out += missing;
        }
    }
    return out;
}

}  // namespace quillmere::mergetext
