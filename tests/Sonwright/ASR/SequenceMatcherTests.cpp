#include "Sonwright/ASR/SequenceMatcher.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace sonwright;

namespace {

auto equal = [](char a, char b) { return a == b; };
std::vector<char> chars(const std::string& s) { return {s.begin(), s.end()}; }

TEST(SequenceMatcher, LongestCommonSubsequence) {
    auto m = SequenceMatcher::findLongestCommonSubsequence(chars("abcbdab"), chars("bdcaba"), equal);
    ASSERT_EQ(m.size(), 4u);
    for (const auto& match : m) {
        EXPECT_EQ(match.length, 1);
        EXPECT_EQ(chars("abcbdab")[static_cast<std::size_t>(match.leftStartIndex)],
                  chars("bdcaba")[static_cast<std::size_t>(match.rightStartIndex)]);
    }
    for (std::size_t i = 1; i < m.size(); ++i) {
        EXPECT_LT(m[i - 1].leftStartIndex, m[i].leftStartIndex);
        EXPECT_LT(m[i - 1].rightStartIndex, m[i].rightStartIndex);
    }
    // An empty side has no common subsequence.
    EXPECT_TRUE(SequenceMatcher::findLongestCommonSubsequence(chars(""), chars("abc"), equal).empty());
    EXPECT_TRUE(SequenceMatcher::findLongestCommonSubsequence(chars("abc"), chars(""), equal).empty());
}

TEST(SequenceMatcher, SuffixPrefixAndBoundedMatches) {
    EXPECT_FALSE(SequenceMatcher::findSuffixPrefixMatch(chars("xab"), chars("aby"), 1, equal));
    EXPECT_EQ(SequenceMatcher::findSuffixPrefixMatch(chars("xab"), chars("aby"), 2, equal), (SequenceMatch{1, 0, 2}));
    EXPECT_EQ(SequenceMatcher::findSuffixPrefixMatch(chars("xabc"), chars("abcd"), 9, equal), (SequenceMatch{1, 0, 3}));
    EXPECT_FALSE(SequenceMatcher::findSuffixPrefixMatch(chars("xy"), chars("ab"), 9, equal));

    // Longer runs first, then the earlier start in previous, then in current.
    EXPECT_EQ(SequenceMatcher::findBoundedSubstringMatch(chars("abzab"), chars("qabab"), 5, 20, equal),
              (SequenceMatch{0, 1, 2}));
    EXPECT_EQ(SequenceMatcher::findBoundedSubstringMatch(chars("xxabc"), chars("qqabc"), 5, 20, equal),
              (SequenceMatch{2, 2, 3}));
    // The run must start in current below the boundary and in the searched tail of previous.
    EXPECT_FALSE(SequenceMatcher::findBoundedSubstringMatch(chars("xxabc"), chars("qqabc"), 5, 2, equal));
    EXPECT_FALSE(SequenceMatcher::findBoundedSubstringMatch(chars("abxxx"), chars("abq"), 3, 20, equal));
    EXPECT_FALSE(SequenceMatcher::findBoundedSubstringMatch(chars("a"), chars("a"), 3, 20, equal));
}

}  // namespace
