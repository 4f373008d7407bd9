#pragma once

// Word and piece tests shared by the seam repair files (targets, harvests, arbitration).

#include "Audio/Streaming/MergeText.hpp"
#include "Audio/Streaming/SeamRepairCoordinator.hpp"
#include "Audio/Streaming/TimestampMerger.hpp"
#include "Core/Text.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::seamrepair {

using FrameRange = SeamRepairCoordinator::FrameRange;

// Lowercased, letters and numbers only ("Twenty-5," gives "twenty5").
inline std::string alnum(std::string_view s) { return mergetext::lettersAndNumbers(text::lowercased(s)); }

// `edge - margin` that cannot overflow for a probe without a right edge.
inline std::int64_t minusMargin(std::int64_t edge, std::int64_t margin) {
    if (margin > 0 && edge < std::numeric_limits<std::int64_t>::min() + margin)
        return std::numeric_limits<std::int64_t>::min();
    return edge - margin;
}

// The non-blank tokens whose frame lies in `range`, in stream order.
inline TokenList nonBlankWithin(const TokenList& tokens, FrameRange range, std::int64_t blankId) {
    TokenList out;
    for (const auto& t : tokens)
        if (t.tokenId != blankId && t.frameIndex >= range.lower && t.frameIndex <= range.upper) out.push_back(t);
    return out;
}

inline TokenList withoutBlanks(const TokenList& tokens, std::int64_t blankId) {
    TokenList out;
    for (const auto& t : tokens)
        if (t.tokenId != blankId) out.push_back(t);
    return out;
}

// The pieces of the tokens that have one.
inline std::vector<std::string> piecesOf(const TokenList& tokens, const MergeVocabulary& vocabulary) {
    std::vector<std::string> out;
    for (const auto& t : tokens)
        if (const auto* p = mergetext::piece(vocabulary, t.tokenId)) out.push_back(*p);
    return out;
}

inline std::string joined(const std::vector<std::string>& pieces) {
    std::string out;
    for (const auto& p : pieces) out += p;
    return out;
}

inline std::int64_t wordStartCount(const std::vector<std::string>& pieces) {
    std::int64_t n = 0;
    for (const auto& p : pieces) n += mergetext::isWordInitial(p) ? 1 : 0;
    return n;
}

// A surface word of a token list with the frames of its non-blank tokens (none when it has none).
struct SpanWord {
    std::string alnum;
    std::int64_t firstToken = 0;
    std::int64_t lastToken = 0;  // inclusive
    bool orphanHead = false;
    std::optional<FrameRange> frames;

    // The tokens from the first to the last, blanks included.
    TokenList tokens(const TokenList& all) const {
        return TokenList(all.begin() + firstToken, all.begin() + lastToken + 1);
    }
    bool overlaps(FrameRange range, std::int64_t margin) const {
        return frames && frames->lower <= range.upper + margin && frames->upper >= range.lower - margin;
    }
};

inline std::vector<SpanWord> spanWords(const TokenList& tokens, const MergeVocabulary& vocabulary,
                                       std::int64_t blankId) {
    std::vector<SpanWord> out;
    for (const auto& span : TimestampMerger::surfaceWordSpans(tokens, vocabulary)) {
        SpanWord w{alnum(span.word), span.tokenStart, span.tokenEnd, span.orphanHead, std::nullopt};
        for (auto i = span.tokenStart; i <= span.tokenEnd; ++i) {
            const auto& t = tokens[static_cast<std::size_t>(i)];
            if (t.tokenId == blankId) continue;
            if (!w.frames)
                w.frames = FrameRange{t.frameIndex, t.frameIndex};
            else
                w.frames = FrameRange{std::min(w.frames->lower, t.frameIndex), std::max(w.frames->upper, t.frameIndex)};
        }
        out.push_back(std::move(w));
    }
    return out;
}

}  // namespace quillmere::seamrepair
