#include "Audio/ScopedTunables.hpp"
#include "Audio/Streaming/SeamLedger.hpp"
#include "Audio/Streaming/SeamLedgerReplay.hpp"
#include "Core/AtomicFile.hpp"
#include "MergerFixtures.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace quillmere {
namespace {

using Replay = SeamLedgerReplay;
using Line = Replay::Line;
using Policy = TimestampMerger::GapPolicy;
const std::string W = "\u2581";

Json run(const TokenList& tokens) { return SeamLedger::TokenRun(tokens).toJson(); }

Line line(const std::string& kind, Json d, std::int64_t seq = 0) {
    Json j;
    j["kind"] = kind;
    j["ch"] = "mic";
    j["file"] = "talk";
    j["seq"] = seq;
    j["d"] = std::move(d);
    return {kind, seq, j.dump()};
}
Line mergeRecord(const TokenList& accumulated, const TokenList& window, std::int64_t osf = 0) {
    return line("merge", {{"w", 1},
                          {"osf", osf},
                          {"accHash", SeamLedger::streamHash(accumulated)},
                          {"accLen", accumulated.size()},
                          {"path", "lcs"},
                          {"newChunk", run(window)}});
}
Line commit(const std::string& op, std::int64_t p, std::int64_t s, const TokenList& t, Json ap = Json::array(),
            Json asx = Json::array()) {
    return line("commit",
                {{"op", op}, {"src", "test"}, {"p", p}, {"s", s}, {"t", run(t)}, {"n", 0}, {"ap", ap}, {"asx", asx}});
}

class SeamLedgerReplayTest : public ::testing::Test {
protected:
    testing::PieceVocabulary v;
    const TokenList window = v.tokens({{W + "we", 10}, {W + "go", 14}, {W + "home", 20}});
};

TEST_F(SeamLedgerReplayTest, ReadsLinesAndTheMainStream) {
    testing::TempDir dir;
    std::ofstream(dir / "talk.mic.jsonl") << "{\"kind\":\"window\",\"seq\":0,\"d\":{}}\n\n"
                                          << "{\"kind\":\"final\",\"seq\":1}\n"
                                          << "not json\n{\"seq\":2}\n{\"kind\":\"merge\",\"seq\":2.5}\n"
                                          << "{\"kind\":\"repair\",\"seq\":3}\n{\"kind\":\"final\",\"seq\":4}\n"
                                          << "{\"kind\":\"gate\",\"seq\":5}";  // no newline at the end
    auto lines = Replay::lines(dir / "talk.mic.jsonl");
    ASSERT_EQ(lines.size(), 5U);
    EXPECT_EQ(lines[4].kind, "gate");
    EXPECT_EQ(lines[4].raw, "{\"kind\":\"gate\",\"seq\":5}");
    EXPECT_EQ(Replay::mainStream(lines).size(), 2U);  // through the first "final"
    lines.erase(lines.begin() + 1);
    lines.erase(lines.begin() + 2);
    EXPECT_EQ(Replay::mainStream(lines).size(), 3U);  // no final: every line

    std::ofstream(dir / "cut.jsonl") << "{\"kind\":\"window\",\"seq\":0}\n{\"kind\":\"mer";
    EXPECT_EQ(Replay::lines(dir / "cut.jsonl").size(), 1U);
    EXPECT_THROW(Replay::lines(dir / "missing.jsonl"), FileError);
}

TEST_F(SeamLedgerReplayTest, BodiesDecodeStrictly) {
    const auto merge = Replay::body<Replay::MergeBody>(mergeRecord({}, window, 7));
    ASSERT_TRUE(merge);
    EXPECT_EQ(merge->osf, 7);
    EXPECT_EQ(merge->newChunk.tokens(), window);
    EXPECT_FALSE(Replay::body<Replay::CommitBody>(mergeRecord({}, window)));  // keys missing
    EXPECT_FALSE(Replay::body<Replay::MergeBody>(line("merge", {{"w", "1"}})));
    auto wrongType = mergeRecord({}, window);
    wrongType.raw.replace(wrongType.raw.find("\"osf\":0"), 7, "\"osf\":\"0\"");
    EXPECT_FALSE(Replay::body<Replay::MergeBody>(wrongType));

    const Replay::TokenRun uneven{{1, 2, 3}, {10, 11}, {0.5F, 0.5F, 0.5F}};
    EXPECT_EQ(uneven.tokens().size(), 2U);
    const auto final = Replay::body<Replay::FinalBody>(
        line("final", {{"words", {"we", "go"}}, {"wf0", {10, 14}}, {"wf1", {10, 14}}, {"tok", run(window)}}));
    ASSERT_TRUE(final);
    EXPECT_EQ(final->words, (std::vector<std::string>{"we", "go"}));
    // Anchors may be absent.
    const auto bare = Replay::body<Replay::CommitBody>(
        line("commit", {{"op", "x"}, {"src", "y"}, {"p", 0}, {"s", 0}, {"t", run({})}, {"n", 0}}));
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->ap);
}

