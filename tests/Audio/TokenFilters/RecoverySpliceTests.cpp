#include "Audio/Streaming/SeamRepairCoordinator.hpp"
#include "Audio/TokenFilters/RecoverySplice.hpp"
#include "Audio/TokenFilters/Tokens.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace quillmere {
namespace {

using testing::texts;
using testing::tok;

// Words made the way media import makes them, as far as these cases need: a marked piece starts a
// word, others continue it; a word's confidence is its weakest piece's.
class RecoverySpliceTest : public ::testing::Test {
protected:
    RecoverySpliceTest() {
        VoicedHoleServices services;
        services.assembleWords = [](const std::vector<TokenTiming>& timings) {
            std::vector<TranscriptionWord> words;
            for (const auto& t : timings) {
                if (t.token.starts_with("▁") || words.empty()) {
                    words.push_back({t.token, t.startTime, t.endTime, t.confidence});
                } else {
                    words.back().word += t.token;
                    words.back().end = t.endTime;
                    words.back().confidence = std::min(words.back().confidence, t.confidence);
                }
            }
            return words;
        };
        VoicedHoleServices::install(std::move(services));
    }
    ~RecoverySpliceTest() override { VoicedHoleServices::install(VoicedHoleServices::standIns()); }

    // Streamed words every 0.5 s from 0 to 2 s and from 6 s to 8 s: a hole from 2.3 s to 6 s.
    std::vector<TokenTiming> stream{tok("▁a", 0.0, 0.3), tok("▁b", 0.5, 0.8), tok("▁c", 1.0, 1.3), tok("▁d", 1.5, 1.8),
                                    tok("▁e", 2.0, 2.3), tok("▁f", 6.0, 6.3), tok("▁g", 6.5, 6.8), tok("▁h", 7.0, 7.3),
                                    tok("▁i", 7.5, 7.8), tok("▁j", 8.0, 8.3)};
};

TEST_F(RecoverySpliceTest, AnEmptyReDecodeKeepsTheStream) {
    EXPECT_EQ(RecoverySplice::recoverySplice(stream, {}, 10),
              (RecoverySpliceResult{RecoverySpliceOutcome::emptyReDecode, stream, 0, 0}));
}

TEST_F(RecoverySpliceTest, WordsInsideTheHolesAreSplicedInTimeOrder) {
    // The batch hears the stream's words again and two lost ones in the hole.
    auto recovered = stream;
    recovered.insert(recovered.begin() + 5, {tok("▁lost", 3.0, 3.2), tok("word", 3.2, 3.5), tok("▁too", 4.0, 4.4)});
    const auto result = RecoverySplice::recoverySplice(stream, recovered, 10);
    EXPECT_EQ(result.outcome, RecoverySpliceOutcome::spliced);
    EXPECT_EQ(result.splicedCount, 3);
    EXPECT_EQ(result.admittedWordCount, 2);
    EXPECT_EQ(texts(result.tokens), (std::vector<std::string>{"▁a", "▁b", "▁c", "▁d", "▁e", "▁lost", "word", "▁too",
                                                              "▁f", "▁g", "▁h", "▁i", "▁j"}));
    // Words too weak or crowding the stream's own words are not admitted.
    const auto weak = RecoverySplice::recoverySplice(stream, {tok("▁hm", 3.0, 3.3, 0.1f), tok("▁x", 2.32, 2.6)}, 10);
    EXPECT_EQ(weak.outcome, RecoverySpliceOutcome::spliced);
    EXPECT_EQ(weak.splicedCount, 0);
    EXPECT_EQ(weak.tokens, stream);
}

TEST_F(RecoverySpliceTest, TokensAreSelectedByTheirMidpointWithinAnAdmittedWord) {
    // The word spans 3.0...3.5; a piece's midpoint exactly at its end counts.
    std::vector<TokenTiming> recovered{tok("▁ab", 3.0, 3.2), tok("c", 3.4, 3.5), tok("d", 3.5, 3.5)};
    auto result = RecoverySplice::recoverySplice(stream, recovered, 10);
    EXPECT_EQ(result.splicedCount, 3);
    // A token whose midpoint falls in the edge margin outside every admitted word is left out.
    recovered = {tok("▁ab", 3.0, 3.4), tok("▁x", 5.9, 6.0)};
    result = RecoverySplice::recoverySplice(stream, recovered, 10);
    EXPECT_EQ(texts(result.tokens).size(), stream.size() + 1);
    EXPECT_EQ(result.splicedCount, 1);
}

TEST_F(RecoverySpliceTest, MoreSplicedThanStreamedMeansTheChannelFailed) {
    std::vector<TokenTiming> recovered;
    for (int i = 0; i < 12; ++i) recovered.push_back(tok("▁w", 10.0 + i * 0.5, 10.3 + i * 0.5));
    const auto result = RecoverySplice::recoverySplice(stream, recovered, 20);
    EXPECT_EQ(result.outcome, RecoverySpliceOutcome::reDecodeMajority);
    EXPECT_TRUE(result.tokens.empty());
    EXPECT_EQ(result.splicedCount, 12);
    EXPECT_EQ(result.admittedWordCount, 12);

    // An empty stream admits every batch word.
    const auto fromNothing = RecoverySplice::recoverySplice({}, {tok("▁w", 0.1, 0.2, 0.05f)}, 1);
    EXPECT_EQ(fromNothing.outcome, RecoverySpliceOutcome::reDecodeMajority);
    EXPECT_EQ(fromNothing.splicedCount, 1);
    // Too short a channel for a hole: nothing is selected and the empty stream stays.
    const auto tooShort = RecoverySplice::recoverySplice({}, {tok("▁w", 0.1, 0.2)}, 0.2);
    EXPECT_EQ(tooShort.outcome, RecoverySpliceOutcome::spliced);
    EXPECT_TRUE(tooShort.tokens.empty());
}

TEST(RecoverySpliceMergeTest, MergeKeepsBothListsAndTheStreamFirstOnTies) {
    const std::vector<TokenTiming> stream{tok("s1", 1, 2), tok("s2", 3, 4), tok("s3", 9, 9.5)};
    const std::vector<TokenTiming> spliced{tok("x0", 0, 0.5), tok("x3", 3, 3.5), tok("x5", 5, 6), tok("x10", 10, 11)};
    EXPECT_EQ(texts(RecoverySplice::orderedMerge(stream, spliced)),
              (std::vector<std::string>{"x0", "s1", "s2", "x3", "x5", "s3", "x10"}));
    EXPECT_EQ(RecoverySplice::orderedMerge(stream, {}), stream);
    EXPECT_EQ(RecoverySplice::orderedMerge({}, spliced), spliced);
}

TEST(RecoverySpliceMergeTest, AssembledResultJoinsTextsAndAveragesConfidence) {
    const auto result = RecoverySplice::assembleResult({tok("ab", 0, 1, 0.5f), tok("cd", 1, 2, 1.0f)}, 12, 0.5);
    EXPECT_EQ(result.text, "abcd");
    EXPECT_FLOAT_EQ(result.confidence, 0.75f);
    EXPECT_EQ(result.duration, 12);
    EXPECT_EQ(result.processingTime, 0.5);
    EXPECT_EQ(result.tokenTimings->size(), 2u);
    EXPECT_FALSE(result.performanceMetrics || result.ctcDetectedTerms || result.ctcAppliedTerms);
    const auto empty = RecoverySplice::assembleResult({}, 3, 0);
    EXPECT_EQ(empty.text, "");
    EXPECT_EQ(empty.confidence, 0.0f);
    EXPECT_TRUE(empty.tokenTimings && empty.tokenTimings->empty());
}

}  // namespace
}  // namespace quillmere
