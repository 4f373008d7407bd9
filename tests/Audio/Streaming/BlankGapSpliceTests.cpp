// Blank-gap splicing: words of previews landed into a window's suspicious blank runs.

#include "Audio/Streaming/StreamingAsrWorker.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace quillmere {
namespace {

using W = StreamingAsrWorker;
using Run = StreamingDecoder::BlankRun;

const sonwright::Vocabulary& words() {
    static const sonwright::Vocabulary table{
        {1, "\u2581the"},      {2, "\u2581went"},     {3, "\u2581a"},
        {4, "\u2581cat"},      {5, "\u2581in"},       {6, "\u2581hat"},
        {7, "\u2581."},        {8, "\u2581There's"},  {9, "\u2581theres"},
        {10, "\u2581meeting"}, {11, "\u2581meting"},  {12, "\u2581silent"},
        {13, "\u2581listen"},  {14, "\u2581listens"}, {15, "\u2581ok"},
        {16, "\u2581dog"},     {17, "\u2581ran"},     {18, "\u2581far"},
        {19, "\u2581fast"},    {20, "\u2581blue"},    {21, "s"},
    };
    return table;
}

StreamingToken t(std::int64_t id, std::int64_t frame) { return {id, frame, 0.9F, std::nullopt}; }

// An unsure blank over [start, end).
Run unsure(std::int64_t start, std::int64_t end) { return Run{start, end, -10.0F, 0.1F, {}, 0, 0}; }
// A long voiced blank over [start, end).
Run longVoiced(std::int64_t start, std::int64_t end) { return Run{start, end, -10.0F, 0.5F, {0.9F}, 2, 0}; }

std::vector<std::int64_t> ids(const std::vector<StreamingToken>& tokens) {
    std::vector<std::int64_t> out;
    for (const auto& token : tokens) out.push_back(token.tokenId);
    return out;
}

struct Splice {
    std::vector<StreamingToken> committed{t(1, 95), t(2, 115)};  // "the" ... "went" around a gap at 100..110
    std::vector<Run> gaps{unsure(100, 110)};
    std::vector<StreamingToken> preview;
    std::vector<std::vector<StreamingToken>> older;
    std::int64_t frontier = std::numeric_limits<std::int64_t>::min();
    bool guards = true;
    bool enabled = true;
    bool history = true;
    bool corroboration = true;
    W::VoicedFraction voiced;