TEST_F(SeamLedgerReplayTest, VocabularyKeysAreDecimalIds) {
    testing::TempDir dir;
    EXPECT_TRUE(Replay::loadVocabulary(dir.path()).empty());
    writeFileAtomically(dir / "vocab.json", R"({"12a": "x", "+12": "a", "7": "b", "": "c", "-3": "d"})");
    const auto table = Replay::loadVocabulary(dir.path());
    EXPECT_EQ(table.size(), 3U);
    EXPECT_EQ(table.at(12), "a");
    EXPECT_EQ(table.at(-3), "d");
    writeFileAtomically(dir / "vocab.json", R"({"1": "a", "2": 5})");
    EXPECT_TRUE(Replay::loadVocabulary(dir.path()).empty());
    writeFileAtomically(dir / "vocab.json", "[1]");
    EXPECT_TRUE(Replay::loadVocabulary(dir.path()).empty());
}

TEST_F(SeamLedgerReplayTest, MergesPairWithTheirRecords) {
    TimestampMerger::setGapPolicy(Policy::longerSpan);
    auto result = Replay::remerge({}, v.table(), Policy::preferNew);
    EXPECT_TRUE(result.tokens.empty());
    EXPECT_EQ(result.merges, 0);
    EXPECT_EQ(TimestampMerger::gapPolicy(), Policy::longerSpan);

    // The first merge onto an empty stream; a second merge commit has no record left.
    result = Replay::remerge({mergeRecord({}, window), commit("merge", 0, 0, window), commit("finalMerge", 0, 0, {})},
                             v.table(), Policy::preferNew);
    EXPECT_EQ(result.tokens, window);
    EXPECT_EQ(result.merges, 1);
    EXPECT_EQ(result.skippedMutations, 1);
    EXPECT_EQ(TimestampMerger::gapPolicy(), Policy::longerSpan);
    TimestampMerger::setGapPolicy(Policy::production);

    // Of two records the later is merged; a record that does not decode leaves its commit unmatched.
    const TokenList other = v.tokens({{W + "they", 10}});
    result = Replay::remerge({mergeRecord({}, other), mergeRecord({}, window), commit("merge", 0, 0, {})}, v.table(),
                             Policy::production);
    EXPECT_EQ(result.tokens, window);
    result = Replay::remerge({line("merge", {{"w", 1}}), commit("merge", 0, 0, {})}, v.table(), Policy::production);
    EXPECT_EQ(result.merges, 0);
    EXPECT_EQ(result.skippedMutations, 1);
}

