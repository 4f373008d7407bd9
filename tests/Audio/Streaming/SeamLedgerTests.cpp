#include "Audio/Streaming/SeamLedger.hpp"
#include "Core/AtomicFile.hpp"
#include "MergerFixtures.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using testing::token;

class SeamLedgerTest : public ::testing::Test {
protected:
    void SetUp() override { SeamLedger::setTestOverrideDirectory(dir.path()); }
    void TearDown() override { SeamLedger::setTestOverrideDirectory(std::nullopt); }

    std::vector<SeamLedgerReader::Envelope> read(const std::string& name) {
        return SeamLedgerReader::readScope(dir.path() / name);
    }
    static SeamLedger::CommitRecord delta(const std::vector<StreamingToken>& before,
                                          const std::vector<StreamingToken>& after, bool force, bool* written) {
        testing::TempDir folder;
        SeamLedger::setTestOverrideDirectory(folder.path());
        SeamLedger ledger;
        ledger.begin("delta", "mono");
        ledger.commitDelta("merge", "w1", before, after, force);
        ledger.close();
        const auto lines = SeamLedgerReader::readScope(folder.path() / "delta.mono.jsonl");
        *written = !lines.empty();
        SeamLedger::CommitRecord r;
        if (lines.empty()) return r;
        const auto& d = lines[0].d;
        r.p = d["p"].get<std::int64_t>();
        r.s = d["s"].get<std::int64_t>();
        r.n = d["n"].get<std::int64_t>();
        r.t.ids = d["t"]["ids"].get<std::vector<std::int64_t>>();
        r.ap = d["ap"].get<std::vector<std::int64_t>>();
        r.asx = d["asx"].get<std::vector<std::int64_t>>();
        return r;
    }

    testing::TempDir dir;
};

TEST_F(SeamLedgerTest, EveryRecordKindRoundTripsThroughTheReader) {
    SeamLedger ledger;
    ledger.begin("meeting", "mono");
    const std::vector<StreamingToken> tokens{token(5, 10, 0.9F), token(6, 12, 0.5F)};
    EXPECT_EQ(ledger.recordWindow(SeamLedger::WindowKind::primary, tokens, 100, 12.5, false,
                                  {{"$", "25", "\u2581dollars", 3, 7}}),
              1);
    EXPECT_EQ(ledger.recordWindow(SeamLedger::WindowKind::preview, {}, 0, 1, true, {}), 2);
    EXPECT_EQ(ledger.currentWindowId(), 2);
    SeamLedger::MergeRecord merge;
    merge.w = ledger.currentWindowId();
    merge.osf = 118;
    merge.accHash = SeamLedger::streamHash(tokens);
    merge.accLen = 2;
    merge.path = "lcs";
    merge.newChunk = SeamLedger::TokenRun(tokens);
    SeamLedger::GapRecord gap;
    gap.f = 10;
    gap.pick = "insert_acc";
    gap.rule = "unitCount";
    gap.rescue = "none";
    gap.path = "lcs";
    gap.acc = SeamLedger::TokenRun(tokens);
    merge.gaps.push_back(gap);
    ledger.merge(merge);
    ledger.commitDelta("merge", "w2", tokens, {tokens[0], token(7, 12, 0.4F)}, false);
    ledger.advance({3, "nominal", 151040, 151040, 236});
    ledger.vad({4096, 16000, {0.1F, 0.9F}});
    ledger.gate(SeamLedger::GateRecord("caseVariantDedupe", {tokens[1]}, {}, {}, {}, {}, std::nullopt,
                                       "collapseCaseVariantSeamDuplicates"));
    SeamLedger::RepairRecord rejected;
    rejected.cls = "voicedHole";
    rejected.outcome = "rejected";
    rejected.skip = "finalizedWhileDecoding";
    rejected.note = "1 hole(s) decoded, 2 token(s) discarded";
    ledger.repair(rejected);
    ledger.final({{"hello"},
                  {SeamLedger::secondsToFrames(0.04)},
                  {SeamLedger::secondsToFrames(0.119)},
                  SeamLedger::TokenRun(tokens)});
    // After the final record only repairs, gates and further finals are written.
    ledger.recordWindow(SeamLedger::WindowKind::finalize, tokens, 0, 1, false, {});
    ledger.commitDelta("eofTrim", "eofTrim", tokens, {}, true);
    ledger.repair(rejected);
    ledger.finish();

    const auto lines = read("meeting.mono.jsonl");
    std::vector<std::string> kinds;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        kinds.push_back(lines[i].kind);
        EXPECT_EQ(lines[i].seq, static_cast<std::int64_t>(i));
        EXPECT_EQ(lines[i].ch, "mono");
        EXPECT_EQ(lines[i].file, "meeting");
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"window", "window", "merge", "commit", "advance", "vad", "gate",
                                               "repair", "final", "repair"}));
    const auto& window = lines[0].d;
    EXPECT_EQ(window["kind"], "primary");
    EXPECT_EQ(window["f0"], 10);
    EXPECT_EQ(window["f1"], 12);
    EXPECT_EQ(window["cur"][0]["f"], 107);
    EXPECT_EQ(SeamLedgerReader::tokens(window["tok"]), tokens);
    EXPECT_EQ(lines[1].d["f0"], -1);
    EXPECT_FALSE(lines[1].d.contains("cur"));
    EXPECT_EQ(lines[2].d["gaps"][0]["rule"], "unitCount");
    EXPECT_FALSE(lines[2].d["gaps"][0].contains("wing"));
    EXPECT_TRUE(lines[2].d["gaps"][0].contains("new"));
    EXPECT_EQ(lines[3].d["p"], 1);
    EXPECT_EQ(lines[3].d["s"], 0);
    EXPECT_FALSE(lines[6].d.contains("score"));
    for (const char* absent : {"rms", "vad", "budget", "w0", "w1"}) EXPECT_FALSE(lines[7].d.contains(absent));
    EXPECT_EQ(lines[7].d["probeConf"], 0);
    EXPECT_EQ(lines[8].d["wf0"][0], 1);
    EXPECT_EQ(lines[8].d["wf1"][0], 1);
    EXPECT_EQ(SeamLedgerReader::mainStream(lines).size(), 9U);
}

