#include "Sonwright/ASR/AsrManager.hpp"

#include "Sonwright/support/LogCapture.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

using namespace sonwright;

namespace {

using Ids = std::vector<std::int64_t>;
const std::string mark = "\u2581";

class TokenOperations : public ::testing::Test {
protected:
    TokenOperations() {
        asr->setVocabulary({{1, mark + "Hello"}, {2, mark + "world"}, {3, "."}, {4, ""}, {5, mark + "a"}, {6, "b"}});
    }

    std::vector<std::pair<double, double>> spans(const Ids& ids, const Ids& frames, const Ids& durations = {}) {
        std::vector<std::pair<double, double>> out;
        for (const auto& t : asr->createTokenTimings(ids, frames, std::vector<float>(ids.size(), 0.5f), durations)) {
            out.emplace_back(t.startTime, t.endTime);
        }
        return out;
    }

    quillmere::testing::ScopedEnv delay{"TDT_EMISSION_DELAY_FRAMES", std::nullopt};
    std::shared_ptr<AsrManager> asr = AsrManager::create();
    sonwright::testing::LogCapture logs;
};

void expectSpans(const std::vector<std::pair<double, double>>& actual,
                 const std::vector<std::pair<double, double>>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        EXPECT_NEAR(actual[i].first, expected[i].first, 1e-9) << i;
        EXPECT_NEAR(actual[i].second, expected[i].second, 1e-9) << i;
    }
}

TEST_F(TokenOperations, TextFromPieces) {
    EXPECT_EQ(asr->convertTokensToText({1, 2, 3}), "Hello world.");
    EXPECT_EQ(asr->convertTokensToText({1, 99, 4, 2}), "Hello world");
    EXPECT_EQ(asr->convertTokensToText({}), "");
    EXPECT_EQ(AsrManager::normalizedTimingToken(mark + "a" + mark), " a ");
}

TEST_F(TokenOperations, Confidence) {
    EXPECT_FLOAT_EQ(asr->calculateConfidence(2, true, {0.9f, 0.7f}), 0.1f);
    EXPECT_FLOAT_EQ(asr->calculateConfidence(2, false, {0.9f, 0.7f}), 0.8f);
    EXPECT_FLOAT_EQ(asr->calculateConfidence(2, false, {0.02f, 0.04f}), 0.1f);
    EXPECT_FLOAT_EQ(asr->calculateConfidence(3, false, {0.9f, 0.7f}), 0.5f);
    EXPECT_EQ(logs.countContaining("Expected token confidences but got none - this should not happen"), 1u);
}

TEST_F(TokenOperations, Timings) {
    expectSpans(spans({5, 6}, {10, 12}), {{0.72, 0.88}, {0.88, 0.96}});
    expectSpans(spans({5}, {0}), {{0.0, 0.08}});
    expectSpans(spans({5, 6}, {5, 9}, {3, 0}), {{0.32, 0.56}, {0.64, 0.72}});
    // Equal frames keep their order; the first ends one frame after its start.
    auto same = asr->createTokenTimings({5, 6}, {4, 4}, {0.5f, 0.5f}, {});
    EXPECT_EQ(same[0].tokenId, 5);
    EXPECT_NEAR(same[0].endTime, same[0].startTime + 0.08, 1e-9);
    // Unsorted input is sorted by frame; unknown ids are named after their number.
    auto sorted = asr->createTokenTimings({6, 77}, {9, 3}, {0.5f, 0.25f}, {});
    EXPECT_EQ(sorted[0].token, "token_77");
    EXPECT_EQ(sorted[1].token, "b");
    EXPECT_EQ(sorted[0].confidence, 0.25f);
    EXPECT_EQ(asr->createTokenTimings({5}, {1}, {0.5f}, {}).front().token, " a");
    // Frames one short of the tokens: no timings.
    EXPECT_TRUE(asr->createTokenTimings({5, 6}, {1}, {0.5f, 0.5f}, {}).empty());
}

TEST_F(TokenOperations, EmissionDelayFromTheEnvironment) {
    struct Case {
        std::optional<std::string> value;
        double start;  // of a token at frame 10
    };
    for (const auto& c : std::vector<Case>{{"0", 0.8},
                                           {"-2", 0.96},
                                           {"+2", 0.64},
                                           {"abc", 0.72},
                                           {"", 0.72},
                                           {"99999999999999999999", 0.72},
                                           {"+-1", 0.72},
                                           {std::nullopt, 0.72}}) {
        quillmere::testing::ScopedEnv env("TDT_EMISSION_DELAY_FRAMES", c.value);
        EXPECT_NEAR(spans({5}, {10})[0].first, c.start, 1e-9) << c.value.value_or("(unset)");
    }
}

TEST_F(TokenOperations, DuplicateRemovalBetweenWindows) {
    auto r = asr->removeDuplicateTokenSequence({1, 2, 5, 6, 7}, {5, 6, 7, 8}, 3);
    EXPECT_EQ(r.deduped, (Ids{8}));
    EXPECT_EQ(r.removedCount, 3);
    // Overlaps below two are never exact; the bounded search decides then.
    r = asr->removeDuplicateTokenSequence({1, 2, 5, 6, 7}, {5, 6, 7, 8}, 1);
    EXPECT_EQ(r.deduped, (Ids{8}));
    EXPECT_EQ(r.removedCount, 3);
    // A repeated punctuation token goes first, then overlaps are sought in the rest.
    r = asr->removeDuplicateTokenSequence({9, 15, 7883}, {7883, 15, 16}, 5);
    EXPECT_EQ(r.deduped, (Ids{15, 16}));
    EXPECT_EQ(r.removedCount, 1);
    // Frames that are too far apart are not the same tokens.
    r = asr->removeDuplicateTokenSequence({5, 6}, {5, 6, 8}, 4, Ids{10, 11}, Ids{100, 101, 102}, 25);
    EXPECT_EQ(r.deduped, (Ids{5, 6, 8}));
    EXPECT_EQ(r.removedCount, 0);
    r = asr->removeDuplicateTokenSequence({5, 6}, {5, 6, 8}, 4, Ids{10, 11}, Ids{20, 21, 22}, 25);
    EXPECT_EQ(r.removedCount, 2);
}

}  // namespace