TEST_F(SeamLedgerReplayTest, MutationsApplyWhileTheirAnchorsFit) {
    const TokenList fix = v.tokens({{W + "went", 14}});
    const auto start = std::vector<Line>{mergeRecord({}, window), commit("merge", 0, 0, {})};
    const auto with = [&](std::vector<Line> more) {
        auto all = start;
        all.insert(all.end(), more.begin(), more.end());
        return Replay::remerge(all, v.table(), Policy::production);
    };
    // Replace the middle token: prefix anchor on "we", suffix anchor on "home".
    auto result = with({commit("repairSeam", 1, 1, fix, {window[0].tokenId, 10}, {window[2].tokenId, 20})});
    EXPECT_EQ(v.pieces(result.tokens), W + "we|" + W + "went|" + W + "home|");
    EXPECT_EQ(result.skippedMutations, 0);
    // A prefix anchor that no longer matches.
    result = with({commit("repairSeam", 1, 1, fix, {window[1].tokenId, 10}, {window[2].tokenId, 20})});
    EXPECT_EQ(result.tokens, window);
    EXPECT_EQ(result.skippedMutations, 1);
    // p = 0 with an empty prefix anchor fits without looking at the suffix anchor.
    result = with({commit("repairSeam", 0, 1, fix, Json::array(), {999, 999})});
    EXPECT_EQ(v.pieces(result.tokens), W + "went|" + W + "home|");
    // More kept tokens than the stream has.
    EXPECT_EQ(with({commit("repairSeam", 2, 2, fix)}).skippedMutations, 1);

    // Once diverged (the record's stream hash differs), an edit open on one side is skipped.
    auto diverged = start;
    diverged.push_back(mergeRecord(v.tokens({{W + "x", 1}}), {}));
    diverged.push_back(commit("merge", 0, 0, {}));
    diverged.push_back(commit("repairSeam", 0, 1, fix, Json::array(), Json::array()));
    result = Replay::remerge(diverged, v.table(), Policy::production);
    EXPECT_EQ(result.merges, 2);
    EXPECT_EQ(result.skippedMutations, 1);
    EXPECT_EQ(result.tokens, window);

    // Merges-only mode ignores mutations altogether; only exactly "1" switches it on.
    {
        testing::ScopedTunables on{{"QUILLMERE_REMERGE_MERGES_ONLY", "1"}};
        result = Replay::remerge({commit("repairSeam", 0, 0, fix), commit("repairSeam", 5, 5, fix)}, v.table(),
                                 Policy::production);
        EXPECT_TRUE(result.tokens.empty());
        EXPECT_EQ(result.skippedMutations, 0);
    }
    testing::ScopedTunables other{{"QUILLMERE_REMERGE_MERGES_ONLY", "true"}};
    EXPECT_FALSE(Replay::mergesOnly());
    EXPECT_EQ(Replay::remerge({commit("repairSeam", 5, 5, fix)}, v.table(), Policy::production).skippedMutations, 1);
}

TEST_F(SeamLedgerReplayTest, ALiveRunsLedgerIsRebuiltByItsMerges) {
    testing::TempDir dir;
    SeamLedger::setTestOverrideDirectory(dir.path());
    auto ledger = SeamLedger::scope("round", "mic");
    ASSERT_TRUE(ledger);
    std::vector<AmbiguityGap> gaps;
    const TokenList first = v.tokens({{W + "we", 10}, {W + "went", 30}, {W + "to", 60}, {W + "the", 90}});
    const TokenList second = v.tokens({{W + "to", 60}, {W + "the", 90}, {W + "shop", 130}, {W + "today", 170}});
    const TokenList one = TimestampMerger::merge({}, first, 0, &v.table(), ledger.get(), gaps);
    ledger->commitDelta("merge", "primary", {}, one, false);
    const TokenList two = TimestampMerger::merge(one, second, 50, &v.table(), ledger.get(), gaps);
    ledger->commitDelta("merge", "primary", one, two, false);
    TokenList edited = two;
    edited.erase(edited.begin() + 1);
    ledger->commitDelta("repairSeam", "seam", two, edited, false);
    ledger->final({{}, {}, {}, SeamLedger::TokenRun(edited)});
    ledger->close();
    SeamLedger::setTestOverrideDirectory(std::nullopt);

    const auto lines = Replay::mainStream(Replay::lines(dir / "round.mic.jsonl"));
    EXPECT_EQ(Replay::replayCommits(lines), edited);
    const auto result = Replay::remerge(lines, v.table(), Policy::production);
    EXPECT_EQ(result.merges, 2);
    EXPECT_EQ(result.skippedMutations, 0);
    EXPECT_EQ(result.tokens, edited);
    const auto final = Replay::body<Replay::FinalBody>(lines.back());
    ASSERT_TRUE(final);
    EXPECT_EQ(final->tok.tokens(), edited);
}

}  // namespace
}  // namespace quillmere
