#pragma once

#include "Audio/TokenFilters/PostStopFilterTunables.hpp"
#include "Audio/TokenTiming.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace quillmere {

// Drops microphone tokens that are only the far side leaking into the microphone: the microphone
// quiet, the system channel loud and far louder. Verdicts are per token, then made whole per word
// (a word goes only when every piece of it is bleed), with word boundaries read from the wider
// unfiltered token stream when one is given.
struct ReferenceBleedFilter {
    ReferenceBleedFilter() = delete;

    // Called once per word with its token indices (possibly none).
    using EmitWord = std::function<void(const std::vector<std::size_t>& group)>;
    // Called with the index of a bare word-boundary token.
    using ForceKeep = std::function<void(std::size_t index)>;

    // The kept tokens, in order. Missing or mismatched level arrays keep everything. The word gap
    // and the debug listing come from `tunables`.
    static std::vector<TokenTiming>
    filterTokensByReferenceBleed(const std::vector<TokenTiming>& tokens, const std::vector<float>& micChunkRMSDb,
                                 const std::vector<float>& systemChunkRMSDb, const std::vector<float>& micChunkPeakDb,
                                 const std::vector<TokenTiming>* wordContext, float sysLoudDb, float micCeilDb,
                                 float gapDb,
                                 const PostStopFilterTunables& tunables = PostStopFilterTunables::current());

    // A word of two or more tokens keeps all of them when any is kept; bare boundary tokens stay.
    static void applyBleedWordCoherence(std::vector<bool>& keep, const std::vector<TokenTiming>& tokens,
                                        const std::vector<TokenTiming>* wordContext, double maxGap);

    // A word number per token, -1 for tokens in no word.
    static std::vector<std::int64_t> bleedWordGroupIds(const std::vector<TokenTiming>& tokens,
                                                       const std::vector<TokenTiming>* wordContext, double maxGap);

    // Walks the words of `tokens` (through `wordContext` when the tokens are an in-order part of
    // it): a word starts at a marked token, after a pause above `maxGap`, or where a glued piece
    // begins a new sentence.
    static void walkBleedWords(const std::vector<TokenTiming>& tokens, const std::vector<TokenTiming>* wordContext,
                               double maxGap, const EmitWord& emit, const ForceKeep& forceKeep);

    // For each context token, the index of the `tokens` entry it is (same times and text, matched
    // greedily in order); nothing when `tokens` is not an in-order subsequence of the context.
    static std::optional<std::vector<std::optional<std::size_t>>>
    alignSubsequence(const std::vector<TokenTiming>& tokens, const std::vector<TokenTiming>& context);
};

}  // namespace quillmere
