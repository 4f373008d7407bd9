#include "ModelsDatabaseFixture.hpp"

#include "Models/LedgerUndoParticipants.hpp"
#include "Models/MeetingChangeLedger.hpp"
#include "Models/MeetingOriginalSnapshot.hpp"
#include "Models/SnapshotPayloadCodec.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace quillmere;
using namespace quillmere::testing;
namespace Ledger = MeetingChangeLedger;
using Ledger::LedgerError;

namespace {

// Records the calls a seek makes to the identity undo stores; can be told to fail.
class RecordingParticipants : public LedgerUndoParticipants {
public:
    std::vector<std::string> calls;
    bool fail = false;

    std::vector<UndoReconcileWork> retroEnrollPendingWork(Connection&, const Uuid&, int target,
                                                          const std::vector<std::int64_t>&) override {
        if (fail) throw std::runtime_error("undo store unavailable");
        calls.push_back("retro:" + std::to_string(target));
        UndoReconcileWork reapply;
        reapply.direction = UndoReconcileWork::Direction::reapply;
        reapply.run = [this](Connection&) { calls.push_back("run:reapply"); };
        return {reapply};
    }
    std::vector<UndoReconcileWork> profileMergePendingWork(Connection&, const Uuid&, int,
                                                           const std::vector<std::int64_t>&) override {
        calls.push_back("merge");
        UndoReconcileWork undo;
        undo.run = [this](Connection&) { calls.push_back("run:undo"); };
        return {undo};
    }
    std::vector<UndoReconcileWork> profileVoicePendingWork(Connection&, const Uuid&, int,
                                                           const std::vector<std::int64_t>&) override {
        calls.push_back("voice");
        return {};
    }
    void converge(std::vector<UndoReconcileWork> work, Connection& db) override {
        std::stable_partition(work.begin(), work.end(),
                              [](const auto& w) { return w.direction == UndoReconcileWork::Direction::undo; });
        for (auto& w : work) w.run(db);
    }
    void reconcileGlobalIdentity(Connection&, const Uuid&) override { calls.push_back("reconcile"); }
};

class ChangeLedgerTest : public ModelsDatabaseTest {
protected:
    ~ChangeLedgerTest() override { LedgerUndoParticipants::install(nullptr); }

    // One edit through the ledger: record, then change the title.
    std::int64_t edit(const Uuid& meeting, const std::string& newTitle, LedgerSource source = LedgerSource::ui) {
        return write([&] {
            auto seq = Ledger::record(db(), meeting, source, LedgerOpType::titleRename, "Renamed to " + newTitle);
            setTitle(meeting, newTitle);
            return seq;
        });
    }
    bool seek(const Uuid& meeting, int position) {
        return write([&] { return Ledger::seek(db(), meeting, position); });
    }
    MeetingChangeLogRecord row(const Uuid& meeting, std::int64_t seq) {
        return *fetchOneRecord<MeetingChangeLogRecord>(
            db(), "SELECT * FROM meeting_change_log WHERE meeting_id = ? AND seq = ?", {meeting.string(), seq});
    }
    bool hasTipHolding(const Uuid& meeting) {
        return db()
            .fetchInt("SELECT 1 FROM meetings WHERE id = ? AND ledger_tip_snapshot IS NOT NULL", {meeting.string()})
            .has_value();
    }
    // A change-log row written directly, for the retention and gap tests.
    void addRow(const Uuid& meeting, std::int64_t seq, std::optional<std::int64_t> supersededBy = std::nullopt,
                std::string opType = "factual") {
        MeetingChangeLogRecord r;
        r.meetingId = meeting.string();
        r.seq = seq;
        r.createdAt = 1000.0 + static_cast<double>(seq);
        r.source = "ui";
        r.opType = std::move(opType);
        r.label = "edit " + std::to_string(seq);
        r.contentHash = std::string(64, '0');
        r.supersededBySeq = supersededBy;
        insertRecord(db(), r);
    }
    std::vector<std::int64_t> allSeqs(const Uuid& meeting) {
        std::vector<std::int64_t> out;
        for (const auto& r : db().fetchAll("SELECT seq FROM meeting_change_log WHERE meeting_id = ? ORDER BY seq",
                                           {meeting.string()})) {
            out.push_back(r[0].asInt64());
        }
        return out;
    }
};

}  // namespace

