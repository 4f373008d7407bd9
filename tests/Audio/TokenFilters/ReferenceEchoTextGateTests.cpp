#include "Audio/EchoEnvironment.hpp"
#include "Audio/TokenFilters/ReferenceEchoTextGate.hpp"
#include "Utilities/CapturedLog.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace quillmere {
namespace {

namespace Gate = ReferenceEchoTextGate;
using testing::CapturedLog;

TokenTiming tok(std::string text, double start, double end) {
    return TokenTiming{std::move(text), 0, start, end, 0.9f};
}

// Words of one token each, 0.3 s long and 0.1 s apart, from `start`.
std::vector<TokenTiming> spoken(const std::vector<std::string>& words, double start) {
    std::vector<TokenTiming> tokens;
    for (const auto& w : words) {
        tokens.push_back(tok("\u2581" + w, start, start + 0.3));
        start += 0.4;
    }
    return tokens;
}

TEST(ReferenceEchoTextGateTest, TunablesFallBackOutsideTheirRanges) {
    using T = Gate::Tunables;
    EXPECT_FALSE(T::fromEnvironment(testing::env({{"QUILLMERE_REF_BLEED_TEXT_GATE", "0"}})).gateEnabled);
    EXPECT_FALSE(T::fromEnvironment(testing::env({{"QUILLMERE_REF_BLEED_TEXT_GATE", ""}})).gateEnabled);
    EXPECT_TRUE(T::fromEnvironment(testing::env({{"QUILLMERE_REF_BLEED_TEXT_GATE", "off"}})).gateEnabled);
    EXPECT_TRUE(T::fromEnvironment({}).gateEnabled);
    EXPECT_DOUBLE_EQ(T::fromEnvironment(testing::env({{"QUILLMERE_REF_ECHO_LAG_MAX_MS", "6000"}})).lagMaxSeconds, 0.6);
    EXPECT_DOUBLE_EQ(T::fromEnvironment(testing::env({{"QUILLMERE_REF_ECHO_LAG_MAX_MS", "800"}})).lagMaxSeconds, 0.8);
    EXPECT_DOUBLE_EQ(T::fromEnvironment(testing::env({{"QUILLMERE_REF_ECHO_JITTER_MS", "-1"}})).jitterSeconds, 0.3);
    EXPECT_EQ(T::fromEnvironment(testing::env({{"QUILLMERE_REF_ECHO_MAX_WORDS", "0.5"}})).maxWords, 12);
    EXPECT_EQ(T::fromEnvironment(testing::env({{"QUILLMERE_REF_ECHO_MAX_WORDS", "12.9"}})).maxWords, 12);
    EXPECT_EQ(T::fromEnvironment(testing::env({{"QUILLMERE_REF_ECHO_MAX_WORDS", "20"}})).maxWords, 20);
    EXPECT_DOUBLE_EQ(T::fromEnvironment(testing::env({{"QUILLMERE_REF_ECHO_MIC_LOUD_DB", "-40"}})).micLoudDb, -17.0);
    EXPECT_DOUBLE_EQ(T::fromEnvironment(testing::env({{"QUILLMERE_REF_ECHO_MIC_LOUD_DB", "-20"}})).micLoudDb, -20.0);
}

TEST(ReferenceEchoTextGateTest, WordsNormaliseAndSentencesEnd) {
    for (const auto& [word, normalized] :
         {std::pair{"Hello,", "hello"}, std::pair{"don't", "don't"}, std::pair{"50%", "50%"}, std::pair{"$5.", "$5"},
          std::pair{"...", ""}, std::pair{"Café", "café"}, std::pair{"don\u2019t", "don't"},
          std::pair{"ÉCOLE!", "école"}}) {
        EXPECT_EQ(Gate::normalizeEchoWord(word), normalized) << word;
    }
    for (const auto& [text, ends] : {std::pair{"word.", true}, std::pair{"why?)", true}, std::pair{"wait\u2026", true},
                                     std::pair{"said\"", false}, std::pair{"\u201Cyes!\u201D", true},
                                     std::pair{"))", false}, std::pair{"", false}, std::pair{"word", false}}) {
        EXPECT_EQ(Gate::endsWithTerminalMark(text), ends) << text;
    }
}

TEST(ReferenceEchoTextGateTest, WordsJoinTheirTokensAndFragmentsSplitAtPausesAndSentences) {
    const std::vector<TokenTiming> tokens{tok("\u2581Hel", 0.0, 0.2),   tok("lo", 0.2, 0.3),
                                          tok("\u2581", 0.3, 0.3),      tok("\u2581there.", 0.4, 0.6),
                                          tok("\u2581again", 0.7, 0.9), tok("\u2581later", 2.0, 2.3)};
    const auto words = Gate::echoWords(tokens, nullptr, 4.0);
    ASSERT_EQ(words.size(), 4u);
    EXPECT_EQ(words[0], (Gate::EchoWord{{0, 1}, "Hello", "hello", 0.0, 0.3}));
    EXPECT_EQ(words[1].text, "there.");
    const auto fragments = Gate::echoFragments(words, 1.0);
    ASSERT_EQ(fragments.size(), 3u);
    EXPECT_EQ(fragments[0].size(), 2u);  // ends with a period
    EXPECT_EQ(fragments[1].size(), 1u);  // a pause of more than 1 s follows
    EXPECT_EQ(fragments[2][0].text, "later");
}

class EchoTextFilterTest : public ::testing::Test {
protected:
    // System speech from 1.0 s; 40 chunks of levels.
    Gate::FilterResult filter(const std::vector<TokenTiming>& mic, float sysDb = -30.0f, float micPeakDb = -25.0f) {
        return Gate::filterTokensByReferenceEchoText(mic, nullptr, system, std::vector<float>(40, sysDb),
                                                     std::vector<float>(40, micPeakDb), tunables);
    }

