#include "Audio/Streaming/SharedVocabulary.hpp"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

TEST(SharedVocabulary, numberAndCurrencyPiecesAreFoundByTheirCharacters) {
    const SharedVocabulary vocabulary(sonwright::Vocabulary{
        {1, "25"}, {2, "\u2581$"}, {3, "%"}, {4, "\u2581five"}, {5, "\u00bd"}, {6, "\u2581\u20ac"}, {7, "ab"}});
    EXPECT_EQ(vocabulary.numberOrCurrencyTokenIds(), (std::set<std::int64_t>{1, 2, 3, 5, 6}));
    EXPECT_EQ(vocabulary.reverseTable().at("25"), 1);
    ASSERT_NE(vocabulary[4], nullptr);
    EXPECT_EQ(*vocabulary[4], "\u2581five");
    EXPECT_EQ(vocabulary[99], nullptr);
}

TEST(SharedVocabulary, numberWordsResolveThroughTheirPreferredPiecesWithEitherMarker) {
    const SharedVocabulary vocabulary(
        sonwright::Vocabulary{{10, "\u2581f"}, {11, "ive"}, {12, " n"}, {13, "ine"}, {14, "\u2581for"}, {15, "ty"}});
    EXPECT_EQ(vocabulary.numberWordTokens().at("five"), (std::vector<std::int64_t>{10, 11}));
    EXPECT_EQ(vocabulary.numberWordTokens().at("nine"), (std::vector<std::int64_t>{12, 13}));
    EXPECT_EQ(vocabulary.numberWordTokens().at("forty"), (std::vector<std::int64_t>{14, 15}));
    EXPECT_EQ(vocabulary.tokenIds("five"), (std::vector<std::int64_t>{10, 11}));
    // "twelve" lacks its pieces, and no other way to spell it is known.
    EXPECT_FALSE(vocabulary.numberWordTokens().count("twelve"));
    EXPECT_FALSE(vocabulary.tokenIds("twelve"));
    EXPECT_FALSE(vocabulary.tokenIds("hello"));
}

TEST(SharedVocabulary, anEmptyTableHasNoFacts) {
    const SharedVocabulary vocabulary(sonwright::Vocabulary{});
    EXPECT_TRUE(vocabulary.empty());
    EXPECT_TRUE(vocabulary.reverseTable().empty());
    EXPECT_TRUE(vocabulary.numberOrCurrencyTokenIds().empty());
    EXPECT_TRUE(vocabulary.numberWordTokens().empty());
    EXPECT_EQ(SharedVocabulary::numberWords().size(), 96U);
    EXPECT_EQ(SharedVocabulary::numberWords()[67], "o");
    EXPECT_EQ(SharedVocabulary::numberWords()[83], "o'clock");
}

}  // namespace
}  // namespace quillmere
