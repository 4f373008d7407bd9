#include "Audio/EofSilenceTrim.hpp"
#include "Utilities/CapturedLog.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace quillmere {
namespace {

// `count` chunks, voiced (0.9) up to and including chunk `lastVoiced`, silent (0.01) after.
std::vector<float> probabilities(std::size_t count, std::size_t lastVoiced) {
    std::vector<float> p(count, 0.01F);
    for (std::size_t i = 0; i <= lastVoiced && i < count; ++i) p[i] = 0.9F;
    return p;
}

StreamingToken tokenAt(std::int64_t frame) { return {1, frame, 0.9F, std::nullopt}; }

TEST(EofSilenceTrim, tokensInScoredTrailingSilenceAreDropped) {
    testing::CapturedLog log;
    const std::vector<StreamingToken> tokens{tokenAt(50), tokenAt(102), tokenAt(113), tokenAt(129)};
    auto probs = probabilities(40, 28);
    probs[30] = std::nanf("");  // never counts as speech
    const auto kept = EofSilenceTrim::applyToTokens(tokens, probs, 0.15F, 3, true, "dictation");
    EXPECT_EQ(kept, (std::vector<StreamingToken>{tokenAt(50), tokenAt(102), tokenAt(129)}));
    EXPECT_TRUE(log.anyContains("DEBUG|audio|[EofSilenceTrim] [dictation] token trim — VAD keepUntil=8.2s, "
                                "scoredEnd=10.2s, 4 → 3 tokens (dropped tail starting 9.0s, horizonKept=1)"));
}

TEST(EofSilenceTrim, tokensStayWithoutTwoSecondsOfScoredSilence) {
    testing::CapturedLog log;
    const std::vector<StreamingToken> tokens{tokenAt(50), tokenAt(113)};
    EXPECT_EQ(EofSilenceTrim::applyToTokens(tokens, probabilities(40, 32), 0.15F, 3, true, "dictation"), tokens);
    EXPECT_TRUE(log.anyContains("[EofSilenceTrim] [dictation] token trim active — no qualifying trailing silence (40 "
                                "chunks scored to 10.2s, last token 9.0s)"));
    EXPECT_EQ(EofSilenceTrim::applyToTokens(tokens, probabilities(40, 28), 0.15F, 3, false, "dictation"), tokens);
    EXPECT_EQ(EofSilenceTrim::applyToTokens(tokens, {}, 0.15F, 3, true, "dictation"), tokens);
    EXPECT_TRUE(log.anyContains("[EofSilenceTrim] [dictation] token trim active — no VAD probs, skipping"));
    EXPECT_EQ(EofSilenceTrim::applyToTokens({tokenAt(10)}, probabilities(40, 28), 0.15F, 3, true, "x"),
              (std::vector<StreamingToken>{tokenAt(10)}));
    EXPECT_TRUE(log.anyContains("[EofSilenceTrim] [x] token trim active — boundary 8.2s but no tokens past it "
                                "(horizonKept=0)"));
    // Nothing voiced at all: no boundary to trim to.
    EXPECT_EQ(EofSilenceTrim::applyToTokens(tokens, std::vector<float>(40, 0.0F), 0.15F, 3, true, "x"), tokens);
}

TEST(EofSilenceTrim, trailingWordsSurviveOnlyWhenTheyLookLikeSpeech) {
    const std::vector<TranscriptionWord> spoken{{"we", 5.0, 5.3, 0.9F}, {"agreed", 5.3, 6.0, 0.9F}};
    struct Case {
        std::vector<TranscriptionWord> trailing;
        bool survives;
    };
    const std::vector<Case> cases{
        {{{"okay", 9.0, 9.4, 0.9F}}, true},
        {{{"a", 9.0, 9.4, 0.9F}}, false},
        {{{"hmmmm", 9.0, 12.0, 0.9F}}, false},
        {{{"thank", 9.0, 9.3, 0.6F}, {"you", 9.3, 9.6, 0.6F}}, false},
        {{{"thank", 9.0, 9.3, 0.7F}, {"you", 9.3, 9.6, 0.7F}}, true},
        {{{"...", 9.0, 9.4, 0.9F}}, false},
    };
    for (const auto& c : cases) {
        auto words = spoken;
        words.insert(words.end(), c.trailing.begin(), c.trailing.end());
        // 40 chunks, voiced through chunk 28: keepUntil 8.192 s.
        const auto kept =
            EofSilenceTrim::applyToWords(words, probabilities(40, 28), 0.15F, 3, 0.7F, true, std::nullopt, "mic");
        EXPECT_EQ(kept.size(), c.survives ? words.size() : spoken.size()) << c.trailing.front().word;
    }
    testing::CapturedLog log;
    const auto floor = EofSilenceTrim::applyToWords({{"late", 8.5, 8.9, 0.2F}}, probabilities(40, 28), 0.15F, 3, 0.7F,
                                                    true, 9.0, "sys");
    EXPECT_EQ(floor.size(), 1U);
    EXPECT_TRUE(log.anyContains("[EofSilenceTrim] [sys] keepUntil raised 8.2s → 9.0s (speech floor)"));
    EXPECT_TRUE(log.anyContains("[EofSilenceTrim] [sys] active — VAD keepUntil=9.0s, 1 → 1 words (last end 8.9s → "
                                "8.9s)"));
}

TEST(EofSilenceTrim, genuineSpeechEndTakesTheLastQualifyingSpan) {
    const std::vector<TranscriptionWord> words{
        {"right", 1.0, 1.4, 0.9F}, {"so", 1.5, 1.7, 0.9F}, {"uh", 5.0, 5.2, 0.2F}, {"--", 5.3, 5.4, 0.9F}};
    EXPECT_EQ(EofSilenceTrim::genuineSpeechEnd(words, 0.7F), 1.7);
    EXPECT_FALSE(EofSilenceTrim::genuineSpeechEnd({{"!!", 1.0, 1.1, 0.9F}}, 0.7F));
}

TEST(EofSilenceTrim, wordsAreCutAtTheBoundary) {
    const auto kept = EofSilenceTrim::trimWords({{"across", 7.9, 8.5, 0.8F}, {"after", 8.2, 8.6, 0.8F}}, 8.2);
    ASSERT_EQ(kept.size(), 1U);
    EXPECT_EQ(kept[0], (TranscriptionWord{"across", 7.9, 8.2, 0.8F}));
}

TEST(EofSilenceTrim, dictationSwitchIsReadOnEveryAccess) {
    testing::ScopedEnv unset("QUILLMERE_DICTATION_EOF_TRIM", std::nullopt);
    EXPECT_TRUE(EofSilenceTrim::dictationTrimEnabled());
    {
        testing::ScopedEnv off("QUILLMERE_DICTATION_EOF_TRIM", "0");
        EXPECT_FALSE(EofSilenceTrim::dictationTrimEnabled());
    }
    testing::ScopedEnv other("QUILLMERE_DICTATION_EOF_TRIM", "false");
    EXPECT_TRUE(EofSilenceTrim::dictationTrimEnabled());
}

}  // namespace
}  // namespace quillmere