TEST_F(ChangeLedgerTest, FirstEntryPointsAtTheFloorAndLaterOnesHoldKeyframes) {
    const Uuid meeting = addMeeting("T0");
    EXPECT_EQ(edit(meeting, "T1"), 1);
    const auto floor = MeetingOriginalSnapshot::fetchRecord(db(), meeting);
    ASSERT_TRUE(floor);
    const auto first = row(meeting, 1);
    EXPECT_TRUE(first.projections.empty());
    EXPECT_EQ(first.contentHash, floor->contentHash);
    EXPECT_EQ(first.source, "ui");
    EXPECT_EQ(first.opType, "titleRename");
    EXPECT_FALSE(Ledger::cursorSeq(db(), meeting));

    EXPECT_EQ(edit(meeting, "T2"), 2);
    const auto second = row(meeting, 2);
    ASSERT_FALSE(second.projections.empty());
    EXPECT_EQ(SnapshotPayloadCodec::decode(second.projections, second.contentHash).title, "T1");
    EXPECT_EQ(Ledger::currentTipSeq(db(), meeting), 2);
}

TEST_F(ChangeLedgerTest, UndoRedoAndRestoreMoveAlongTheTimeline) {
    const Uuid meeting = addMeeting("T0");
    edit(meeting, "T1");
    edit(meeting, "T2");
    edit(meeting, "T3");

    EXPECT_FALSE(seek(meeting, 3));
    EXPECT_FALSE(seek(meeting, 8));  // clamps to the tip
    EXPECT_TRUE(seek(meeting, 2));   // undo
    EXPECT_EQ(title(meeting), "T2");
    EXPECT_EQ(Ledger::cursorSeq(db(), meeting), 3);
    EXPECT_TRUE(hasTipHolding(meeting));

    const auto stashed =
        db().fetchOne("SELECT ledger_tip_snapshot, ledger_tip_hash FROM meetings WHERE id = ?", {meeting.string()});
    EXPECT_TRUE(seek(meeting, 1));
    EXPECT_EQ(title(meeting), "T1");
    const auto stillStashed =
        db().fetchOne("SELECT ledger_tip_snapshot, ledger_tip_hash FROM meetings WHERE id = ?", {meeting.string()});
    EXPECT_TRUE((*stashed)[0] == (*stillStashed)[0] && (*stashed)[1] == (*stillStashed)[1]);

    EXPECT_TRUE(seek(meeting, -5));  // restore to the original
    EXPECT_EQ(title(meeting), "T0");
    EXPECT_EQ(Ledger::cursorSeq(db(), meeting), 1);
    EXPECT_FALSE(seek(meeting, -1));

    EXPECT_TRUE(seek(meeting, 3));  // back to the tip
    EXPECT_EQ(title(meeting), "T3");
    EXPECT_FALSE(Ledger::cursorSeq(db(), meeting));
    EXPECT_FALSE(hasTipHolding(meeting));
}

TEST_F(ChangeLedgerTest, SeekAsksTheUndoStoresBeforeApplyingAndReconcilesAfter) {
    auto participants = std::make_shared<RecordingParticipants>();
    LedgerUndoParticipants::install(participants);
    const Uuid meeting = addMeeting("T0");
    edit(meeting, "T1");
    seek(meeting, 0);
    EXPECT_EQ(participants->calls,
              (std::vector<std::string>{"retro:0", "merge", "voice", "run:undo", "run:reapply", "reconcile"}));
}

