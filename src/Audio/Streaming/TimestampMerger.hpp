#pragma once

#include "Audio/AmbiguityGap.hpp"
#include "Audio/Streaming/PickRule.hpp"
#include "Audio/StreamingToken.hpp"
#include "Sonwright/ASR/Vocabulary.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace quillmere {

class SeamLedger;

using TokenList = std::vector<StreamingToken>;
// Token id to piece text. Where a vocabulary is optional it is passed as a pointer (null: none).
using MergeVocabulary = sonwright::Vocabulary;

// The window merger of every streaming worker: joins each decoded window onto the committed tokens
// across the overlap so that no encoder frame is covered twice, and cleans the seam. Static, pure
// functions; the one process-wide setting is the gap policy, which only a ledger replay changes.
struct TimestampMerger {
    TimestampMerger() = delete;

    static constexpr std::int64_t blankId = 8192;

    // MARK: Gap policy
    enum class GapPolicy { production, preferNew, meanConfFirst, confMargin15, longerSpan };
    static std::string_view rawValue(GapPolicy policy);
    static std::optional<GapPolicy> gapPolicyFromRawValue(std::string_view raw);
    static const std::array<GapPolicy, 5>& allGapPolicies();
    static GapPolicy gapPolicy();
    static void setGapPolicy(GapPolicy policy);

    // MARK: Merge entry points
    // Joins `newChunk` onto `accumulated`; the ambiguity gaps found are dropped.
    static TokenList merge(const TokenList& accumulated, const TokenList& newChunk, std::int64_t overlapStartFrame,
                           const MergeVocabulary* vocabulary, SeamLedger* ledger);
    // The same, appending the gaps found to `gaps` in the order found.
    static TokenList merge(const TokenList& accumulated, const TokenList& newChunk, std::int64_t overlapStartFrame,
                           const MergeVocabulary* vocabulary, SeamLedger* ledger, std::vector<AmbiguityGap>& gaps);
    // The tokens of one window (window-relative frames) that lie in its stable region.
    static TokenList filterToStableRegion(const TokenList& tokens, bool isFirstWindow);

    // MARK: Surface marks and piece classes
    static bool isSurfaceMark(char32_t c);
    // Lowest priority of the marks in `text` ("?" 0 ... "," 6), 7 when it holds none.
    static int markPriority(std::string_view text);
    static bool isPunctuationPiece(std::string_view piece);
    static std::optional<std::string> trailingMarkPiece(std::string_view piece);
    static const std::set<std::string>& sentenceContinuationWords();
    static bool isSentenceContinuationWord(std::string_view piece);

    // MARK: Content words and token equivalence
    struct SurfaceWordSpan {
        std::string word;
        std::int64_t tokenStart = 0;
        std::int64_t tokenEnd = 0;
        bool orphanHead = false;
        bool operator==(const SurfaceWordSpan&) const = default;
    };
    struct ContentWordSpan {
        std::string word;  // lower-cased, letters and numbers only
        std::int64_t tokenStart = 0;
        std::int64_t tokenEnd = 0;
        bool operator==(const ContentWordSpan&) const = default;
    };
    struct ContentUnits {
        std::vector<float> scores;
        bool hasQuantity = false;
    };
    static std::vector<SurfaceWordSpan> surfaceWordSpans(const TokenList& tokens, const MergeVocabulary& vocabulary);
    static std::vector<ContentWordSpan> contentWordSpans(const TokenList& tokens, const MergeVocabulary& vocabulary);
    static std::vector<std::string> contentWords(std::string_view text);
    static std::string renderText(const TokenList& tokens, const MergeVocabulary& vocabulary);
    static bool tokenEquivalent(const StreamingToken& a, const StreamingToken& b, const MergeVocabulary* vocabulary);
    static bool normalizedEquivalent(const TokenList& a, const TokenList& b, const MergeVocabulary* vocabulary);
    static bool isContentShard(std::string_view word, const std::unordered_set<std::string>& words);
    static bool isFullSurfaceLoadBearingWord(std::string_view word, bool orphanHead);
    static bool sharesLoadBearingWordRun(const TokenList& a, const TokenList& b, const MergeVocabulary& vocabulary);
    static std::int64_t editDistance(std::string_view a, std::string_view b);
    static bool leadsWithSubwordFragment(const TokenList& tokens, const MergeVocabulary* vocabulary);
    static float meanConfidence(const TokenList& tokens, std::int64_t blankId);
    static std::optional<float> contentSpanScore(const TokenList& tokens, const ContentWordSpan& span,
                                                 const MergeVocabulary& vocabulary);
    static float confidenceWeightedContentScore(const TokenList& tokens, const MergeVocabulary& vocabulary);
    static ContentUnits contentUnitScores(const TokenList& tokens, const MergeVocabulary& vocabulary);
    static std::int64_t nonSpuriousWordCount(const TokenList& tokens, const MergeVocabulary& vocabulary);
    static bool isContentlessTokenSpan(const TokenList& tokens, const MergeVocabulary* vocabulary);
    static double frameSpanIoU(const TokenList& a, const TokenList& b, std::int64_t blankId);
    static std::int64_t inclusiveFrameSpan(const TokenList& tokens, std::int64_t blankId);

