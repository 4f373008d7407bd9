#include "ModelsDatabaseFixture.hpp"

#include "Database/RecordCoding.hpp"
#include "Models/MeetingRowConversion.hpp"

#include <gtest/gtest.h>

using namespace quillmere;
using namespace quillmere::testing;

namespace {

MeetingSpeaker speaker(const Uuid& meeting, std::string name) {
    return {Uuid::random(),         meeting,     std::move(name), std::nullopt, "S1",
            SpeakerNameSource::llm, Instant{10}, Instant{20}};
}

}  // namespace

class RowConversionTest : public ModelsDatabaseTest {};

TEST_F(RowConversionTest, MeetingSurvivesItsRowAndStoresTheSummaryWithoutItems) {
    MeetingTranscript m(Uuid::random(), "Sync", Instant{700'000'000});
    m.endTime = Instant{700'000'900};
    m.recordingTimezone = "Europe/Berlin";
    m.summaryData = MeetingSummary{};
    m.summaryData->summary = "We agreed.";
    m.summaryData->actionItems = std::vector<ActionItem>(1);
    m.summaryData->actionItems->front().task = "Ship it";
    m.processingStatus = MeetingEnrichmentStatus::completed;
    m.source = MeetingSource::textImport;
    m.calendarAttendees = std::vector<std::string>{"Ann", "Bo"};
    m.liveSummaryPoints = std::vector<LiveSummaryPoint>{{"p", false}};
    m.templateId = Uuid::random();
    m.startOrigin = MeetingStartOrigin::automatic;

    const auto record = makeMeetingRecord(m);
    ASSERT_TRUE(record.summaryData);
    EXPECT_EQ(record.summaryData->find("actionItems"), std::string::npos);
    EXPECT_DOUBLE_EQ(record.startTime, 700'000'000 + Instant::unixOffset);
    insertRecord(db(), record);
    const auto stored = *fetchRecordById<MeetingRecord>(db(), DatabaseValue(m.id().string()));

    const auto gray = speaker(m.id(), "Gray");
    auto items = *m.summaryData->actionItems;
    auto back = toMeetingTranscript(stored, {}, {gray}, items, {});
    ASSERT_TRUE(back);
    EXPECT_EQ(Json(back->summaryData), Json(m.summaryData));
    EXPECT_EQ(back->speakers, std::set<std::string>{"Gray"});
    EXPECT_EQ(back->endTime, m.endTime);
    EXPECT_EQ(back->source, MeetingSource::textImport);
    EXPECT_EQ(back->calendarAttendees, m.calendarAttendees);
    EXPECT_EQ(back->liveSummaryPoints, m.liveSummaryPoints);
    EXPECT_EQ(back->templateId, m.templateId);
    EXPECT_EQ(back->startOrigin, MeetingStartOrigin::automatic);

    auto noSummary = stored;
    noSummary.summaryData = "{broken";
    auto minimal = toMeetingTranscript(noSummary, {}, {}, items, {});
    ASSERT_TRUE(minimal && minimal->summaryData);
    EXPECT_EQ(minimal->summaryData->summary, "");
    EXPECT_EQ(minimal->summaryData->actionItems->size(), 1U);
    EXPECT_FALSE(toMeetingTranscript(noSummary, {}, {}, {}, {})->summaryData);

    auto badId = stored;
    badId.id = "not-a-uuid";
    EXPECT_FALSE(toMeetingTranscript(badId, {}, {}, {}, {}));
}

TEST_F(RowConversionTest, SegmentRowsReadBackUnderTheSpeakersName) {
    const Uuid meeting = Uuid::random();
    const auto gray = speaker(meeting, "Gray");
    MeetingSegmentRecord row;
    row.id = "garbage";
    row.startTime = 1.23456;
    row.endTime = 2.0;
    row.text = "hi";
    row.isTentativeAttribution = 3;
    for (auto [stored, channel] :
         {std::pair{"mic", MeetingAudioSource::microphone}, std::pair{"both", MeetingAudioSource::both},
          std::pair{"sys", MeetingAudioSource::system}, std::pair{"other", MeetingAudioSource::system}}) {
        row.audioSource = stored;
        EXPECT_EQ(toSegment(row, gray).audioSource, channel) << stored;
    }
    const auto segment = toSegment(row, gray);
    EXPECT_EQ(segment.speakerId(), "Gray");
    EXPECT_EQ(segment.meetingSpeakerId, gray.id);
    EXPECT_DOUBLE_EQ(segment.startTime(), 1.235);
    EXPECT_TRUE(segment.isTentativeAttribution);
    EXPECT_FALSE(segment.isVoiceMatched || segment.embedding || segment.utteranceType);
}

TEST_F(RowConversionTest, SpeakerQAAndNoteRows) {
    const Uuid meeting = Uuid::random();
    auto gray = speaker(meeting, "Gray");
    gray.globalSpeakerId = Uuid::random();
    EXPECT_EQ(toMeetingSpeaker(makeMeetingSpeakerRecord(gray)), gray);

    MeetingNote empty{Uuid::random(), "fact", {}, Instant{1}};
    EXPECT_FALSE(makeMeetingNoteRecord(empty, meeting).extractedTermsJson);
    MeetingNote terms{Uuid::random(), "fact", {"a", "b"}, Instant{1}};
    EXPECT_EQ(makeMeetingNoteRecord(terms, meeting).extractedTermsJson, R"(["a","b"])");

    MeetingQA qa{Uuid::random(),          "q",   "a",        "x y",       MeetingQAIntent::correction,
                 CorrectionType::factual, false, Instant{2}, std::nullopt};
    const auto qaRow = makeMeetingQARecord(qa, meeting);
    EXPECT_EQ(qaRow.intent, "correction");
    EXPECT_EQ(qaRow.correctionType, "factual");
    EXPECT_EQ(qaRow.extractedTerms, "x y");
    EXPECT_FALSE(qaRow.noteId);
}
