#include "Audio/ScopedTunables.hpp"
#include "Audio/Streaming/TimestampMerger.hpp"
#include "MergerFixtures.hpp"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

using testing::PieceVocabulary;
using TM = TimestampMerger;
const std::string W = "\u2581";

struct Emitted {
    std::string emitted, contested, suppressed;
};

Emitted emit(PieceVocabulary& v, const TokenList& keep, const TokenList& drop, bool deprecated = false,
             std::optional<std::int64_t> edge = std::nullopt, bool withVocabulary = true) {
    const auto e = TM::emitWithExclusiveFrameCoverage(keep, drop, TM::blankId, withVocabulary ? v.ptr() : nullptr, edge,
                                                      deprecated);
    return {v.pieces(e.emitted), v.pieces(e.contestedDrop), v.pieces(e.edgeSuppressed)};
}

TEST(TimestampMergerEmission, TrivialCases) {
    PieceVocabulary v;
    const auto keep = v.tokens({{W + "budget", 10}});
    const auto drop = v.tokens({{W + "report", 2}});
    EXPECT_EQ(emit(v, keep, {}).emitted, W + "budget|");
    EXPECT_EQ(emit(v, {}, drop).emitted, "");
    const auto blanks = v.tokens({{"", 10}, {"", 11}});
    const auto e = emit(v, blanks, drop);
    EXPECT_EQ(e.emitted, "__");
    EXPECT_EQ(e.contested, W + "report|");
}

TEST(TimestampMergerEmission, WordsOutsideTheKeepAreReinjectedUnlessTheyCompete) {
    PieceVocabulary v;
    const auto keep = v.tokens({{W + "budget", 10}, {"s", 12}});
    EXPECT_EQ(emit(v, keep, v.tokens({{W + "report", 5}})).emitted, W + "report|" + W + "budget|s|");
    EXPECT_EQ(emit(v, keep, v.tokens({{W + "report", 5}}), true).contested, W + "report|");
    // A shared id or one token inside the keep's span contests the whole word.
    EXPECT_EQ(emit(v, keep, v.tokens({{W + "report", 2}, {"s", 3}})).contested, W + "report|s|");
    EXPECT_EQ(emit(v, keep, v.tokens({{W + "report", 2}, {"ing", 11}})).contested, W + "report|ing|");
    // A bare boundary with blanks is contested without a record.
    EXPECT_EQ(emit(v, keep, v.tokens({{W, 2}, {"", 3}})).contested, W + "|");
    EXPECT_EQ(emit(v, keep, v.tokens({{W + "report", 13}})).emitted, W + "budget|s|" + W + "report|");
    EXPECT_EQ(emit(v, keep, v.tokens({{W + "report", 12}})).contested, W + "report|");
    // Without a vocabulary each token stands alone; blanks vanish.
    const auto plain =
        emit(v, keep, v.tokens({{W + "report", 2}, {"", 3}, {"x", 11}, {"y", 20}}), false, std::nullopt, false);
    EXPECT_EQ(plain.emitted, W + "report|" + W + "budget|s|y|");
    EXPECT_EQ(plain.contested, "x|");
}

TEST(TimestampMergerEmission, PhrasesGlueAndJunctions) {
    PieceVocabulary v;
    const auto keep = v.tokens({{W + "zulu", 10}});
    const auto phrase = emit(v, keep, v.tokens({{W + "alpha", 0}, {W + "the", 2}, {W + "bravo", 4}}));
    EXPECT_EQ(phrase.emitted, W + "alpha|" + W + "the|" + W + "bravo|" + W + "zulu|");
    EXPECT_EQ(phrase.contested, "");

    const auto glue = emit(v, v.tokens({{"ing", 10}, {W + "walks", 11}}), v.tokens({{W + "report", 2}}));
    EXPECT_EQ(glue.emitted, W + "report|" + W + "walks|");
    EXPECT_EQ(glue.contested, "ing|");
    EXPECT_EQ(emit(v, v.tokens({{"ing", 10}, {"ly", 11}}), v.tokens({{W + "report", 2}})).emitted,
              W + "report|ing|ly|");

    const auto junction = emit(v, v.tokens({{W + "the", 10}, {W + "conversation", 12}}),
                               v.tokens({{W + "conversat", 12}, {W + "tomorrow", 20}}));
    EXPECT_EQ(junction.emitted, W + "the|" + W + "conversat|" + W + "tomorrow|");
    EXPECT_EQ(junction.contested, W + "conversation|");
}