    // MARK: Numeric quantities
    static std::vector<double> numericValues(std::string_view normalized);
    static std::vector<std::string> normalizedDigitRuns(std::string_view normalized);
    static std::vector<bool> intraNumberMarkFlags(const TokenList& tokens, const MergeVocabulary* vocabulary);
    static bool isQuantityWord(std::string_view word);
    static bool isNumeralWord(std::string_view word);
    static bool hasDigitPiece(const TokenList& tokens, const MergeVocabulary& vocabulary);
    static bool sharesNumericQuantity(const TokenList& a, const TokenList& b, const MergeVocabulary& vocabulary);
    static TokenList stripSharedQuantityWords(const TokenList& keep, const TokenList& drop,
                                              const MergeVocabulary* vocabulary);
    // Rendered text through the number normalizer with the quantity passes on.
    static std::string normalizedText(const TokenList& tokens, const MergeVocabulary& vocabulary);

    // MARK: Gap picks
    struct Pick {
        TokenList keep;
        TokenList drop;
    };
    struct ExplainedPick {
        TokenList keep;
        TokenList drop;
        PickRule rule = PickRule::none;
    };
    struct SeamPick {
        TokenList keep;
        TokenList drop;
        std::string kind;
    };
    static ExplainedPick pickByContentWordCountExplained(const TokenList& gapAcc, const TokenList& gapNew,
                                                         const MergeVocabulary* vocabulary);
    static SeamPick pickSeamDisagreement(const TokenList& gapAcc, const TokenList& gapNew,
                                         const MergeVocabulary* vocabulary);
    static Pick wingPick(const TokenList& preferred, const TokenList& other, const MergeVocabulary* vocabulary);
    static std::optional<TokenList> tryDualContentKeepBoth(const TokenList& gapAcc, const TokenList& gapNew,
                                                           const MergeVocabulary& vocabulary, double minIoU,
                                                           std::int64_t blankId);
    static std::optional<TokenList> tryAnchoredPrefixSuffix(const TokenList& gapAcc, const TokenList& gapNew,
                                                            const MergeVocabulary& vocabulary);
    static std::optional<Pick> stumpOrZeroContentPick(const TokenList& a, const TokenList& b,
                                                      std::int64_t contentCountEqual,
                                                      const MergeVocabulary& vocabulary);
    static std::optional<Pick> phoneticTiebreakPick(const TokenList& a, const TokenList& b,
                                                    const MergeVocabulary& vocabulary);
    // Text empty or only marks after normalization and filler removal.
    static bool isContentlessText(const TokenList& tokens, const MergeVocabulary& vocabulary);