TEST_F(ChangeLedgerTest, SeekFailuresNameWhatIsMissing) {
    const Uuid meeting = addMeeting("T0");
    edit(meeting, "T1");
    edit(meeting, "T2");
    seek(meeting, 1);
    db().execute("UPDATE meetings SET ledger_tip_snapshot = NULL, ledger_tip_hash = NULL WHERE id = ?",
                 {meeting.string()});
    try {
        seek(meeting, 2);
        ADD_FAILURE() << "seek to a tip without holding succeeded";
    } catch (const LedgerError& e) {
        EXPECT_EQ(e.kind(), LedgerError::Kind::missingTipHolding);
    }
    EXPECT_EQ(title(meeting), "T1");  // rolled back with the caller's transaction
}

TEST_F(ChangeLedgerTest, SentinelResolvesOnlyToTheFloorItWasRecordedAgainst) {
    const Uuid meeting = addMeeting("T0");
    edit(meeting, "T1");
    EXPECT_EQ(Ledger::loadKeyframe(db(), meeting, 1).title, "T0");
    db().execute("UPDATE meeting_change_log SET content_hash = ? WHERE meeting_id = ? AND seq = 1",
                 {std::string(64, 'f'), meeting.string()});
    for (std::int64_t seq : {1, 9}) {
        try {
            Ledger::loadKeyframe(db(), meeting, seq);
            ADD_FAILURE() << "loaded " << seq;
        } catch (const LedgerError& e) {
            EXPECT_EQ(e.kind(), LedgerError::Kind::corruptKeyframe);
            EXPECT_EQ(e.seq(), seq);
        }
    }
    Ledger::markCorrupt(db(), meeting, 1);
    EXPECT_TRUE(row(meeting, 1).corrupt);
}

TEST_F(ChangeLedgerTest, UiEditWhileRewoundBranchesAndKeepsTheAbandonedTip) {
    const Uuid meeting = addMeeting("T0");
    edit(meeting, "T1");
    edit(meeting, "T2");
    edit(meeting, "T3");
    seek(meeting, 1);  // shows T1; entries at index 1 and 2 are the redo tail

    EXPECT_EQ(edit(meeting, "B1"), 5);
    const auto tip = row(meeting, 4);
    EXPECT_EQ(tip.opType, "supersededTip");
    EXPECT_EQ(tip.source, "system");
    EXPECT_EQ(tip.label, "Superseded tip");
    EXPECT_EQ(tip.supersededBySeq, 5);
    EXPECT_EQ(SnapshotPayloadCodec::decode(tip.projections, tip.contentHash).title, "T3");
    EXPECT_EQ(row(meeting, 2).supersededBySeq, 5);
    EXPECT_EQ(row(meeting, 3).supersededBySeq, 5);
    EXPECT_EQ(Ledger::activeSeqs(db(), meeting), (std::vector<std::int64_t>{1, 5}));
    EXPECT_FALSE(Ledger::cursorSeq(db(), meeting));
    EXPECT_FALSE(hasTipHolding(meeting));

    seek(meeting, 1);  // undo the branch edit
    EXPECT_EQ(title(meeting), "T1");
}

