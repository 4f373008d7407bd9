#include "ModelsDatabaseFixture.hpp"

#include "Database/DatabaseError.hpp"
#include "Database/RecordCoding.hpp"
#include "Models/DictationRowConversion.hpp"

#include <gtest/gtest.h>

using namespace quillmere;
using namespace quillmere::testing;

namespace {

using Target = Instruction::InstructionTarget;

Selection selection(std::string text) {
    Selection s;
    s.id = Uuid::random();
    s.timestamp = Instant{790'000'000.125};
    s.title = "Mail draft";
    s.text = std::move(text);
    s.contentHash = Selection::generateHash(s.text);
    s.sourceApp = "Thunderbird";
    s.captureSource = Selection::CaptureSource::textTranscription;
    s.titleGeneratedAt = Instant{790'000'010.5};
    s.generatedTitle = "Reply";
    s.isFollowUpContext = true;
    return s;
}

}  // namespace

class DictationRowConversionTest : public ModelsDatabaseTest {
protected:
    std::vector<InstructionTargetRecord> targetRows(const Uuid& instruction) {
        return fetchAllRecords<InstructionTargetRecord>(
            db(),
            std::string("WHERE ") + InstructionTargetRecord::Columns::instructionId + " = ? ORDER BY target_order ASC",
            {instruction.string()});
    }
};

TEST_F(DictationRowConversionTest, SelectionSurvivesItsRowAndItsHashComesFromTheText) {
    EXPECT_EQ(Selection::generateHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    const auto original = selection("Héllo wörld");
    const auto record = makeSelectionRecord(original);
    EXPECT_EQ(record.captureSource, "textTranscription");
    EXPECT_EQ(record.isFollowUpContext, 1);
    EXPECT_FALSE(record.windowTitle);
    write([&] { insertRecord(db(), record); });

    auto stored = fetchOneRecord<SelectionRecord>(
        db(), std::string("SELECT * FROM selections WHERE ") + SelectionRecord::Columns::contentHash + " = ?",
        {original.contentHash});
    ASSERT_TRUE(stored);
    EXPECT_EQ(toSelection(*stored), original);

    // The same text again is refused by the unique hash; the stored row stays as it was.
    auto again = makeSelectionRecord(selection("Héllo wörld"));
    EXPECT_THROW(write([&] { insertRecord(db(), again); }), DatabaseError);
    EXPECT_EQ(db().fetchInt("SELECT COUNT(*) FROM selections"), 1);

    db().execute("UPDATE selections SET content_hash = 'stale', is_follow_up_context = 0");
    stored = fetchRecordById<SelectionRecord>(db(), DatabaseValue(record.id));
    const auto reread = toSelection(*stored);
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->contentHash, original.contentHash);
    EXPECT_FALSE(reread->isFollowUpContext);
}

TEST_F(DictationRowConversionTest, SelectionRowsThatCannotFormASelectionGiveNothing) {
    const auto good = makeSelectionRecord(selection("x"));
    for (const char* source : {"manualselection", "ManualSelection", "", "meeting_segment"}) {
        auto row = good;
        row.captureSource = source;
        EXPECT_FALSE(toSelection(row)) << source;
    }
    for (const char* source : {"manualSelection", "textTranscription", "meetingSegment"}) {
        auto row = good;
        row.captureSource = source;
        EXPECT_TRUE(toSelection(row)) << source;
    }
    auto badId = good;
    badId.id = "selection-1";
    EXPECT_FALSE(toSelection(badId));
}