    Gate::Tunables tunables;
    std::vector<TokenTiming> system = spoken({"hello", "there", "uh", "good", "morning"}, 1.0);
};

TEST_F(EchoTextFilterTest, RepeatedWordsAreDroppedOnlyWhileTheSystemIsActiveAndTheMicrophoneQuiet) {
    CapturedLog log;
    const auto echo = spoken({"Hello."}, 1.4);  // 0.4 s after the system's "hello"
    const auto dropped = filter(echo);
    EXPECT_TRUE(dropped.kept.empty());
    EXPECT_EQ(dropped.droppedIntervals, (std::vector<TimeInterval>{{1.4, 1.7}}));
    EXPECT_TRUE(log.anyContains("[refEchoText] result: dropped 1 of 1 tokens in 1 fragment(s) (≤12 words, sys>-40dB, "
                                "micpk<-17dB, lag∈[−300,+600]ms), kept 0"));
    EXPECT_TRUE(log.anyContains("[refEchoText] echo coverage: 1 interval(s) [1.4–1.7] — this audio still enters "
                                "clustering (token-level gate does NOT remove chunks)"));
    EXPECT_EQ(filter(echo, -30.0f, -17.0f).kept.size(), 1u);  // a loud microphone is the near end talking
    EXPECT_EQ(filter(echo, -45.0f).kept.size(), 1u);          // a quiet system channel cannot echo
    EXPECT_EQ(filter(spoken({"goodbye"}, 1.4)).kept.size(), 1u);
}

TEST_F(EchoTextFilterTest, MatchesMustFallWithinTheLagWindow) {
    EXPECT_EQ(filter(spoken({"hello"}, 0.65)).kept.size(), 1u);  // 0.35 s early: beyond the jitter
    EXPECT_EQ(filter(spoken({"hello"}, 1.7)).kept.size(), 1u);   // 0.7 s late: beyond the lag
    EXPECT_TRUE(filter(spoken({"hello"}, 0.75)).kept.empty());   // 0.25 s early still matches
}

TEST_F(EchoTextFilterTest, FillersCountOnlyAlongsideOtherWordsAndLongFragmentsAreNeverEcho) {
    const auto candidates = [&](const std::vector<TokenTiming>& mic) {
        return Gate::referenceEchoTextCandidates(mic, nullptr, nullptr, system, std::vector<float>(40, -30.0f),
                                                 std::vector<float>(40, -25.0f), -40.0, -17.0, 0.6, 0.3, 12, 4.0);
    };
    EXPECT_TRUE(candidates(spoken({"uh", "um"}, 1.2)).empty());
    // "uh good" follows the system's "uh good" in order; "uh morning" does not.
    const auto inOrder = candidates(spoken({"uh", "good"}, 1.9));
    ASSERT_EQ(inOrder.size(), 1u);
    ASSERT_TRUE(inOrder[0].matchLag);
    EXPECT_NEAR(*inOrder[0].matchLag, 0.1, 1e-9);
    EXPECT_EQ(inOrder[0].normalizedText(), "uh good");
    EXPECT_FALSE(candidates(spoken({"uh", "morning"}, 1.9))[0].matchLag);

    // Thirteen words, every one repeating the system, with the default limit of twelve.
    std::vector<std::string> many;
    for (int i = 0; i < 13; ++i) many.push_back("w" + std::to_string(i));
    system = spoken(many, 1.0);
    EXPECT_TRUE(candidates(spoken(many, 1.2)).empty());
    EXPECT_EQ(filter(spoken(many, 1.2)).kept.size(), 13u);
}

TEST_F(EchoTextFilterTest, NearbyDroppedFragmentsMergeIntoOneInterval) {
    system = spoken({"one."}, 1.0);
    auto second = spoken({"two."}, 2.0);
    system.insert(system.end(), second.begin(), second.end());
    // Mic fragments 1.1-1.4 and 1.8-2.1 (0.4 s apart), or 1.1-1.4 and 2.0-2.3 (0.6 s apart).
    auto close = spoken({"one."}, 1.1);
    auto closeSecond = spoken({"two."}, 1.8);
    close.insert(close.end(), closeSecond.begin(), closeSecond.end());
    EXPECT_EQ(filter(close).droppedIntervals.size(), 1u);
    auto apart = spoken({"one."}, 1.1);
    auto apartSecond = spoken({"two."}, 2.0);
    apart.insert(apart.end(), apartSecond.begin(), apartSecond.end());
    EXPECT_EQ(filter(apart).droppedIntervals.size(), 2u);
}

TEST_F(EchoTextFilterTest, CandidateLinesAreWrittenWhenTheDebugSwitchIsOn) {
    tunables.referenceBleedFilterDebugEnabled = true;
    CapturedLog log;
    filter(spoken({"Hello."}, 1.4));
    EXPECT_TRUE(
        log.anyContains("[refEchoCandidate] t=1.40–1.70 words=1 sysActive=1 loud=0 lag=+400ms echo=1 text=\"Hello.\""));
}

TEST(ReferenceEchoTextGateTest, ByDefaultTheProcessTunablesAndTheBleedFiltersWordWalkServe) {
    const auto tokens = spoken({"hello"}, 1.4);
    const auto result = Gate::filterTokensByReferenceEchoText(
        tokens, nullptr, spoken({"hello"}, 1.0), std::vector<float>(40, -30.0f), std::vector<float>(40, -25.0f));
    EXPECT_TRUE(result.kept.empty());
    EXPECT_EQ(result.droppedIntervals, (std::vector<TimeInterval>{{1.4, 1.7}}));
}

TEST(ReferenceEchoTextGateTest, SharedTunablesComeFromTheBleedFiltersVariables) {
    const auto t = Gate::Tunables::fromEnvironment(testing::env({{"QUILLMERE_WORD_INTEGRITY_MAX_GAP", "-1"},
                                                                 {"QUILLMERE_REF_BLEED_SYS_LOUD_DB", "-50"},
                                                                 {"QUILLMERE_REF_BLEED_DEBUG", ""}}));
    EXPECT_DOUBLE_EQ(t.wordIntegrityMaxGapSeconds, -1.0);
    EXPECT_DOUBLE_EQ(t.referenceBleedSysLoudDb, -50.0);
    EXPECT_TRUE(t.referenceBleedFilterDebugEnabled);
}

}  // namespace
}  // namespace quillmere
