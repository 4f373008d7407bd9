#include "Audio/ScopedTunables.hpp"
#include "Audio/Streaming/CommitCensus.hpp"
#include "Audio/Streaming/PieceTokens.hpp"
#include "Utilities/CapturedLog.hpp"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

using sonwright::AudioSource;

TEST(CommitCensus, reportsTokensAMergeMadeDisappearAndWhatStandsOverThem) {
    testing::PieceTokens pieces;
    auto before = pieces({"▁the", "▁cat", "<b>", "▁sat"}, 10);  // frames 10..13
    auto after = pieces({"▁the", "▁hat", "▁sat"}, 10);
    after[1].frameIndex = 11;
    after[2].frameIndex = 13;
    const auto line = CommitCensus::censusLine(before, after, 4, "acc", AudioSource::microphone, pieces.vocabulary());
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "🩸 [CommitCensus:4:microphone:acc] removed 2 (1 non-blank) frames 11-12, kept 1 non-blank over "
                     "that span: «cat» → «hat»");
}

TEST(CommitCensus, countsTokensAsAMultiset) {
    testing::PieceTokens pieces;
    const std::vector<StreamingToken> twice{{pieces.idOf("▁a"), 10, 0.9F, std::nullopt},
                                            {pieces.idOf("▁a"), 10, 0.8F, std::nullopt}};
    const std::vector<StreamingToken> once{twice.front()};
    const auto line = CommitCensus::censusLine(twice, once, 1, "new", AudioSource::system, pieces.vocabulary());
    ASSERT_TRUE(line);
    EXPECT_NE(line->find("removed 1 (1 non-blank) frames 10-10, kept 1 non-blank"), std::string::npos) << *line;
}

TEST(CommitCensus, saysNothingWhenEveryTokenSurvived) {
    testing::PieceTokens pieces;
    const auto old = pieces({"▁one", "▁two"});
    auto grown = old;
    grown.push_back({pieces.idOf("▁three"), 5, 0.9F, std::nullopt});
    EXPECT_FALSE(CommitCensus::censusLine(old, grown, 2, "acc", AudioSource::system, pieces.vocabulary()));
    EXPECT_FALSE(CommitCensus::censusLine({}, grown, 2, "new", AudioSource::system, pieces.vocabulary()));

    testing::CapturedLog log;
    CommitCensus::logCommitCensus(old, {}, 3, "acc", AudioSource::system, pieces.vocabulary());
    EXPECT_EQ(log.matching("[CommitCensus:3:system:acc] removed 2").size(), 1U);
}

TEST(CommitCensus, isSwitchedOnOnlyByExactlyOne) {
    for (const auto& [value, on] : std::vector<std::pair<std::optional<std::string>, bool>>{
             {std::nullopt, false}, {"true", false}, {"0", false}, {"1", true}}) {
        testing::ScopedTunables env({{"QUILLMERE_COMMIT_CENSUS", value}});
        EXPECT_EQ(CommitCensus::commitCensusEnabled(), on) << value.value_or("<unset>");
    }
}

}  // namespace
}  // namespace quillmere
