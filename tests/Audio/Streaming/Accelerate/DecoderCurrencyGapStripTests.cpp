#include "Audio/ScopedTunables.hpp"
#include "Audio/Streaming/Accelerate/DecoderCurrencyGapStrip.hpp"

#include <gtest/gtest.h>

#include <map>

namespace quillmere::testing {
namespace {

using Strip = DecoderCurrencyGapStrip;

const std::map<std::int64_t, std::string> kVocabulary{{1, "$"},
                                                      {2, "5"},
                                                      {3, "\xE2\x96\x81"
                                                          "apples"},
                                                      {4, "\xE2\x96\x81"
                                                          "and"},
                                                      {5, "\xE2\x96\x81"
                                                          "pears"},
                                                      {6, "\xE2\x96\x81"
                                                          "million"},
                                                      {7, "\xE2\x96\x81"
                                                          "in"},
                                                      {8, "\xE2\x96\x81"
                                                          "cash"},
                                                      {9, "\xE2\x96\x81"
                                                          "dollars"},
                                                      {10, " to"},
                                                      {11, "k"},
                                                      {12, "\xE2\x96\x81"
                                                           "for"},
                                                      {13, "\xE2\x96\x81"
                                                           "it"},
                                                      {14, "1"},
                                                      {15, ","},
                                                      {16, "000"},
                                                      {17, "\xE2\x96\x81"
                                                           "people"},
                                                      {18, " 5"},
                                                      {19, " "},
                                                      {20, "\xE2\x82\xAC"},
                                                      {21, "."},
                                                      {22, "\xE2\x96\x81"
                                                           "Apples"},
                                                      {23, "es,"}};

std::optional<std::string> piece(std::int64_t id) {
    const auto it = kVocabulary.find(id);
    if (it == kVocabulary.end()) return std::nullopt;
    return it->second;
}

// Tokens by (id, frame).
std::vector<StreamingToken> tokens(const std::vector<std::pair<std::int64_t, std::int64_t>>& idsAndFrames) {
    std::vector<StreamingToken> out;
    for (const auto& [id, frame] : idsAndFrames) out.push_back({id, frame, 0.8f, std::nullopt});
    return out;
}

std::vector<std::int64_t> idsOf(const std::vector<StreamingToken>& list) {
    std::vector<std::int64_t> out;
    for (const auto& token : list) out.push_back(token.tokenId);
    return out;
}

TEST(DecoderCurrencyGapStrip, ASymbolBeforeANumberFollowedSoonByAnOrdinaryWordIsRemoved) {
    const auto ids = Strip::currencyTokenIds(kVocabulary);
    EXPECT_EQ(ids, (std::set<std::int64_t>{1, 20}));
    struct Case {
        std::vector<std::pair<std::int64_t, std::int64_t>> input;
        bool removed;
    };
    const std::vector<Case> cases{
        {{{1, 10}, {2, 11}, {3, 12}, {4, 14}, {5, 16}}, true},
        {{{1, 10}, {2, 11}, {3, 20}, {4, 22}, {5, 24}}, false},     // the next word starts 9 frames later
        {{{1, 10}, {2, 11}, {6, 12}, {7, 13}, {8, 14}}, false},     // a scale word
        {{{1, 10}, {2, 11}, {9, 12}, {4, 13}, {5, 14}}, false},     // a currency word
        {{{1, 10}, {2, 11}, {10, 12}, {20, 13}, {2, 14}}, false},   // a range naming a second symbol
        {{{1, 10}, {2, 11}, {10, 12}, {2, 13}, {5, 14}}, true},     // a range without one
        {{{1, 10}, {2, 11}, {11, 12}, {12, 13}, {13, 14}}, false},  // "5k"
        {{{1, 10}, {2, 11}, {3, 12}, {4, 13}}, false},              // only two tokens after the number
        {{{1, 10}, {18, 11}, {3, 12}, {4, 13}, {5, 14}}, false},    // the digits start a word: no run
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto input = tokens(cases[i].input);
        const auto result = Strip::apply(input, ids, piece, std::nullopt, 3);
        EXPECT_EQ(result.firings.size(), cases[i].removed ? 1u : 0u) << "case " << i;
        EXPECT_EQ(result.tokens.size(), input.size() - (cases[i].removed ? 1 : 0)) << "case " << i;
    }
}

TEST(DecoderCurrencyGapStrip, AFiringNamesWhatWasRemovedAndWhy) {
    const auto ids = Strip::currencyTokenIds(kVocabulary);
    auto result = Strip::apply(tokens({{1, 10}, {2, 11}, {3, 12}, {4, 14}, {5, 16}}), ids, piece, std::nullopt, 3);
    ASSERT_EQ(result.firings.size(), 1u);
    EXPECT_EQ(result.firings[0], (Strip::Firing{"$", "5",
                                                "\xE2\x96\x81"
                                                "apples",
                                                1, 10}));
    EXPECT_EQ(idsOf(result.tokens), (std::vector<std::int64_t>{2, 3, 4, 5}));

    result = Strip::apply(tokens({{1, 10}, {14, 11}, {15, 11}, {16, 12}, {17, 13}, {4, 14}, {5, 15}}), ids, piece,
                          std::nullopt, 3);
    ASSERT_EQ(result.firings.size(), 1u);
    EXPECT_EQ(result.firings[0].amount, "1,000");

    // Ids the vocabulary does not know read as "?".
    result = Strip::apply(tokens({{1, 10}, {2, 11}, {99, 12}, {4, 13}, {5, 14}}), ids, piece, std::nullopt, 3);
    ASSERT_EQ(result.firings.size(), 1u);
    EXPECT_EQ(result.firings[0].next, "?");
}

TEST(DecoderCurrencyGapStrip, ARemovedFirstSymbolLeavesTheSpaceTokenInItsPlace) {
    const auto ids = Strip::currencyTokenIds(kVocabulary);
    auto input = tokens({{1, 10}, {2, 11}, {3, 12}, {4, 14}, {5, 16}});
    input[0].confidence = 0.4f;
    input[0].decoderFrame = 12;
    const auto spaced = Strip::apply(input, ids, piece, 19, 3);
    ASSERT_EQ(spaced.tokens.size(), 5u);
    EXPECT_EQ(spaced.tokens[0].tokenId, 19);
    EXPECT_EQ(spaced.tokens[0].frameIndex, 10);
    EXPECT_EQ(spaced.tokens[0].confidence, 0.4f);
    EXPECT_EQ(spaced.tokens[0].decoderFrame, std::optional<std::int64_t>(12));
    EXPECT_EQ(idsOf(Strip::apply(input, ids, piece, std::nullopt, 3).tokens), (std::vector<std::int64_t>{2, 3, 4, 5}));
}

TEST(DecoderCurrencyGapStrip, TheGapLimitIsInclusive) {
    const auto ids = Strip::currencyTokenIds(kVocabulary);
    EXPECT_TRUE(Strip::apply(tokens({{1, 10}, {2, 11}, {3, 12}, {4, 14}, {5, 16}}), ids, piece, std::nullopt, 0)
                    .firings.empty());
    EXPECT_EQ(
        Strip::apply(tokens({{1, 10}, {2, 11}, {3, 11}, {4, 14}, {5, 16}}), ids, piece, std::nullopt, 0).firings.size(),
        1u);
    EXPECT_TRUE(Strip::apply(tokens({{1, 10}, {2, 11}}), {}, piece, std::nullopt, 3).firings.empty());
}

TEST(DecoderCurrencyGapStrip, WordsAreReadAcrossTheirPiecesLowerCasedAndTrimmed) {
    const auto list = tokens({{22, 0}, {23, 1}, {4, 2}});
    EXPECT_EQ(Strip::nextWord(list, 0, piece), "appleses");
    EXPECT_EQ(Strip::digitRunEnd(tokens({{14, 0}, {15, 0}, {16, 1}, {21, 2}}), 0, piece), 3u);
    EXPECT_EQ(Strip::digitRunEnd(tokens({{3, 0}}), 0, piece), 0u);
}

TEST(DecoderCurrencyGapStrip, OnlyZeroSwitchesTheStripOff) {
    {
        ScopedTunables word({{"QUILLMERE_ASR_CURRENCY_GAP_STRIP", "false"}});
        EXPECT_TRUE(Strip::isEnabled());
    }
    ScopedTunables zero({{"QUILLMERE_ASR_CURRENCY_GAP_STRIP", "0"}, {"QUILLMERE_ASR_CURRENCY_GAP_FRAMES", "7"}});
    EXPECT_FALSE(Strip::isEnabled());
    EXPECT_EQ(Strip::maxGapFrames(), 7);
}

}  // namespace
}  // namespace quillmere::testing