TEST_F(SeamLedgerTest, CommitDeltas) {
    const auto a = token(1, 0), b = token(2, 1), c = token(3, 2), x = token(9, 1);
    bool written = false;
    auto r = delta({a, b, c}, {a, x, c}, false, &written);
    EXPECT_TRUE(written);
    EXPECT_EQ(std::tie(r.p, r.s, r.n), std::make_tuple(1, 1, 3));
    EXPECT_EQ(r.t.ids, std::vector<std::int64_t>{9});
    EXPECT_EQ(r.ap, (std::vector<std::int64_t>{1, 0}));
    EXPECT_EQ(r.asx, (std::vector<std::int64_t>{3, 2}));

    r = delta({a, a}, {a}, false, &written);
    EXPECT_EQ(std::tie(r.p, r.s, r.n), std::make_tuple(1, 0, 1));
    EXPECT_TRUE(r.asx.empty());

    delta({a, b}, {a, b}, false, &written);
    EXPECT_FALSE(written);
    r = delta({a, b}, {a, b}, true, &written);
    EXPECT_EQ(std::tie(r.p, r.s, r.n), std::make_tuple(2, 0, 2));
    EXPECT_EQ(r.ap, (std::vector<std::int64_t>{2, 1}));

    r = delta({}, {a, b}, false, &written);
    EXPECT_EQ(std::tie(r.p, r.s, r.n), std::make_tuple(0, 0, 2));
    r = delta({a, b}, {}, false, &written);
    EXPECT_EQ(std::tie(r.p, r.s, r.n), std::make_tuple(0, 0, 0));

    // Confidence counts, the decoder frame does not.
    auto moved = b;
    moved.decoderFrame = 40;
    delta({a, b}, {a, moved}, false, &written);
    EXPECT_FALSE(written);
    delta({a, b}, {a, token(2, 1, 0.3F)}, false, &written);
    EXPECT_TRUE(written);
}

TEST_F(SeamLedgerTest, ScopesOpenedTwiceGetNumberedFilesAndOldRunsAreErased) {
    // Files left by an earlier process, numbered one included.
    std::ofstream(dir / "talk.mic.jsonl") << "old\n";
    std::ofstream(dir / "talk-2.mic.jsonl") << "old\n";
    for (int i = 0; i < 3; ++i) {
        auto ledger = SeamLedger::scope("talk", "mic");
        ASSERT_TRUE(ledger);
        ledger->advance({i, "nominal", 1, 1, 0});
        ledger->close();
    }
    for (const char* name : {"talk.mic.jsonl", "talk-2.mic.jsonl", "talk-3.mic.jsonl"}) {
        const auto lines = read(name);
        ASSERT_EQ(lines.size(), 1U) << name;
        EXPECT_EQ(lines[0].file, "talk");
    }
    // A scope that writes nothing leaves no file, and the earlier run's file is gone all the same.
    std::ofstream(dir / "quiet.sys.jsonl") << "old\n";
    SeamLedger::scope("quiet", "sys")->close();
    EXPECT_FALSE(fs::exists(dir / "quiet.sys.jsonl"));
}