TEST_F(ChangeLedgerTest, TipOnlySourceFastForwardsOrBranchesWhenThatFails) {
    CapturedLog log;
    const Uuid meeting = addMeeting("T0");
    edit(meeting, "T1");
    edit(meeting, "T2");
    seek(meeting, 1);
    EXPECT_EQ(edit(meeting, "Agent", LedgerSource::mcp), 3);
    EXPECT_EQ(Ledger::activeSeqs(db(), meeting), (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(SnapshotPayloadCodec::decode(row(meeting, 3).projections, row(meeting, 3).contentHash).title, "T2");
    EXPECT_EQ(log.matching("Ledger tip-only: fast-forwarded a mcp edit to the tip (user was rewound to position 1/2).")
                  .size(),
              1U);

    seek(meeting, 1);
    auto participants = std::make_shared<RecordingParticipants>();
    participants->fail = true;
    LedgerUndoParticipants::install(participants);
    const auto branched = edit(meeting, "Auto", LedgerSource::automatic);
    auto warnings = log.matching("Ledger tip-only: could not fast-forward a auto edit to the tip (position 1/3)");
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_FALSE(warnings[0].isPublic);
    EXPECT_NE(warnings[0].message.find("undo store unavailable"), std::string::npos);
    EXPECT_EQ(Ledger::activeSeqs(db(), meeting), (std::vector<std::int64_t>{1, branched}));
    EXPECT_EQ(row(meeting, branched - 1).opType, "supersededTip");
}

TEST_F(ChangeLedgerTest, ChangesOutsideTheLedgerGetADriftAnchor) {
    CapturedLog log;
    const Uuid meeting = addMeeting("T0");
    write([&] { MeetingOriginalSnapshot::captureIfAbsent(db(), meeting); });
    setTitle(meeting, "Drifted");  // no ledger entry

    EXPECT_EQ(edit(meeting, "T1"), 2);
    const auto anchor = row(meeting, 1);
    EXPECT_EQ(anchor.opType, "driftAnchor");
    EXPECT_TRUE(anchor.projections.empty());
    EXPECT_EQ(anchor.contentHash, MeetingOriginalSnapshot::fetchRecord(db(), meeting)->contentHash);
    EXPECT_FALSE(anchor.supersededBySeq);
    EXPECT_FALSE(row(meeting, 2).projections.empty());

    seek(meeting, 1);
    EXPECT_EQ(title(meeting), "Drifted");
    seek(meeting, 0);
    EXPECT_EQ(title(meeting), "T0");

    const auto warned = log.matching("changed outside the change log");
    ASSERT_EQ(warned.size(), 1U);
    EXPECT_EQ(warned[0].message.rfind("🗄️ Ledger: meeting " + meeting.string(), 0), 0U);
}

TEST_F(ChangeLedgerTest, ClaimsComeInTipDriftEntryOrder) {
    const Uuid meeting = addMeeting("T0");
    edit(meeting, "T1");
    edit(meeting, "T2");
    seek(meeting, 0);
    setTitle(meeting, "Drifted at the floor");  // outside the ledger

    EXPECT_EQ(edit(meeting, "B1"), 5);
    EXPECT_EQ(row(meeting, 3).opType, "supersededTip");
    EXPECT_EQ(row(meeting, 3).supersededBySeq, 5);
    EXPECT_EQ(row(meeting, 4).opType, "driftAnchor");
    EXPECT_EQ(Ledger::activeSeqs(db(), meeting), (std::vector<std::int64_t>{4, 5}));
    seek(meeting, 1);
    EXPECT_EQ(title(meeting), "Drifted at the floor");
}

TEST_F(ChangeLedgerTest, AFailedRecordLeavesNothingBehind) {
    const Uuid meeting = addMeeting("T0");
    edit(meeting, "T1");
    edit(meeting, "T2");
    seek(meeting, 1);
    db().execute("UPDATE meetings SET ledger_tip_hash = ? WHERE id = ?", {std::string(64, 'b'), meeting.string()});
    const auto before = allSeqs(meeting);
    const auto counter = db().fetchInt("SELECT next_ledger_seq FROM meetings WHERE id = ?", {meeting.string()});
    EXPECT_THROW(edit(meeting, "never"), SnapshotPayloadCodec::SnapshotCodecError);
    EXPECT_EQ(allSeqs(meeting), before);
    EXPECT_EQ(db().fetchInt("SELECT next_ledger_seq FROM meetings WHERE id = ?", {meeting.string()}), counter);
    EXPECT_EQ(title(meeting), "T1");
}

TEST_F(ChangeLedgerTest, RetentionCeilingsParse) {
    using C = Ledger::RetentionCeilings;
    EXPECT_EQ(C::parse("0", 500), 0);
    EXPECT_EQ(C::parse("-3", 500), -3);
    EXPECT_EQ(C::parse("+7", 500), 7);
    for (const char* bad : {"", "abc", "12x", " 5", "+", "99999999999999999999"})
        EXPECT_EQ(C::parse(bad, 500), 500) << bad;
    EXPECT_EQ(C::parse(nullptr, 1000), 1000);
}

TEST_F(ChangeLedgerTest, SupersededRetentionShedsOldestAbandonedRowsAndWarnsOnce) {
    CapturedLog log;
    const Uuid meeting = addMeeting();
    addRow(meeting, 1);
    addRow(meeting, 2, 4);
    addRow(meeting, 3, 4);
    addRow(meeting, 4);
    Ledger::enforceSupersededRetention(db(), meeting, 3);
    EXPECT_EQ(allSeqs(meeting), (std::vector<std::int64_t>{1, 3, 4}));

    Ledger::enforceSupersededRetention(db(), meeting, 1);  // only one superseded row left to shed
    EXPECT_EQ(allSeqs(meeting), (std::vector<std::int64_t>{1, 4}));
    Ledger::enforceSupersededRetention(db(), meeting, 1);
    EXPECT_EQ(allSeqs(meeting), (std::vector<std::int64_t>{1, 4}));
    const auto lines = log.matching("past the total-row ceiling");
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0].level, LogLevel::warning);
    EXPECT_EQ(lines[1].level, LogLevel::debug);
    EXPECT_NE(lines[1].message.find("(already warned this session)"), std::string::npos);
}

