#include "Audio/Streaming/SeamRepairCoordinator.hpp"
#include "Audio/TokenFilters/ReferenceBleedFilter.hpp"
#include "Audio/TokenFilters/Tokens.hpp"
#include "Utilities/CapturedLog.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <vector>

namespace quillmere {
namespace {

using testing::inChunk;
using testing::texts;
using testing::tok;

constexpr std::size_t kChunks = 40;

// Levels where every chunk is bleed (microphone peak -50, RMS -60, system -20) unless a chunk is
// marked as the near end talking.
class ReferenceBleedFilterTest : public ::testing::Test {
protected:
    void talking(std::size_t k) {
        micPeak[k] = -10;
        micRMS[k] = -20;
    }
    std::vector<std::string> kept(const std::vector<TokenTiming>& tokens,
                                  const std::vector<TokenTiming>* context = nullptr) {
        return texts(ReferenceBleedFilter::filterTokensByReferenceBleed(tokens, micRMS, sysRMS, micPeak, context, -40,
                                                                        -37, 25, tunables));
    }

    std::vector<float> micRMS = std::vector<float>(kChunks, -60.0f);
    std::vector<float> micPeak = std::vector<float>(kChunks, -50.0f);
    std::vector<float> sysRMS = std::vector<float>(kChunks, -20.0f);
    PostStopFilterTunables tunables;
};

TEST_F(ReferenceBleedFilterTest, ATokenIsBleedOnlyWhenAllThreeTestsHoldStrictly) {
    const struct {
        float micPeak, micRMS, sysRMS;
        bool dropped;
    } cases[] = {
        {-50, -60, -20, true},   // -50 < -37, -20 > -40, gap 40 > 25
        {-50, -60, -40, false},  // the system is not above its loud level
        {-50, -45, -20, false},  // the gap is 25, not above it
        {-37, -60, -20, false},  // the microphone peak is not below its ceiling
        {-37.1f, -60, -20, true},
    };
    for (const auto& c : cases) {
        micPeak[5] = c.micPeak;
        micRMS[5] = c.micRMS;
        sysRMS[5] = c.sysRMS;
        EXPECT_EQ(kept({inChunk("▁w", 5)}).empty(), c.dropped) << c.micPeak << " " << c.micRMS << " " << c.sysRMS;
    }
}

TEST_F(ReferenceBleedFilterTest, WordsGoWholeOrStayWhole) {
    talking(3);
    EXPECT_EQ(kept({inChunk("▁in", 2), inChunk("cred", 3), inChunk("ible", 4)}),
              (std::vector<std::string>{"▁in", "cred", "ible"}));
    EXPECT_TRUE(kept({inChunk("▁in", 6), inChunk("cred", 7), inChunk("ible", 8)}).empty());
    // A bare boundary between two bleed words stays.
    EXPECT_EQ(kept({inChunk("▁one", 6), inChunk("▁", 7), inChunk("▁two", 8)}), (std::vector<std::string>{"▁"}));
    // With a negative word gap each verdict stands alone.
    tunables.wordIntegrityMaxGapSeconds = -1;
    EXPECT_EQ(kept({inChunk("▁in", 2), inChunk("cred", 3), inChunk("ible", 4)}), (std::vector<std::string>{"cred"}));
}

TEST_F(ReferenceBleedFilterTest, APauseLongerThanTheWordGapStartsANewWord) {
    talking(2);
    const std::vector<TokenTiming> tokens{inChunk("▁ab", 2), inChunk("cd", 25)};  // about 5.9 s apart
    EXPECT_EQ(kept(tokens), (std::vector<std::string>{"▁ab"}));
    tunables.wordIntegrityMaxGapSeconds = 10;
    EXPECT_EQ(kept(tokens), (std::vector<std::string>{"▁ab", "cd"}));
}

TEST_F(ReferenceBleedFilterTest, AGluedSentenceStartBeginsANewWordByMediaImportsRule) {
    // Media import's rule, as far as this case needs it: after "?" a letter begins a new word.
    VoicedHoleServices services;
    services.gluedTokenStartsNewWord = [](const std::string& word, const std::string& incoming) {
        return !word.empty() && word.back() == '?' && !incoming.empty() && std::isalpha(incoming.front());
    };
    VoicedHoleServices::install(std::move(services));
    talking(2);
    EXPECT_EQ(kept({inChunk("▁why?", 2), inChunk("so", 3)}), (std::vector<std::string>{"▁why?"}));
    EXPECT_EQ(kept({inChunk("▁why", 2), inChunk("so", 3)}), (std::vector<std::string>{"▁why", "so"}));
    VoicedHoleServices::install(VoicedHoleServices::standIns());
}

TEST_F(ReferenceBleedFilterTest, TheUnfilteredStreamShapesTheWords) {
    talking(2);
    // The voice-activity filter removed "▁in": in the context "cred" and "ible" are a word of
    // their own, all bleed; without it they would continue "▁a", which is kept.
    const std::vector<TokenTiming> context{inChunk("▁a", 2), inChunk("▁in", 3), inChunk("cred", 4), inChunk("ible", 5)};
    const std::vector<TokenTiming> survivors{context[0], context[2], context[3]};
    EXPECT_EQ(kept(survivors, &context), (std::vector<std::string>{"▁a"}));
    EXPECT_EQ(kept(survivors), (std::vector<std::string>{"▁a", "cred", "ible"}));
    // A context that does not hold the tokens in order is ignored.
    const std::vector<TokenTiming> reordered{context[3], context[2], context[1], context[0]};
    EXPECT_EQ(kept(survivors, &reordered), (std::vector<std::string>{"▁a", "cred", "ible"}));
}

TEST_F(ReferenceBleedFilterTest, MissingOrMismatchedLevelsKeepEverythingAndLateTokensUseTheLastChunk) {
    const std::vector<TokenTiming> tokens{inChunk("▁w", 5)};
    micPeak.pop_back();
    EXPECT_EQ(kept(tokens).size(), 1u);
    micPeak.push_back(-50);
    const std::vector<float> none;
    EXPECT_EQ(ReferenceBleedFilter::filterTokensByReferenceBleed(tokens, micRMS, none, micPeak, nullptr, -40, -37, 25,
                                                                 tunables)
                  .size(),
              1u);
    EXPECT_TRUE(kept({inChunk("▁late", 500)}).empty());
    talking(kChunks - 1);
    EXPECT_EQ(kept({inChunk("▁late", 500)}).size(), 1u);
}

TEST(BleedWordWalkTest, GroupsNumberWordsAndAlignmentMatchesTimesAndText) {
    const std::vector<TokenTiming> tokens{tok("▁hel", 0, 0.1), tok("lo", 0.1, 0.2), tok("▁", 0.2, 0.2),
                                          tok("", 0.3, 0.3), tok("▁you", 0.4, 0.5)};
    EXPECT_EQ(ReferenceBleedFilter::bleedWordGroupIds(tokens, nullptr, 4.0),
              (std::vector<std::int64_t>{0, 0, -1, -1, 1}));

    auto sameButOtherId = tokens[1];
    sameButOtherId.tokenId = 77;
    sameButOtherId.confidence = 0.1f;
    const auto alignment = ReferenceBleedFilter::alignSubsequence({sameButOtherId, tokens[4]}, tokens);
    ASSERT_TRUE(alignment);
    EXPECT_EQ(*alignment, (std::vector<std::optional<std::size_t>>{std::nullopt, 0, std::nullopt, std::nullopt, 1}));
    EXPECT_FALSE(ReferenceBleedFilter::alignSubsequence(tokens, {tokens[0]}));
    auto shifted = tokens[1];
    shifted.endTime += 0.01;
    EXPECT_FALSE(ReferenceBleedFilter::alignSubsequence({shifted}, tokens));
}

TEST_F(ReferenceBleedFilterTest, LogsTheResultCoverageDroppedTokensAndOnRequestEveryLevel) {
    tunables.referenceBleedFilterDebugEnabled = true;
    talking(9);
    testing::CapturedLog log;
    {
        testing::ScopedEnv dump("QUILLMERE_REF_BLEED_DEBUG", "all");
        kept({inChunk("▁far", 4), inChunk("▁side", 5), inChunk("▁near", 9)});
    }
    EXPECT_TRUE(log.anyContains("[filterTokensByReferenceBleed] result: dropped 2 of 3 tokens (mic<-37dB AND "
                                "sys>-40dB AND gap>25dB), kept 1"));
    EXPECT_TRUE(log.anyContains("[filterTokensByReferenceBleed] bleed coverage: 0.4s across 1 interval(s) [1.1–1.5] — "
                                "this audio still enters clustering (token-level gate does NOT remove chunks)"));
    EXPECT_TRUE(log.anyContains("[filterTokensByReferenceBleed] DROPPED t=1.15s mic=-60.0dB sys=-20.0dB gap=40.0dB "
                                "token=▁far"));
    EXPECT_TRUE(
        log.anyContains("[refBleedLevels] t=2.432 mic=-20.0 micpk=-10.0 sys=-20.0 conf=0.9000 grp=2 kept=1 tok=▁near"));
}

}  // namespace
}  // namespace quillmere