TEST_F(SeamLedgerTest, NamesWithSeparatorsStayInsideTheFolder) {
    auto ledger = SeamLedger::scope("../../etc/x", "a/b");
    ledger->advance({1, "nominal", 1, 1, 0});
    ledger->close();
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
    ASSERT_EQ(names.size(), 1U);
    EXPECT_EQ(names[0].find('/'), std::string::npos);
    EXPECT_EQ(read(names[0]).at(0).file, "../../etc/x");
    auto dots = SeamLedger::scope("..", "mic");
    dots->advance({1, "nominal", 1, 1, 0});
    dots->close();
    EXPECT_TRUE(fs::exists(dir / "_.mic.jsonl"));
}

TEST_F(SeamLedgerTest, UnscopedRecordsAreCountedAndNothingIsWrittenBeforeFinish) {
    SeamLedger ledger;
    ledger.advance({1, "nominal", 1, 1, 0});
    ledger.gate(SeamLedger::GateRecord{});
    EXPECT_EQ(ledger.droppedUnscopedRecords(), 2);
    ledger.begin("buffered", "mono");
    ledger.advance({1, "nominal", 1, 1, 0});
    EXPECT_FALSE(fs::exists(dir / "buffered.mono.jsonl"));
    ledger.close();
    EXPECT_EQ(read("buffered.mono.jsonl").size(), 1U);
    ledger.advance({1, "nominal", 1, 1, 0});
    EXPECT_EQ(ledger.droppedUnscopedRecords(), 3);

    // A record that cannot be encoded is lost and leaves a gap in the numbers.
    ledger.begin("gaps", "mono");
    ledger.vad({4096, 16000, {std::numeric_limits<float>::quiet_NaN()}});
    ledger.advance({1, "nominal", 1, 1, 0});
    ledger.close();
    const auto lines = read("gaps.mono.jsonl");
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].seq, 1);
}

TEST_F(SeamLedgerTest, VocabularyIsWrittenOncePerFolder) {
    SeamLedger::writeVocabulary({{1, "\u2581a/b"}, {2, "c"}});
    SeamLedger::writeVocabulary({{1, "other"}});
    const auto vocabulary = SeamLedgerReader::readVocabulary(dir.path());
    ASSERT_TRUE(vocabulary);
    EXPECT_EQ(vocabulary->at(1), "\u2581a/b");
    EXPECT_EQ(vocabulary->size(), 2U);
    EXPECT_NE(readFile(dir / "vocab.json")->find("\\/"), std::string::npos);
}

TEST(SeamLedgerStatics, StreamHashAndEnablement) {
    EXPECT_EQ(SeamLedger::streamHash({}), "cbf29ce484222325");
    EXPECT_EQ(SeamLedger::streamHash({token(1, 0)}), "392209f14dea4c24");
    EXPECT_EQ(SeamLedger::streamHash({token(1, 0), token(2, 3)}), "862ac218c5cf9b85");
    EXPECT_EQ(SeamLedger::streamHash({token(2, 3), token(1, 0)}), "f23a905a6e4ecfc5");
    EXPECT_FALSE(SeamLedger::directoryFromEnvironment(nullptr));
    EXPECT_FALSE(SeamLedger::directoryFromEnvironment(""));
    testing::TempDir root;
    const auto nested = root.path() / "a" / "b";
    EXPECT_EQ(SeamLedger::directoryFromEnvironment(nested.c_str()), nested);
    EXPECT_TRUE(fs::is_directory(nested));
    EXPECT_EQ(SeamLedger::windowKindFromRawValue("voicedHole"), SeamLedger::WindowKind::voicedHole);
    EXPECT_FALSE(SeamLedger::windowKindFromRawValue("VoicedHole"));
}

TEST(SeamLedgerStatics, DisabledLedgerDoesNothing) {
    SeamLedger::setTestOverrideDirectory(std::nullopt);
    if (SeamLedger::isEnabled()) GTEST_SKIP() << "QUILLMERE_SEAM_LEDGER is set in this environment";
    EXPECT_FALSE(SeamLedger::scope("x", "mono"));
    SeamLedger ledger;
    EXPECT_EQ(ledger.recordWindow(SeamLedger::WindowKind::primary, {}, 0, 0, false, {}), 0);
    ledger.advance({1, "nominal", 1, 1, 0});
    EXPECT_EQ(ledger.droppedUnscopedRecords(), 0);
}

}  // namespace
}  // namespace quillmere