TEST_F(ChangeLedgerTest, ActiveRetentionProtectsTheFirstEntryAndTheCursor) {
    CapturedLog log;
    const Uuid meeting = addMeeting();
    for (std::int64_t seq = 1; seq <= 5; ++seq) addRow(meeting, seq);
    Ledger::enforceActiveRetention(db(), meeting, 0);  // switched off
    EXPECT_EQ(allSeqs(meeting).size(), 5U);
    Ledger::enforceActiveRetention(db(), meeting, 4);
    EXPECT_EQ(allSeqs(meeting), (std::vector<std::int64_t>{1, 3, 4, 5}));

    db().execute("UPDATE meetings SET ledger_cursor_seq = 3 WHERE id = ?", {meeting.string()});  // position 1
    Ledger::enforceActiveRetention(db(), meeting, 2);
    EXPECT_EQ(allSeqs(meeting).size(), 4U);
    EXPECT_EQ(log.matching("blocks every shed candidate").size(), 1U);
}

TEST_F(ChangeLedgerTest, GatingAndHistoryOfAMeetingWithoutEntries) {
    const Uuid meeting = addMeeting();
    const auto g = Ledger::gating(db(), meeting);
    EXPECT_EQ(g, Ledger::Gating{});
    const auto h = Ledger::history(db(), meeting);
    ASSERT_EQ(h.size(), 1U);
    EXPECT_EQ(h[0], (Ledger::LedgerHistoryEntry{0, std::nullopt, "system", std::nullopt, "Original", true, true}));
}