    // MARK: Exclusive frame-coverage emission
    struct Emission {
        TokenList emitted;
        TokenList contestedDrop;
        TokenList edgeSuppressed;
    };
    static Emission emitWithExclusiveFrameCoverage(const TokenList& keep, const TokenList& drop, std::int64_t blankId,
                                                   const MergeVocabulary* vocabulary,
                                                   std::optional<std::int64_t> truncationEdgeFrame,
                                                   bool deprecatedDrop);
    static TokenList anchorWordPrefix(const StreamingToken& anchor, const TokenList& emitted,
                                      const TokenList& committedPrefix, const MergeVocabulary* vocabulary);
    static bool needsContentWordEmptyRescue(const TokenList& emitted, const TokenList& gapAcc, const TokenList& gapNew,
                                            const MergeVocabulary* vocabulary, const TokenList& headAnchorWord);
    static bool opensOnContinuationPiece(const TokenList& tokens, const MergeVocabulary& vocabulary);
    static bool containsDigitPiece(const TokenList& tokens, const MergeVocabulary& vocabulary);
    static bool spanReadsFigure(const TokenList& tokens, const MergeVocabulary& vocabulary);
    static void removeOneOccurrence(const TokenList& of, TokenList& from);

    // MARK: Right-edge truncation runs
    // A half-open range of span indices.
    using SpanRange = std::pair<std::int64_t, std::int64_t>;
    static std::optional<SpanRange> rightEdgeTruncationRun(const std::vector<SurfaceWordSpan>& surface,
                                                           const TokenList& drop, std::int64_t keepStartFrame,
                                                           const std::optional<std::string>& keepFirstWord,
                                                           float keepConfidence, std::optional<std::int64_t> edgeFrame,
                                                           std::int64_t blankId);
    static bool isRightEdgeTruncationCandidate(std::string_view word, const TokenList& wordTokens,
                                               std::int64_t wordEndFrame, std::int64_t keepStartFrame,
                                               const std::optional<std::string>& keepFirstWord, float keepConfidence,
                                               std::int64_t edgeFrame, std::int64_t blankId, bool allowIdenticalPrefix);
    static bool truncationSharesPrefix(std::string_view a, std::string_view b, bool allowIdentical);

    // MARK: Split placement and splice landing
    static std::vector<std::pair<std::int64_t, std::int64_t>>
    findBestContiguousPairs(const TokenList& left, const TokenList& right, std::int64_t margin,
                            std::optional<std::int64_t> leftBarFrame, std::optional<std::int64_t> rightBarFrame,
                            const MergeVocabulary* vocabulary);
    static std::int64_t padSplitToSeamPair(const TokenList& committed, std::int64_t split, const TokenList& newChunk,
                                           std::int64_t overlapStartFrame, std::int64_t margin,
                                           const MergeVocabulary* vocabulary);
    static std::int64_t snapSplitToWordBoundary(const TokenList& tokens, std::int64_t split,
                                                const MergeVocabulary* vocabulary, const TokenList* counterpartChunk,
                                                std::int64_t margin);
    static TokenList landSplice(const TokenList& splice, const TokenList& into, std::int64_t at,
                                const MergeVocabulary* vocabulary, bool protectingCommittedStream);
    // Frame-close within `margin`, decoder frames included.
    static bool frameClose(const StreamingToken& a, const StreamingToken& b, std::int64_t margin);

    // MARK: Seam clean-up passes
    struct Origins {
        std::unordered_set<TokenIdentity> acc;
        std::unordered_set<TokenIdentity> fresh;  // the new window's side
    };
    struct CollapseResult {
        TokenList tokens;
        std::set<std::int64_t> removedIndices;
    };
    static CollapseResult collapseCaseVariantSeamDuplicates(const TokenList& tokens, const MergeVocabulary& vocabulary,
                                                            const Origins* origins);
    struct JoinResult {
        TokenList tokens;
        std::vector<std::int64_t> removed;  // ascending indices into the input
    };
    static bool isBareContinuationPiece(std::string_view piece);
    static JoinResult dropInventedContinuationJoins(const TokenList& tokens, std::int64_t protectedPrefix,
                                                    const TokenList& accumulated, const TokenList& newChunk,
                                                    const MergeVocabulary* vocabulary);
    static TokenList dropOrphanContinuationHead(const TokenList& tokens, const TokenList& after,
                                                const MergeVocabulary* vocabulary);
    static TokenList dropBadSeamPunct(const TokenList& tokens, const std::vector<std::int64_t>& candidates,
                                      const MergeVocabulary* vocabulary,
                                      const std::set<std::int64_t>* removableIndices);
};

}  // namespace quillmere
