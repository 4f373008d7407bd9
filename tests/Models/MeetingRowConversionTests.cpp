#include "ModelsDatabaseFixture.hpp"

#include "Database/RecordCoding.hpp"
#include "Database/Records/MeetingRecord.hpp"
#include "Models/MeetingRowConversion.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace quillmere;
using namespace quillmere::testing;

namespace {

MeetingSpeakerSegment segment(double start, double end, std::string label = "Speaker 2") {
    MeetingSpeakerSegment s(Uuid::random(), std::move(label), "hello there", start, end, false, 4, 0.5F,
                            MeetingAudioSource::microphone);
    s.distinctnessMargin = 0.25F;
    s.marginPairValue = 0.75F;
    s.isTentativeAttribution = true;
    return s;
}

}  // namespace

class MeetingRowConversionTest : public ModelsDatabaseTest {};

TEST_F(MeetingRowConversionTest, SegmentRowsPutAnInvertedSpanInOrderAndSayWhy) {
    const Uuid meeting = addMeeting();
    const auto speaker = addSpeaker(meeting, "Gray");
    const Uuid speakerId = *Uuid::parse(speaker.id);

    CapturedLog log;
    const double before = Instant::now().unixSeconds();
    const auto inverted = makeMeetingSegmentRecord(segment(12.0, 10.5), meeting, 3, speakerId);
    EXPECT_DOUBLE_EQ(inverted.startTime, 10.5);
    EXPECT_DOUBLE_EQ(inverted.endTime, 12.0);
    const auto lines = log.matching("[MeetingSegmentRecord]");
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].message,
              "⚠️ [MeetingSegmentRecord] inverted segment span normalized: start=12.0 end=10.5 (meeting " +
                  meeting.string() + ", ordinal 3)");
    EXPECT_EQ(lines[0].level, LogLevel::warning);
    EXPECT_EQ(lines[0].category, "app");
    EXPECT_FALSE(lines[0].isPublic);
    // The table's span check accepts the row.
    write([&] { insertRecord(db(), inverted); });

    EXPECT_EQ(inverted.meetingSpeakerId, speaker.id);
    EXPECT_EQ(inverted.audioSource, "mic");
    EXPECT_EQ(inverted.chunkIndex, 4);
    EXPECT_EQ(inverted.isTentativeAttribution, 1);
    EXPECT_DOUBLE_EQ(*inverted.distinctnessMargin, 0.25);
    ASSERT_TRUE(inverted.updatedAt);
    EXPECT_GE(*inverted.updatedAt, before);

    auto flat = segment(7.0, 7.0);
    flat.updatedAt = Instant{1};
    const auto flatRow = makeMeetingSegmentRecord(flat, meeting, 0, speakerId);
    EXPECT_EQ(log.matching("[MeetingSegmentRecord]").size(), 1U);
    EXPECT_DOUBLE_EQ(flatRow.startTime, 7.0);
    EXPECT_GE(*flatRow.updatedAt, before);  // stamped now, whatever the segment held
}

TEST_F(MeetingRowConversionTest, SegmentRowsNeverHoldNumbersThatAreNotFinite) {
    const Uuid meeting = addMeeting();
    const auto speaker = addSpeaker(meeting, "Gray");
    const Uuid speakerId = *Uuid::parse(speaker.id);
    CapturedLog log;
    auto odd = segment(3.0, std::numeric_limits<double>::infinity());
    odd.confidence = std::nanf("");
    odd.distinctnessMargin = -std::numeric_limits<float>::infinity();
    const auto row = makeMeetingSegmentRecord(odd, meeting, 0, speakerId);
    EXPECT_DOUBLE_EQ(row.startTime, 3.0);
    EXPECT_DOUBLE_EQ(row.endTime, 3.0);
    EXPECT_EQ(row.confidence, 0.0);
    EXPECT_FALSE(row.distinctnessMargin);
    EXPECT_DOUBLE_EQ(*row.marginPairValue, 0.75);
    EXPECT_EQ(log.matching("numbers that are not finite").size(), 1U);
    write([&] { insertRecord(db(), row); });
}

TEST_F(MeetingRowConversionTest, TheFirstLabelBecomesTheRawLabel) {
    const Uuid meeting = Uuid::random();
    auto plain = segment(1, 2, "Speaker 2");
    auto raw = plain;
    raw.originalSpeakerId = "Speaker_1";
    EXPECT_EQ(makeMeetingSegmentRecord(plain, meeting, 0, meeting).originalSpeakerId, "Speaker 2");
    EXPECT_EQ(makeMeetingSegmentRecord(raw, meeting, 0, meeting).originalSpeakerId, "Speaker_1");
}

TEST_F(MeetingRowConversionTest, OrphanedSegmentsAreUnknownAndKeepOnlyAUsableLink) {
    const Uuid linked = Uuid::random();
    MeetingSegmentRecord row;
    row.id = Uuid::random().string();
    row.meetingSpeakerId = linked.string();
    row.startTime = 1.0;
    row.endTime = 2.0004;
    row.audioSource = "both";
    const auto orphan = toOrphanedSegment(row);
    EXPECT_EQ(orphan.speakerId(), "Unknown");
    EXPECT_EQ(orphan.meetingSpeakerId, linked);
    EXPECT_DOUBLE_EQ(orphan.endTime(), 2.0);
    EXPECT_EQ(orphan.audioSource, MeetingAudioSource::both);

    row.meetingSpeakerId = "gone";
    EXPECT_FALSE(toOrphanedSegment(row).meetingSpeakerId);
}