TEST(TimestampMergerEmission, RightEdgeTruncationIsSuppressed) {
    PieceVocabulary v;
    const auto keep = v.tokens({{W + "conversation", 104}});
    const auto cut = v.tokens({{W + "convers", 100, 0.5F}});
    const auto e = emit(v, keep, cut, false, 96);
    EXPECT_EQ(e.suppressed, W + "convers|");
    EXPECT_EQ(e.emitted, W + "conversation|");
    EXPECT_EQ(emit(v, keep, v.tokens({{W + "convers", 91, 0.5F}}), false, 90).suppressed, "");
    const auto noEdge = emit(v, keep, cut, false, std::nullopt);
    EXPECT_EQ(noEdge.contested, W + "convers|");
    EXPECT_EQ(noEdge.suppressed, "");
    {
        testing::ScopedTunables off{{"QUILLMERE_ASR_MERGE_EDGE_TRUNCATION", "0"}};
        EXPECT_EQ(emit(v, keep, cut, false, 96).suppressed, "");
    }
    // From two words on the joined text may equal the keep's first word.
    const auto today = v.tokens({{W + "today", 104}});
    EXPECT_EQ(emit(v, today, v.tokens({{W + "to", 95, 0.5F}, {W + "day", 100, 0.5F}}), false, 96).suppressed,
              W + "to|" + W + "day|");
    EXPECT_EQ(emit(v, today, v.tokens({{W + "today", 100, 0.5F}}), false, 96).suppressed, "");

    const auto spans = [&](const TokenList& drop) { return TM::surfaceWordSpans(drop, v.table()); };
    const auto crammed = v.tokens({{W + "con", 100}, {"ver", 101}, {"sa", 102}});
    EXPECT_TRUE(TM::rightEdgeTruncationRun(spans(crammed), crammed, 104, "conversation", 0.9F, 100, TM::blankId));
    const auto spread = v.tokens({{W + "con", 100}, {"ver", 101}, {"sa", 103}});
    EXPECT_FALSE(TM::rightEdgeTruncationRun(spans(spread), spread, 104, "conversation", 0.9F, 100, TM::blankId));
    EXPECT_FALSE(TM::truncationSharesPrefix("gonna", "gonna", false));
    EXPECT_TRUE(TM::truncationSharesPrefix("phone", "fonetic", false));
}

TEST(TimestampMergerEmission, AnchorWordsAndRescueGuards) {
    PieceVocabulary v;
    const auto committed = v.tokens({{W + "re", 1}, {"", 2}, {"po", 3}});
    const auto emitted = v.tokens({{"rt", 4}});
    EXPECT_EQ(v.pieces(TM::anchorWordPrefix(emitted[0], emitted, committed, v.ptr())), W + "re|po|rt|");
    EXPECT_EQ(TM::anchorWordPrefix(emitted[0], emitted, v.tokens({{"po", 3}}), v.ptr()).size(), 1U);
    const auto long9 = v.words({W + "a", "b", "c", "d", "e", "f", "g", "h", "i"}, 0);
    EXPECT_EQ(TM::anchorWordPrefix(long9.back(), long9, {}, v.ptr()).size(), 1U);

    const auto figure = v.tokens({{"5", 10}});
    const auto accFigure = v.tokens({{W + "five", 10}});
    const auto newFigure = v.tokens({{W + "5", 10}, {W + "dollars", 11}});
    EXPECT_FALSE(TM::needsContentWordEmptyRescue(v.tokens({{",", 10}}), {}, {}, v.ptr(), {}));
    EXPECT_FALSE(TM::needsContentWordEmptyRescue(figure, accFigure, newFigure, v.ptr(), {}));
    EXPECT_TRUE(
        TM::needsContentWordEmptyRescue(v.tokens({{",", 10}}), v.tokens({{W + "budget", 10}}), {}, v.ptr(), {}));
    // A continuation of the anchor's word is not a lost word.
    EXPECT_FALSE(TM::needsContentWordEmptyRescue(v.tokens({{"get", 11}}), v.tokens({{W + "budget", 10}}), {}, v.ptr(),
                                                 v.tokens({{W + "bud", 10}})));
    EXPECT_TRUE(TM::needsContentWordEmptyRescue({}, v.tokens({{"x", 1}}), {}, nullptr, {}));
}

}  // namespace
}  // namespace quillmere