TEST_F(DictationRowConversionTest, InstructionTargetsKeepTheirOrderThroughARealFile) {
    const Uuid meetingA = addMeeting();
    const Uuid selectionB = Uuid::random();
    Instruction instruction;
    instruction.id = Uuid::random();
    instruction.timestamp = Instant{790'000'000.5};
    instruction.voiceInput = "summarize this";
    instruction.geminiResponse = "A summary.";
    instruction.model = "gemini-2.5-flash";
    instruction.targets = {Target::meeting(meetingA), Target::none(), Target::selection(selectionB)};
    instruction.pasteCount = 3;
    instruction.lastPastedAt = Instant{790'000'050.25};

    const auto rows = makeInstructionTargetRecords(instruction);
    write([&] {
        insertRecord(db(), makeInstructionRecord(instruction));
        for (const auto& row : rows) insertRecord(db(), row);
    });
    for (const auto& row : rows) EXPECT_FALSE(row.id);

    const auto stored = targetRows(instruction.id);
    ASSERT_EQ(stored.size(), 3U);
    const std::vector<std::pair<std::string, std::optional<std::string>>> expected{
        {"meeting", meetingA.string()}, {"none", std::nullopt}, {"selection", selectionB.string()}};
    for (std::size_t i = 0; i < stored.size(); ++i) {
        EXPECT_TRUE(stored[i].id) << i;
        EXPECT_EQ(stored[i].targetOrder, static_cast<std::int64_t>(i));
        EXPECT_EQ(stored[i].targetType, expected[i].first);
        EXPECT_EQ(stored[i].targetId, expected[i].second);
    }
    const auto row = fetchRecordById<InstructionRecord>(db(), DatabaseValue(instruction.id.string()));
    ASSERT_TRUE(row);
    EXPECT_EQ(toInstruction(*row, toInstructionTargets(stored)), instruction);

    auto badId = *row;
    badId.id = "instruction-1";
    EXPECT_FALSE(toInstruction(badId, {}));
}

TEST_F(DictationRowConversionTest, UnusableTargetRowsAreLeftOutWhileTheInstructionLoads) {
    Instruction instruction;
    instruction.id = Uuid::random();
    instruction.voiceInput = "v";
    write([&] { insertRecord(db(), makeInstructionRecord(instruction)); });
    const Uuid kept = Uuid::random();
    const std::vector<std::tuple<const char*, std::optional<std::string>, int>> fixture{
        {"selection", std::nullopt, 0},       // no identifier
        {"meeting", std::string("nope"), 1},  // not a UUID
        {"none", std::string("ignored"), 2},  // an identifier on "none" does not matter
        {"selection", kept.string(), 3},
    };
    for (const auto& [type, id, order] : fixture) {
        db().execute("INSERT INTO instruction_targets (instruction_id, target_type, target_id, target_order) VALUES "
                     "(?, ?, ?, ?)",
                     {instruction.id.string(), type, id ? DatabaseValue(*id) : DatabaseValue(), order});
    }
    const auto loaded = toInstruction(*fetchRecordById<InstructionRecord>(db(), DatabaseValue(instruction.id.string())),
                                      toInstructionTargets(targetRows(instruction.id)));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->targets, (std::vector<Target>{Target::none(), Target::selection(kept)}));

    // A type the table would not admit (an older or foreign row) is skipped too.
    InstructionTargetRecord unknown;
    unknown.targetType = "document";
    unknown.targetId = kept.string();
    EXPECT_TRUE(toInstructionTargets({unknown}).empty());
}

TEST_F(DictationRowConversionTest, HistoryEntriesRoundTripAndCompareFieldByField) {
    TranscriptionEntry entry;
    entry.id = Uuid::random();
    entry.timestamp = Instant{790'000'000.75};
    entry.rawText = "make it shorter";
    entry.refinedText = "Make it shorter.";
    entry.intent = RecordingIntent::transform;
    entry.selectedText = "A long paragraph";

    const auto record = makeTranscriptionHistoryRecord(entry);
    EXPECT_EQ(record.intent, "transform");
    write([&] { insertRecord(db(), record); });
    const auto stored = fetchAllRecords<TranscriptionHistoryRecord>(db(), "ORDER BY timestamp DESC LIMIT 100");
    ASSERT_EQ(stored.size(), 1U);
    EXPECT_EQ(stored[0], record);
    EXPECT_EQ(toTranscriptionEntry(stored[0]), entry);

    auto failed = record;
    failed.errorReason = "microphone unavailable";
    EXPECT_NE(failed, record);
    auto appended = entry;
    appended.intent = RecordingIntent::append;
    EXPECT_EQ(makeTranscriptionHistoryRecord(appended).intent, "append");

    for (auto [id, intent] : {std::pair{record.id, std::string("Append")}, std::pair{record.id, std::string("")},
                              std::pair{std::string("entry-1"), std::string("append")}}) {
        auto row = record;
        row.id = id;
        row.intent = intent;
        EXPECT_FALSE(toTranscriptionEntry(row)) << id << " " << intent;
    }
}
