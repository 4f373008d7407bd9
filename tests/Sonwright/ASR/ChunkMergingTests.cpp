#include "Sonwright/ASR/ChunkProcessor.hpp"

#include <gtest/gtest.h>

using namespace sonwright;

namespace {

const std::string mark = "\u2581";

// Tokens named by id at the given frames.
TokenList tokens(std::vector<std::pair<std::int64_t, std::int64_t>> idsAtFrames) {
    TokenList out;
    for (auto [id, frame] : idsAtFrames) out.push_back({id, frame, 0.9f, 1});
    return out;
}

std::vector<std::int64_t> ids(const TokenList& list) {
    std::vector<std::int64_t> out;
    for (const auto& t : list) out.push_back(t.token);
    return out;
}

ChunkProcessor processor() {
    return ChunkProcessor(std::make_shared<ArrayAudioSampleSource>(std::vector<float>{}), 0, 2.0, 1280, 0);
}

TEST(ChunkMerging, VocabularySets) {
    Vocabulary v{{1, mark + "the"}, {2, mark + "The"}, {3, "s"},   {4, ","},   {5, "$"},
                 {6, " x"},         {7, ""},           {8, "THE"}, {9, "the"}, {10, mark + "THE"}};
    EXPECT_EQ(ChunkProcessor::spliceSafeTokenIds(v), (std::set<std::int64_t>{1, 2, 4, 5, 6, 10}));
    EXPECT_FALSE(ChunkProcessor::spliceSafeTokenIds({}));
    auto variants = ChunkProcessor::caseVariantCanonicalIds(v);
    ASSERT_TRUE(variants);
    // "▁the", "▁The" and "▁THE" share the lower-case piece's id; so do "THE" and "the".
    EXPECT_EQ(*variants, (std::map<std::int64_t, std::int64_t>{{1, 1}, {2, 1}, {10, 1}, {8, 9}, {9, 9}}));
    EXPECT_FALSE(ChunkProcessor::caseVariantCanonicalIds({{1, "a"}, {2, "b"}}));
}

TEST(ChunkMerging, AlignsOverlapsAndFillsGaps) {
    const auto p = processor();
    // No overlap in time: concatenated.
    EXPECT_EQ(ids(p.mergeChunks(tokens({{1, 10}, {2, 11}}), tokens({{3, 12}}), std::nullopt, std::nullopt)),
              (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(ids(p.mergeChunks({}, tokens({{3, 12}}), std::nullopt, std::nullopt)), (std::vector<std::int64_t>{3}));

    // Identical tails: the left's copy, then what follows in the right.
    auto left = tokens({{1, 90}, {2, 100}, {3, 101}, {4, 102}});
    auto right = tokens({{2, 100}, {3, 101}, {4, 102}, {5, 103}});
    right[0].confidence = 0.1f;
    auto merged = p.mergeChunks(left, right, std::nullopt, std::nullopt);
    EXPECT_EQ(ids(merged), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(merged[1].confidence, 0.9f);

    // Case variants of one word match; the left chunk's token stays.
    std::map<std::int64_t, std::int64_t> variants{{20, 20}, {21, 20}};
    EXPECT_EQ(ids(p.mergeChunks(tokens({{7, 99}, {20, 100}, {8, 101}}), tokens({{21, 100}, {8, 101}, {9, 102}}),
                                std::nullopt, variants)),
              (std::vector<std::int64_t>{7, 20, 8, 9}));

    // Between matches the longer gap wins; a tie keeps the left's.
    EXPECT_EQ(ids(p.mergeChunks(tokens({{1, 100}, {11, 101}, {2, 103}, {12, 104}, {3, 106}}),
                                tokens({{1, 100}, {21, 101}, {22, 102}, {2, 103}, {23, 105}, {3, 106}, {4, 107}}),
                                std::nullopt, std::nullopt)),
              (std::vector<std::int64_t>{1, 21, 22, 2, 12, 3, 4}));
}

TEST(ChunkMerging, SeamsDoNotSplitWords) {
    const auto p = processor();
    const std::set<std::int64_t> safe{1, 2, 3, 5};
    // The right token after the last match continues the word: the whole word comes from the right.
    EXPECT_EQ(ids(p.mergeChunks(tokens({{1, 100}, {2, 101}, {3, 102}}),
                                tokens({{1, 100}, {2, 101}, {3, 102}, {4, 103}, {5, 104}}), safe, std::nullopt)),
              (std::vector<std::int64_t>{1, 2, 3, 4, 5}));

    // A one-token overlap window goes to the midpoint cut...
    auto left = tokens({{1, 10}, {6, 60}});
    auto right = tokens({{7, 55}, {8, 80}});
    EXPECT_EQ(ids(p.mergeChunks(left, right, std::nullopt, std::nullopt)), (std::vector<std::int64_t>{1, 8}));
    // ...and with no splice-safe token after the left cut the whole left list stays, while the
    // right still starts at its own cut.
    EXPECT_EQ(ids(p.mergeChunks(left, right, std::set<std::int64_t>{1, 7}, std::nullopt)),
              (std::vector<std::int64_t>{1, 6, 8}));
}

TEST(ChunkMerging, MonotonicTimestamps) {
    auto out = ChunkProcessor::enforceMonotonicTimestamps(tokens({{1, 10}, {2, 12}, {3, 11}, {4, 13}}));
    std::vector<std::int64_t> frames;
    for (const auto& t : out) frames.push_back(t.timestamp);
    EXPECT_EQ(frames, (std::vector<std::int64_t>{10, 12, 12, 13}));
}

class SeamCollapse : public ::testing::Test {
protected:
    Vocabulary vocabulary{{1, mark + "went"}, {2, mark + "to"},    {3, mark + "the"},
                          {4, mark + "The"},  {5, mark + "store"}, {6, mark + "the."},
                          {7, mark + "THE"},  {8, mark + ","},     {9, "y"}};

    std::vector<std::int64_t> collapse(std::vector<std::pair<std::int64_t, std::int64_t>> list) {
        return ids(processor().collapseSeamWordDuplicates(tokens(std::move(list)), vocabulary));
    }
};

TEST_F(SeamCollapse, DropsOneCopyOfACaseDuplicate) {
    using V = std::vector<std::int64_t>;
    EXPECT_EQ(collapse({{1, 0}, {2, 1}, {3, 2}, {4, 5}, {5, 6}}), (V{1, 2, 3, 5}));  // the The store
    EXPECT_EQ(collapse({{6, 0}, {4, 2}, {5, 3}}), (V{6, 4, 5}));                     // the. The store
    EXPECT_EQ(collapse({{3, 0}, {3, 2}}), (V{3, 3}));                                // exact repeat
    EXPECT_EQ(collapse({{4, 0}, {7, 2}}), (V{4}));                                   // The THE
    EXPECT_EQ(collapse({{4, 0}, {3, 2}}), (V{3}));                                   // The the
    EXPECT_EQ(collapse({{3, 0}, {4, 26}}), (V{3, 4}));                               // too far apart
    EXPECT_EQ(collapse({{3, 0}, {8, 1}, {4, 2}}), (V{3, 8, 4}));                     // punctuation between
    EXPECT_EQ(collapse({{3, 0}, {9, 1}, {4, 2}}), (V{3, 9, 4}));                     // "they" is another word
    EXPECT_EQ(collapse({{4, 0}}), (V{4}));
    EXPECT_EQ(ids(processor().collapseSeamWordDuplicates(tokens({{4, 0}, {3, 1}}), {})), (V{4, 3}));
}

}  // namespace
