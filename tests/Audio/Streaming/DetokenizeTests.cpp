#include "Audio/Streaming/Detokenize.hpp"
#include "Audio/Streaming/PieceTokens.hpp"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

TEST(Detokenize, joinsPiecesByTheWordRules) {
    struct Case {
        std::vector<std::string> pieces;
        std::string text;
    };
    const std::vector<Case> cases{
        {{"▁Hello", "▁world", "."}, "Hello world."},
        {{"▁", "Zan", "zibar"}, "Zanzibar"},
        {{"▁Hello", "▁", "Zan", "zibar"}, "Hello Zanzibar"},
        {{" Hello", " world"}, "Hello world"},
        {{"▁hello", ".", "world"}, "hello. world"},
        {{"▁e", ".", "g", "."}, "e.g."},
        {{"▁U", ".", "S", ".", "A"}, "U.S.A"},
        {{"▁done", ",", "then"}, "done, then"},
        {{"▁what", "?", "so"}, "what? so"},
        {{"▁note", ":", "ok"}, "note: ok"},
        {{"▁3", ".", "5"}, "3.5"},
        {{"▁go", "!", "!"}, "go!!"},
        {{"▁say", ".", "é"}, "say. é"},
        {{"▁Hello", "<b>", "<b>", "▁world"}, "Hello world"},
        {{"▁Hello", "<?>", "▁world"}, "Hello world"},
        {{"<b>", "<b>"}, ""},
        {{"<?>"}, ""},
        {{"ing", "▁more"}, "ing more"},
        {{"▁"}, ""},
    };
    for (const auto& c : cases) {
        testing::PieceTokens pieces;
        const auto tokens = pieces(c.pieces);
        EXPECT_EQ(detokenize(tokens, pieces.vocabulary()), c.text) << ::testing::PrintToString(c.pieces);
    }
}

TEST(Detokenize, partsLongLetterRunsFromDigits) {
    struct Case {
        std::vector<std::string> pieces;
        std::string text;
    };
    const std::vector<Case> cases{
        {{"▁abc1"}, "abc 1"},
        {{"▁100", "kHz"}, "100 kHz"},
        {{"▁2nd"}, "2nd"},
        {{"▁1st", "▁10th"}, "1st 10th"},
        {{"▁ab1"}, "ab1"},
        {{"▁abc1def2"}, "abc 1 def 2"},
        {{"▁xyz12abc"}, "xyz 12 abc"},
        {{"▁ünï1"}, "ünï1"},
        {{"▁no", "▁digits", "▁here"}, "no digits here"},
    };
    for (const auto& c : cases) {
        testing::PieceTokens pieces;
        const auto tokens = pieces(c.pieces);
        EXPECT_EQ(detokenize(tokens, pieces.vocabulary()), c.text) << ::testing::PrintToString(c.pieces);
    }
}

TEST(Detokenize, anEmptyVocabularyGivesNoText) {
    EXPECT_EQ(detokenize({{1, 0, 0.9F, std::nullopt}}, SharedVocabulary()), "");
}

}  // namespace
}  // namespace quillmere
