#include "Audio/Streaming/TimestampMerger.hpp"
#include "MergerFixtures.hpp"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

using testing::PieceVocabulary;
using TM = TimestampMerger;
const std::string W = "\u2581";
using Pairs = std::vector<std::pair<std::int64_t, std::int64_t>>;

TEST(TimestampMergerSplit, SeamPairAndWordBoundaries) {
    PieceVocabulary v;
    const auto committed = v.tokens({{W + "walk", 100}, {"ing", 102}, {W + "the", 104}});
    const auto fresh = v.tokens({{"ing", 102}, {W + "the", 104}});
    EXPECT_EQ(TM::padSplitToSeamPair(committed, 2, fresh, 100, 12, v.ptr()), 1);
    EXPECT_EQ(TM::padSplitToSeamPair(committed, 2, fresh, 100, 12, nullptr), 2);
    EXPECT_EQ(TM::snapSplitToWordBoundary(committed, 1, v.ptr(), nullptr, 12), 2);
    EXPECT_EQ(TM::snapSplitToWordBoundary(committed, 1, v.ptr(), &fresh, 12), 1);
    EXPECT_EQ(TM::snapSplitToWordBoundary(committed, 1, nullptr, nullptr, 12), 1);
    const auto afterComma = v.tokens({{",", 100}, {"ing", 102}, {W + "the", 104}});
    EXPECT_EQ(TM::snapSplitToWordBoundary(afterComma, 1, v.ptr(), nullptr, 12), 1);
    const auto number = v.tokens({{W + "3", 1}, {".", 2}, {"5", 3}, {W + "then", 4}});
    EXPECT_EQ(TM::snapSplitToWordBoundary(number, 1, v.ptr(), nullptr, 12), 3);
    const auto toEnd = v.tokens({{W + "walk", 100}, {"ing", 102}, {"ly", 103}});
    EXPECT_EQ(TM::snapSplitToWordBoundary(toEnd, 1, v.ptr(), nullptr, 12), 3);
}

TEST(TimestampMergerSplit, ContiguousRuns) {
    PieceVocabulary v;
    const auto left = v.tokens({{W + "we", 10}, {",", 11}, {W + "ship", 12}, {W + "it", 13}});
    const auto right = v.tokens({{W + "we", 10}, {W + "ship", 12}, {W + "it", 13}});
    EXPECT_EQ(TM::findBestContiguousPairs(left, right, 12, std::nullopt, std::nullopt, v.ptr()),
              (Pairs{{0, 0}, {2, 1}, {3, 2}}));
    const auto dot = v.tokens({{W + "we", 10}, {".", 11}, {W + "ship", 12}});
    EXPECT_EQ(TM::findBestContiguousPairs(v.tokens({{W + "we", 10}, {",", 11}, {W + "ship", 12}}), dot, 12,
                                          std::nullopt, std::nullopt, v.ptr()),
              (Pairs{{0, 0}, {2, 2}}));
    EXPECT_EQ(TM::findBestContiguousPairs(v.tokens({{W + "we", 10}, {W + "ship", 12}}),
                                          v.tokens({{W + "we", 10}, {W + "sail", 12}}), 12, std::nullopt, std::nullopt,
                                          v.ptr()),
              (Pairs{{0, 0}}));
    // Too far apart, or barred.
    EXPECT_TRUE(TM::findBestContiguousPairs(v.tokens({{W + "we", 10}}), v.tokens({{W + "we", 23}}), 12, std::nullopt,
                                            std::nullopt, v.ptr())
                    .empty());
    EXPECT_TRUE(TM::findBestContiguousPairs(v.tokens({{W + "we", 10}}), v.tokens({{W + "we", 10}}), 12, 9, std::nullopt,
                                            v.ptr())
                    .empty());
    // Equal content scores: more pairs win; equal runs: the first found.
    const auto a = v.tokens({{W + "x", 0}, {W + "y", 1}, {W + "z", 50}, {W + "y", 51}});
    const auto b = v.tokens({{W + "x", 0}, {W + "y", 1}, {W + "z", 50}, {W + "y", 51}});
    EXPECT_EQ(TM::findBestContiguousPairs(a, b, 12, std::nullopt, std::nullopt, v.ptr()),
              (Pairs{{0, 0}, {1, 1}, {2, 2}, {3, 3}}));
}

TEST(TimestampMergerSplit, SpliceLanding) {
    PieceVocabulary v;
    const auto boundary = v.id(W);
    const auto paid = v.tokens({{W + "paid", 10}});
    EXPECT_EQ(TM::landSplice(v.tokens({{"ing", 11}}), paid, 1, v.ptr(), false), paid);
    const auto digits = TM::landSplice(v.tokens({{"5", 12, 0.7F}}), paid, 1, v.ptr(), false);
    ASSERT_EQ(digits.size(), 3U);
    EXPECT_EQ(digits[1].tokenId, boundary);
    EXPECT_EQ(digits[1].frameIndex, 12);
    EXPECT_EQ(digits[1].confidence, 0.7F);
    EXPECT_EQ(TM::landSplice(v.tokens({{"5", 12}}), v.tokens({{",", 10}}), 1, v.ptr(), false).size(), 2U);

    // The committed mark is held; only the landed one may go.
    const auto head = v.tokens({{W + "done", 10}, {".", 11}});
    const auto landed = TM::landSplice(v.tokens({{".", 12}, {W + "and", 13}}), head, 2, v.ptr(), true);
    EXPECT_EQ(v.pieces(landed), W + "done|.|" + W + "and|");
    // Unprotected, the collapse keeps the first full stop, and the lowercase landing then drops it too.
    EXPECT_EQ(v.pieces(TM::landSplice(v.tokens({{".", 12}, {W + "and", 13}}), head, 2, v.ptr(), false)),
              W + "done|" + W + "and|");

    // A full stop opening the tail is judged when a word start follows it, not a continuation.
    const auto tailSo = v.tokens({{".", 20}, {W + "so", 21}});
    EXPECT_EQ(v.pieces(TM::landSplice(v.tokens({{W + "went", 15}}), tailSo, 0, v.ptr(), false)),
              W + "went|" + W + "so|");
    const auto tailS = v.tokens({{".", 20}, {"s", 21}});
    EXPECT_EQ(v.pieces(TM::landSplice(v.tokens({{W + "went", 15}}), tailS, 0, v.ptr(), false)), W + "went|.|s|");
}

}  // namespace
}  // namespace quillmere