    W::SpliceResult run() const {
        return W::spliceBlankGaps(committed, gaps, preview, 0, frontier, words(), guards, enabled, older, history,
                                  corroboration, 0.15, 8, voiced);
    }
};

TEST(BlankGapSplice, theWordFateRuleKeepsWordsBetweenAnchorsAndDropsRepeatsOfTheirNeighbours) {
    struct Case {
        const char* name;
        std::int64_t neighbour;  // the committed word just before the gap
        std::vector<StreamingToken> preview;
        std::vector<std::int64_t> landed;  // what lands between it and "went"
    };
    const std::vector<Case> cases{
        {"a cat in hat .", 1, {t(3, 101), t(4, 103), t(5, 105), t(6, 107), t(7, 108)}, {4, 5, 6}},
        {"There's next to theres", 9, {t(8, 101), t(4, 103)}, {4}},
        {"only short words", 1, {t(3, 101), t(5, 103), t(15, 105)}, {}},
        {"silent next to listen", 13, {t(12, 103)}, {}},
        {"silent next to listens", 14, {t(12, 103)}, {12}},
        {"meeting next to meting", 11, {t(10, 103)}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Splice s;
        s.committed = {t(c.neighbour, 95), t(2, 115)};
        s.preview = c.preview;
        const auto result = s.run();
        std::vector<std::int64_t> between;
        for (std::size_t i = 1; i + 1 < result.tokens.size(); ++i) between.push_back(result.tokens[i].tokenId);
        EXPECT_EQ(between, c.landed);
        EXPECT_EQ(result.insertedCount, static_cast<std::int64_t>(c.landed.size()));
    }
}

TEST(BlankGapSplice, nothingIsSplicedWhenSwitchedOffWithoutGapsOrBehindTheFrontier) {
    Splice s;
    s.preview = {t(4, 103)};
    s.enabled = false;
    EXPECT_EQ(s.run().insertedCount, 0);
    s.enabled = true;
    s.gaps.clear();
    EXPECT_EQ(s.run().insertedCount, 0);
    s.gaps = {unsure(100, 110)};
    s.frontier = 110;  // the gap ends at the frontier
    EXPECT_EQ(s.run().insertedCount, 0);
    s.frontier = 103;  // only frames after the frontier are filled
    s.preview = {t(4, 103), t(6, 107)};
    const auto result = s.run();
    EXPECT_EQ(result.insertedCount, 1);
    EXPECT_EQ(ids(result.tokens), (std::vector<std::int64_t>{1, 6, 2}));
    s.guards = false;
    s.frontier = std::numeric_limits<std::int64_t>::min();
    s.preview = {t(3, 101)};
    EXPECT_EQ(s.run().insertedCount, 1);  // without guards even a short word lands
}

TEST(BlankGapSplice, committedTokensInsideAGapSplitItIntoSubRuns) {
    EXPECT_EQ(W::blankSubRuns(100, 120, {t(4, 105), t(5, 106)}, 0), (std::vector<W::SubRun>{{100, 105}, {107, 120}}));
    EXPECT_EQ(W::blankSubRuns(100, 120, {t(4, 105), t(5, 106)}, 106), (std::vector<W::SubRun>{{100, 120}}));
    EXPECT_EQ(W::blankSubRuns(100, 120, {{8192, 105, 0.9F, std::nullopt}}, 0), (std::vector<W::SubRun>{{100, 120}}));
    // In a split gap a word that straddles a sub-run's edge is not taken.
    Splice s;
    s.gaps = {unsure(100, 120)};
    s.committed = {t(1, 95), t(16, 105), t(2, 125)};
    s.preview = {t(4, 104), t(21, 105), t(17, 110)};  // "cats" over frames 104 and 105, then "ran"
    const auto result = s.run();
    EXPECT_EQ(ids(result.tokens), (std::vector<std::int64_t>{1, 16, 17, 2}));
}

TEST(BlankGapSplice, corroborationVetoesWordsOtherPreviewsReadDifferently) {
    Splice s;
    s.gaps = {unsure(100, 120)};
    s.committed = {t(1, 90), t(2, 130)};
    // Three previews heard three different words at frame 105: each is contradicted by the other
    // two, so the newest one's block, with no content word standing, is denied.
    s.preview = {t(16, 105)};
    s.older = {{t(20, 90), t(19, 105), t(2, 130)}, {t(20, 90), t(18, 105), t(2, 130)}};
    EXPECT_EQ(s.run().insertedCount, 0);
    // A preview that heard the same word nearby vouches for it.
    s.older[1] = {t(20, 90), t(16, 104), t(2, 130)};
    const auto vouched = s.run();
    EXPECT_EQ(vouched.insertedCount, 1);
    EXPECT_EQ(ids(vouched.tokens), (std::vector<std::int64_t>{1, 16, 2}));
    // With two previews corroboration is never consulted: the newest fills.
    s.older = {{t(20, 90), t(19, 105), t(2, 130)}};
    EXPECT_EQ(ids(s.run().tokens), (std::vector<std::int64_t>{1, 16, 2}));
}

TEST(BlankGapSplice, theCandidateWithMoreTokensWinsAndTheNewerOnATie) {
    Splice s;
    s.corroboration = false;
    s.preview = {t(4, 103)};
    s.older = {{t(16, 102), t(17, 104), t(18, 106)}};
    EXPECT_EQ(ids(s.run().tokens), (std::vector<std::int64_t>{1, 16, 17, 18, 2}));
    s.older = {{t(16, 103)}};
    EXPECT_EQ(ids(s.run().tokens), (std::vector<std::int64_t>{1, 4, 2}));
    s.history = false;
    s.older = {{t(16, 102), t(17, 104), t(18, 106)}};
    EXPECT_EQ(ids(s.run().tokens), (std::vector<std::int64_t>{1, 4, 2}));
}

TEST(BlankGapSplice, aLongVoicedBlankNeedsEnoughVoiceAndEnoughTokens) {
    struct Case {
        double fraction;
        std::vector<StreamingToken> preview;
        std::int64_t inserted;
    };
    // The gap spans frames 100..120: 20 frames.
    const std::vector<Case> cases{
        {0.3, {t(4, 105), t(16, 110)}, 0},  // 6 voiced frames
        {0.5, {t(4, 105)}, 0},              // 1 token over 10 voiced frames
        {0.5, {t(4, 105), t(16, 110)}, 2},  // 0.2 tokens per voiced frame
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fraction);
        Splice s;
        s.gaps = {longVoiced(100, 120)};
        s.committed = {t(1, 90), t(2, 130)};
        s.preview = c.preview;
        s.voiced = [&](std::int64_t, std::int64_t) -> std::optional<double> { return c.fraction; };
        EXPECT_EQ(s.run().insertedCount, c.inserted);
    }
}

}  // namespace
}  // namespace quillmere