TEST_F(MeetingRowConversionTest, ListColumnsStoreEmptyListsAsTheyShould) {
    MeetingTranscript m(Uuid::random(), "Sync", Instant{700'000'000});
    m.liveSummaryPoints = std::vector<LiveSummaryPoint>{};
    m.calendarAttendees = std::vector<std::string>{};
    m.contextSources = std::vector<ContextSourceSnapshot>{};
    auto record = makeMeetingRecord(m);
    EXPECT_FALSE(record.liveSummaryPoints);
    EXPECT_FALSE(record.calendarAttendees);
    EXPECT_EQ(record.contextSourcesJSON, "[]");
    EXPECT_EQ(record.enrichmentRetryCount, 0);
    EXPECT_FALSE(record.enrichmentFailureReason);
    EXPECT_EQ(record.enrichmentTerminal, 0);
    write([&] { insertRecord(db(), record); });
    auto back = toMeetingTranscript(*fetchRecordById<MeetingRecord>(db(), DatabaseValue(m.id().string())), {}, {},
                                    std::nullopt, {});
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->liveSummaryPoints);
    EXPECT_FALSE(back->calendarAttendees);
    EXPECT_EQ(back->contextSources, std::vector<ContextSourceSnapshot>{});

    // Context sources are written with sorted keys.
    m.contextSources = std::vector<ContextSourceSnapshot>{{"Agenda", "file:///a.md", ContextSourceType::file}};
    EXPECT_EQ(makeMeetingRecord(m).contextSourcesJSON,
              R"([{"sourceType":"file","title":"Agenda","uri":"file:\/\/\/a.md"}])");
}

TEST_F(MeetingRowConversionTest, StoredSummaryTakesTheActionItemArgumentAsGiven) {
    MeetingTranscript m(Uuid::random(), "Sync", Instant{700'000'000});
    m.summaryData = MeetingSummary{};
    m.summaryData->summary = "Done.";
    m.summaryData->actionItems = std::vector<ActionItem>(2);
    const auto record = makeMeetingRecord(m);

    const auto none = toMeetingTranscript(record, {}, {}, std::nullopt, {});
    ASSERT_TRUE(none && none->summaryData);
    EXPECT_FALSE(none->summaryData->actionItems);
    const auto empty = toMeetingTranscript(record, {}, {}, std::vector<ActionItem>{}, {});
    EXPECT_EQ(empty->summaryData->actionItems, std::vector<ActionItem>{});
    const auto given = toMeetingTranscript(record, {}, {}, m.summaryData->actionItems, {});
    EXPECT_EQ(given->summaryData->actionItems->size(), 2U);

    auto noSummary = record;
    noSummary.summaryData.reset();
    EXPECT_FALSE(toMeetingTranscript(noSummary, {}, {}, std::vector<ActionItem>{}, {})->summaryData);
}

TEST_F(MeetingRowConversionTest, FlagsSurviveTheirRows) {
    const Uuid meeting = addMeeting();
    MeetingFlag bare{Uuid::random(), 0.0,         std::nullopt, Instant{700'000'000.5}, MeetingFlag::Source::hotkey,
                     std::nullopt,   std::nullopt};
    MeetingFlag full{Uuid::random(),
                     42.5,
                     Uuid::random(),
                     Instant{700'000'001},
                     MeetingFlag::Source::button,
                     std::string("Decision"),
                     std::string("we ship friday")};
    MeetingFlag typed = bare;
    typed.id = Uuid::random();
    typed.source = MeetingFlag::Source::manual;
    write([&] {
        for (const auto& f : {bare, full, typed}) insertRecord(db(), makeMeetingFlagRecord(f, meeting));
    });

    const auto rows = fetchAllRecords<MeetingFlagRecord>(
        db(), std::string("WHERE ") + MeetingFlagRecord::Columns::meetingId + " = ? ORDER BY offset_seconds, source",
        {meeting.string()});
    ASSERT_EQ(rows.size(), 3U);
    EXPECT_EQ(rows[0].source, "hotkey");
    EXPECT_EQ(rows[0].offsetSeconds, 0.0);
    EXPECT_FALSE(rows[0].segmentId || rows[0].label || rows[0].quote);
    EXPECT_EQ(rows[1].source, "manual");
    EXPECT_EQ(rows[2].source, "button");
    EXPECT_EQ(rows[2].segmentId, full.segmentID->string());
    EXPECT_EQ(toMeetingFlag(rows[0]), bare);
    EXPECT_EQ(toMeetingFlag(rows[2]), full);

    auto unknown = rows[2];
    unknown.source = "Hotkey";
    EXPECT_FALSE(toMeetingFlag(unknown));
    auto strayAnchor = rows[2];
    strayAnchor.segmentId = "seg-1";
    EXPECT_FALSE(toMeetingFlag(strayAnchor)->segmentID);
}