TEST_F(ChangeLedgerTest, GatingAndHistoryFollowThePosition) {
    const Uuid meeting = addMeeting("T0");
    edit(meeting, "T1");
    edit(meeting, "T2");
    auto g = Ledger::gating(db(), meeting);
    EXPECT_TRUE(g.canUndo && !g.canRedo && g.canRestore);
    EXPECT_EQ(g.position, 2);
    EXPECT_EQ(g.currentLabel, "Renamed to T2");
    EXPECT_FALSE(g.redoLabel);
    EXPECT_EQ(g.firstEditCreatedAt, row(meeting, 1).createdAt);

    seek(meeting, 0);
    g = Ledger::gating(db(), meeting);
    EXPECT_FALSE(g.canUndo || g.canRestore);
    EXPECT_TRUE(g.canRedo);
    EXPECT_FALSE(g.currentLabel);
    EXPECT_EQ(g.redoLabel, "Renamed to T1");

    const auto h = Ledger::history(db(), meeting);
    ASSERT_EQ(h.size(), 3U);
    EXPECT_TRUE(h[0].isCurrent);
    EXPECT_EQ(h[1].opType, "titleRename");
    EXPECT_TRUE(h[2].isTip && !h[1].isTip);
}

TEST_F(ChangeLedgerTest, StepsOverDeletedRowsAreCollapsed) {
    const Uuid meeting = addMeeting();
    addRow(meeting, 1);
    addRow(meeting, 2, 5);  // seq 3 and 4 were shed by retention
    addRow(meeting, 5);
    addRow(meeting, 6);
    const auto h = Ledger::history(db(), meeting);
    ASSERT_EQ(h.size(), 4U);
    // The step from seq 1 to seq 5 lost rows, so the earlier survivor's details are hidden.
    EXPECT_FALSE(h[1].label || h[1].createdAt || h[1].source || h[1].opType);
    EXPECT_EQ(h[1].position, 1);
    EXPECT_EQ(h[2].label, "edit 5");
    EXPECT_EQ(h[3].label, "edit 6");

    db().execute("UPDATE meetings SET ledger_cursor_seq = 5 WHERE id = ?", {meeting.string()});  // position 1
    const auto g = Ledger::gating(db(), meeting);
    EXPECT_EQ(g.position, 1);
    EXPECT_FALSE(g.currentLabel || g.currentCreatedAt);
    EXPECT_EQ(g.redoLabel, "edit 5");
}

TEST_F(ChangeLedgerTest, LegacyProvenanceCountsSupersededImports) {
    const Uuid legacy = addMeeting();
    addRow(legacy, 1, 2, "legacyImport");
    addRow(legacy, 2);
    EXPECT_TRUE(OriginalSnapshotProvenance::isLegacyBackfilled(db(), legacy));
    const Uuid ordinary = addMeeting();
    edit(ordinary, "T1");
    EXPECT_FALSE(OriginalSnapshotProvenance::isLegacyBackfilled(db(), ordinary));
}

TEST_F(ChangeLedgerTest, NonFiniteNumbersAreRefusedAndOneAlreadyStoredCannotLockTheMeeting) {
    const Uuid meeting = addMeeting("T0");
    const auto speaker = addSpeaker(meeting, "Ada");
    const auto segment = addSegment(meeting, speaker, 0, "hello");
    const double inf = std::numeric_limits<double>::infinity();

    MeetingSegmentRecord bad = segment;
    bad.id = Uuid::random().string();
    bad.ordinal = 1;
    bad.endTime = inf;
    EXPECT_THROW(insertRecord(db(), bad), DatabaseError);
    bad.endTime = segment.endTime;
    bad.distinctnessMargin = std::nan("");
    EXPECT_THROW(insertRecord(db(), bad), DatabaseError);

    // As a row written before such numbers were refused.
    db().execute("UPDATE meeting_segments SET end_time = ?, margin_pair_value = ? WHERE id = ?",
                 {inf, -inf, segment.id});
    EXPECT_EQ(edit(meeting, "T1"), 1);
    EXPECT_EQ(edit(meeting, "T2"), 2);
    const auto keyframe = row(meeting, 2);
    const auto state = SnapshotPayloadCodec::decode(keyframe.projections, keyframe.contentHash);
    ASSERT_EQ(state.meetingSegments.size(), 1u);
    EXPECT_EQ(state.meetingSegments[0].endTime, 0.0);
    EXPECT_FALSE(state.meetingSegments[0].marginPairValue);
}
