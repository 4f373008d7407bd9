#include "Sonwright/ASR/ChunkProcessor.hpp"

#include "Core/Text.hpp"
#include "Sonwright/ASR/ASRConstants.hpp"
#include "Sonwright/ASR/TokenLanguageFilter.hpp"

#include <cmath>

namespace sonwright {

namespace text = quillmere::text;

namespace {

struct Word {
    TokenList tokens;
    std::string core;
    std::int64_t startTimestamp = 0;
    bool endsSentence = false;
};

// The text without punctuation (P*) and white space (Zs, tab) at either end.
std::string trimPunctuationAndSpace(std::string_view s) {
    auto strip = [](char32_t c) { return text::isPunctuation(c) || text::isWhitespace(c); };
    const std::u32string scalars = text::scalars(s);
    std::size_t begin = 0, end = scalars.size();
    while (begin < end && strip(scalars[begin])) ++begin;
    while (end > begin && strip(scalars[end - 1])) --end;
    return text::fromScalars(std::u32string_view(scalars).substr(begin, end - begin));
}

}  // namespace

TokenList ChunkProcessor::collapseSeamWordDuplicates(const TokenList& tokens, const Vocabulary& vocabulary) const {
    if (vocabulary.empty() || tokens.size() < 2) return tokens;
    const auto maxGapFrames = std::lround(overlapSeconds_ / ASRConstants::secondsPerEncoderFrame);

    auto piece = [&](std::int64_t id) -> std::string {
        auto it = vocabulary.find(id);
        return it == vocabulary.end() ? std::string() : it->second;
    };

    std::vector<Word> words;
    std::vector<std::string> texts;
    for (const auto& token : tokens) {
        std::string p = piece(token.token);
        const bool startsWord = isWordBoundary(p);
        if (words.empty() || startsWord) {
            words.push_back(Word{{}, {}, token.timestamp, false});
            texts.emplace_back();
        }
        words.back().tokens.push_back(token);
        if (text::hasPrefix(p, ASRConstants::sentencePieceWordBoundary)) {
            p.erase(0, ASRConstants::sentencePieceWordBoundary.size());
        } else if (!p.empty() && p.front() == ' ') {
            p.erase(0, 1);
        }
        texts.back() += p;
    }
    for (std::size_t i = 0; i < words.size(); ++i) {
        words[i].core = trimPunctuationAndSpace(texts[i]);
        const auto last = text::lastScalar(texts[i]);
        words[i].endsSentence = last && (*last == '.' || *last == '?' || *last == '!' || *last == ':');
    }

    std::vector<bool> keep(words.size(), true);
    std::optional<std::size_t> prev;
    for (std::size_t cur = 0; cur < words.size(); ++cur) {
        if (!prev) {
            prev = cur;
            continue;
        }
        const Word& p = words[*prev];
        const Word& c = words[cur];
        const auto first = text::firstScalar(c.core);
        if (p.core.empty() || c.core.empty() || p.core == c.core ||
            text::lowercased(p.core) != text::lowercased(c.core) || !first || !text::isLetter(*first) ||
            p.endsSentence || c.startTimestamp - p.startTimestamp > maxGapFrames) {
            prev = cur;
            continue;
        }
        // A seam duplicate: keep the copy whose case follows the sentence, drop the other.
        if (c.core == text::lowercased(c.core)) {
            keep[*prev] = false;
            prev = cur;
        } else {
            keep[cur] = false;
        }
    }

    TokenList out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (keep[i]) out.insert(out.end(), words[i].tokens.begin(), words[i].tokens.end());
    }
    return out;
}

}  // namespace sonwright
