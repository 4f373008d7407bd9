// The streaming worker's static token rules.

#include "Audio/ScopedTunables.hpp"
#include "Audio/Streaming/StreamingAsrWorker.hpp"
#include "Audio/Streaming/WorkerFakes.hpp"
#include "Utilities/CapturedLog.hpp"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

using W = StreamingAsrWorker;
using testing::tok;

// Pieces by id for the rules that read text.
const sonwright::Vocabulary& table() { return testing::testVocabulary()->table(); }

std::unordered_set<std::int64_t> continuations() { return W::subwordContinuationTokens(*testing::testVocabulary()); }

TEST(WorkerTokenRules, continuationPiecesAreThoseWithoutAWordStart) {
    const auto set = continuations();
    EXPECT_TRUE(set.count(5));   // "s"
    EXPECT_TRUE(set.count(6));   // "."
    EXPECT_TRUE(set.count(18));  // "ing"
    EXPECT_FALSE(set.count(1));  // "▁hello"
    const SharedVocabulary spaced(sonwright::Vocabulary{{1, " hi"}, {2, "x"}});
    EXPECT_EQ(W::subwordContinuationTokens(spaced), (std::unordered_set<std::int64_t>{2}));
}

TEST(WorkerTokenRules, recoveredFragmentsLoseTheirLeadingContinuationPieces) {
    struct Case {
        const char* name;
        std::vector<StreamingToken> tokens;
        std::unordered_set<std::int64_t> recovered;
        std::vector<StreamingToken> kept;
        std::int64_t dropped;
    };
    const std::vector<Case> cases{
        {"word start first", {tok(4, 10), tok(5, 11)}, {10, 11}, {tok(4, 10), tok(5, 11)}, 0},
        {"three continuations then a word",
         {tok(1, 5), tok(5, 10), tok(18, 11), tok(6, 12), tok(4, 13)},
         {10, 11, 12, 13},
         {tok(1, 5), tok(4, 13)},
         3},
        {"a word start sharing a marked frame goes too", {tok(5, 10), tok(4, 10)}, {10}, {}, 1},
        {"no recovered frames", {tok(5, 10)}, {}, {tok(5, 10)}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = W::trimRecoveredWordFragments(c.tokens, c.recovered, continuations());
        EXPECT_EQ(result.tokens, c.kept);
        EXPECT_EQ(result.dropped, c.dropped);
    }
    EXPECT_EQ(W::trimRecoveredWordFragments({tok(5, 10)}, {10}, {}).dropped, 0);
}

TEST(WorkerTokenRules, hallucinatedColdRunsNeedTheFilterAndTwoWords) {
    testing::ScopedEnv off("QUILLMERE_ASR_KNOWN_HALLUC", "0");
    const std::vector<StreamingToken> run{tok(1, 10), tok(2, 11)};
    const auto result = W::rejectHallucinatedColdRuns(run, {10, 11}, table());
    EXPECT_EQ(result.tokens, run);
    EXPECT_TRUE(result.rejected.empty());
}

TEST(WorkerTokenRules, theSparseGateKeepsWholeWordsNearSpeech) {
    // Chunks of 4,096 samples, frames of 1,280: chunk 10 is speech.
    std::vector<float> probabilities(20, 0.0F);
    probabilities[10] = 0.9F;
    const auto cont = continuations();
    auto filter = [&](const std::vector<StreamingToken>& tokens, std::int64_t from = 0, std::int64_t to = 20 * 4096) {
        return W::sparseWindowTokenFilter(tokens, probabilities, from, to, 2, cont, 4096, 0.15F, 1280);
    };
    // Speech interval with hangover 2: samples 32,768 ..< 53,248, frames 26 to 41.
    const auto inside = filter({tok(4, 26), tok(1, 41)});
    EXPECT_EQ(inside.kept.size(), 2U);
    EXPECT_TRUE(inside.dropped.empty());
    const auto outside = filter({tok(4, 25), tok(1, 42)});
    EXPECT_TRUE(outside.kept.empty());
    EXPECT_EQ(outside.dropped.size(), 2U);
    // A word is kept whole when one of its pieces lies in speech, dropped whole otherwise.
    const auto word = filter({tok(4, 20), tok(5, 24), tok(18, 30), tok(1, 60), tok(5, 61)});
    EXPECT_EQ(word.kept, (std::vector<StreamingToken>{tok(4, 20), tok(5, 24), tok(18, 30)}));
    EXPECT_EQ(word.dropped, (std::vector<StreamingToken>{tok(1, 60), tok(5, 61)}));
    // At or past the judged end (the span's last chunk) a token is kept whatever the chunks say.
    const auto late = filter({tok(1, 70)}, 0, 12 * 4096);
    EXPECT_EQ(late.kept.size(), 1U);
    // No speech chunk in the span: nothing is gated.
    const auto quiet = filter({tok(1, 0)}, 0, 8 * 4096);
    EXPECT_EQ(quiet.kept.size(), 1U);
    EXPECT_TRUE(filter({tok(1, 0)}, 10, 10).dropped.empty());
}

TEST(WorkerTokenRules, aDecoderFailureIsAnEmptyWindowOverLoudAudioOrHeardSpeech) {
    struct Case {
        const char* name;
        std::vector<StreamingToken> raw;
        std::vector<float> samples;
        float blankRatio;
        std::optional<float> fraction;
        bool failure;
    };
    const auto loud = testing::tone(16000, -20);
    const auto quiet = testing::tone(16000, -50);
    const std::vector<Case> cases{
        {"tokens", {tok(1, 1)}, loud, 0.99F, std::nullopt, false},
        {"loud and blank", {}, loud, 0.99F, std::nullopt, true},
        {"loud but blank ratio 0.95", {}, loud, 0.95F, std::nullopt, false},
        {"quiet", {}, quiet, 0.99F, std::nullopt, false},
        {"silent with speech heard", {}, {}, 0.99F, 0.05F, true},
        {"silent with too little speech", {}, {}, 0.99F, 0.049F, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(W::detectDecoderFailure(c.raw, c.samples, c.blankRatio, c.fraction), c.failure);
    }
    testing::ScopedTunables off({{"QUILLMERE_ASR_DECODE_FAILURE_VAD_ARM", "0"}});
    EXPECT_FALSE(W::detectDecoderFailure({}, std::vector<float>{}, 0.99F, 0.5F));
}

TEST(WorkerTokenRules, wordContentPercentilesAndOffsets) {
    const sonwright::Vocabulary pieces{{1, "\u2581,"}, {2, "\u2581a"}, {3, " "}, {4, "?!"}};
    EXPECT_FALSE(W::tokenHasWordContent(1, pieces));
    EXPECT_TRUE(W::tokenHasWordContent(2, pieces));
    EXPECT_FALSE(W::tokenHasWordContent(3, pieces));
    EXPECT_FALSE(W::tokenHasWordContent(4, pieces));
    EXPECT_TRUE(W::tokenHasWordContent(99, pieces));
    EXPECT_TRUE(W::tokenHasWordContent(1, {}));

    const std::vector<double> values{1, 2, 3, 4};
    EXPECT_EQ(W::percentileValue(values, 0.5), 2);
    EXPECT_EQ(W::percentileValue(values, 0.25), 1);
    EXPECT_EQ(W::percentileValue(values, 1.5), 4);
    EXPECT_EQ(W::percentileValue(values, NAN), 1);
    EXPECT_EQ(W::percentileValue({}, 0.5), 0);

    const auto moved = W::addGlobalOffset({{1, 5, 0.5F, 7}, tok(2, 9)}, 100);
    EXPECT_EQ(moved[0].frameIndex, 105);
    EXPECT_EQ(moved[0].decoderFrame, 107);
    EXPECT_EQ(moved[1].decoderFrame, std::nullopt);
}

TEST(WorkerTokenRules, provisionalTokensAreRemovedByIdentityFromTheEnd) {
    const std::vector<StreamingToken> tokens{tok(7, 10), tok(1, 11), tok(7, 10, 0.5F), tok(7, 10, 0.4F)};
    const auto two = W::dropProvisionalTokens(tokens, {tok(7, 10), tok(7, 10)});
    EXPECT_EQ(two.removed, 2);
    EXPECT_EQ(two.tokens, (std::vector<StreamingToken>{tok(7, 10), tok(1, 11)}));
    const auto none = W::dropProvisionalTokens(tokens, {tok(9, 10)});
    EXPECT_EQ(none.removed, 0);
    EXPECT_EQ(none.tokens, tokens);
    EXPECT_EQ(W::dropProvisionalTokens(tokens, {}).tokens, tokens);
}

TEST(WorkerTokenRules, endpointWordsThatRepeatTheCommittedTailAreStripped) {
    // "▁and ▁then ▁we" committed; each case the admitted tokens and what is left.
    const std::vector<StreamingToken> committed{tok(21, 10), tok(22, 12), tok(7, 14)};
    struct Case {
        const char* name;
        std::vector<StreamingToken> accumulated;
        std::vector<StreamingToken> admitted;
        std::vector<StreamingToken> passPreCut;
        std::int64_t stripped;
        std::vector<StreamingToken> left;
    };
    const std::vector<Case> cases{
        {"one word", committed, {tok(7, 20), tok(8, 22), tok(9, 24)}, {}, 1, {tok(8, 22), tok(9, 24)}},
        {"too far", committed, {tok(7, 23), tok(8, 25)}, {}, 0, {tok(7, 23), tok(8, 25)}},
        {"three words",
         {tok(14, 10), tok(15, 12), tok(16, 14)},
         {tok(14, 16), tok(15, 18), tok(16, 20), tok(17, 22)},
         {},
         3,
         {tok(17, 22)}},
        {"two of three",
         {tok(14, 10), tok(15, 12), tok(16, 14)},
         {tok(15, 16), tok(16, 18), tok(17, 20)},
         {},
         2,
         {tok(17, 20)}},
        {"a spoken repeat", committed, {tok(7, 20), tok(8, 22)}, {tok(7, 13), tok(7, 14)}, 0, {tok(7, 20), tok(8, 22)}},
        {"only blanks committed", {tok(8192, 10)}, {tok(7, 11)}, {}, 0, {tok(7, 11)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result =
            W::dedupEndpointWordsAgainstCommittedTail(c.admitted, c.accumulated, table(), 12, 8, c.passPreCut);
        EXPECT_EQ(result.strippedWordCount, c.stripped);
        EXPECT_EQ(result.tokens, c.left);
    }
    EXPECT_EQ(W::dedupEndpointWordsAgainstCommittedTail({tok(7, 20)}, committed, table(), 0, 8, {}).strippedWordCount,
              0);
    // Case and apostrophes do not matter; dashes part words.
    const sonwright::Vocabulary apostrophes{{1, "\u2581Don\u2019t"}, {2, "\u2581dont"}, {3, "\u2581rock-and-roll"},
                                            {4, "\u2581rock"},       {5, "\u2581and"},  {6, "\u2581roll"}};
    EXPECT_EQ(
        W::dedupEndpointWordsAgainstCommittedTail({tok(2, 5)}, {tok(1, 1)}, apostrophes, 12, 8, {}).strippedWordCount,
        1);
    EXPECT_EQ(W::dedupEndpointWordsAgainstCommittedTail({tok(4, 5), tok(5, 6), tok(6, 7)}, {tok(3, 1)}, apostrophes, 12,
                                                        8, {})
                  .strippedWordCount,
              0);  // one surface word "rock and roll" against three words: the tail has one word
}

TEST(WorkerTokenRules, theNoOpAdvanceNeedsTheGapsSpeechDecodedAndNothingSpokenPastTheLimit) {
    const auto cont = continuations();
    using X = W::EndpointNoopExit;
    const sonwright::Vocabulary& pieces = table();
    // tok(26) is "▁," (no word content, not a continuation), tok(5) "s" a continuation, tok(1) a word.
    struct Case {
        const char* name;
        X exit;
        std::vector<StreamingToken> decoded;
        std::optional<std::int64_t> speechStart;
        bool allowed;
    };
    const std::vector<Case> cases{
        {"adds nothing", X::addsNothing, {}, std::nullopt, false},
        {"no speech in the gap", X::wordAlign, {tok(1, 100)}, std::nullopt, true},
        {"a mark at the limit", X::wordDedup, {tok(26, 300)}, std::nullopt, true},
        {"a continuation at the limit", X::wordDedup, {tok(5, 300)}, std::nullopt, false},
        {"a word past the limit", X::wordDedup, {tok(1, 301)}, std::nullopt, false},
        {"decoded up to before the speech", X::wordDedup, {tok(1, 249)}, 250, false},
        {"decoded the speech", X::wordDedup, {tok(1, 250)}, 250, true},
        {"nothing decoded in the gap", X::wordAlign, {}, 250, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(W::endpointNoopAdvanceAllowed(c.exit, c.decoded, 99, 300, c.speechStart, cont, pieces), c.allowed);
    }
}

}  // namespace
}  // namespace quillmere
