#include "Models/MeetingTranscript.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

using namespace quillmere;

namespace {

MeetingTranscript meetingWithSegments(int count) {
    MeetingTranscript m(Uuid::random(), "Weekly", Instant{700'000'000});
    for (int i = 0; i < count; ++i) {
        m.segments.emplace_back(Uuid::random(), "Speaker " + std::to_string(i + 1), "line " + std::to_string(i),
                                i * 90.0, i * 90.0 + 5);
    }
    return m;
}

MeetingSummary summaryWithText(std::string text) {
    MeetingSummary s;
    s.summary = std::move(text);
    s.generatedAt = Instant{1};
    return s;
}

}  // namespace

TEST(MeetingTranscriptTest, IdentityIsTheId) {
    const Uuid id = Uuid::random();
    MeetingTranscript a(id, "A", Instant{1});
    MeetingTranscript b(id, "B", Instant{2});
    b.segments = meetingWithSegments(2).segments;
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<MeetingTranscript>{}(a), std::hash<MeetingTranscript>{}(b));
    std::unordered_set<MeetingTranscript> set{a, b};
    EXPECT_EQ(set.size(), 1U);
}

TEST(MeetingTranscriptTest, DurationAndOffsetFormatting) {
    struct Case {
        double in;
        const char* out;
    };
    for (auto [in, out] : {Case{0, "0:00"}, Case{59.9, "0:59"}, Case{3600, "1:00:00"}, Case{7389, "2:03:09"},
                           Case{86399.9, "23:59:59"}, Case{86400, "1d 0h"}, Case{90061, "1d 1h"}}) {
        EXPECT_EQ(MeetingTranscript::formatDuration(in), out) << in;
    }
    for (auto [in, out] : {Case{75.5, "1:15"}, Case{3725, "62:05"}, Case{90000, "1d 1h"}}) {
        EXPECT_EQ(MeetingTranscript::formatTimestamp(in), out) << in;
    }
    const Instant anchor{700'000'000};
    const std::string absolute = MeetingTranscript::formatTimestamp(90000, anchor);
    EXPECT_NE(absolute, "1d 1h");
    EXPECT_EQ(absolute, formatMediumDateShortTime(anchor + 90000));
    EXPECT_EQ(MeetingTranscript::formatTimestamp(3725, anchor), "62:05");
}

TEST(MeetingTranscriptTest, NormalizedSearchTags) {
    using Tags = std::vector<std::string>;
    EXPECT_EQ(MeetingTranscript::normalizedSearchTags("Q3 Planning, budget, , Meeting, q3 planning, 2024, R&D"),
              (Tags{"meeting/q3-planning", "meeting/budget", "meeting/rd"}));
    struct Case {
        std::optional<std::string> in;
        Tags out;
    };
    const Case cases[] = {
        {std::nullopt, {}},
        {"", {}},
        {"2024, 42", {}},
        {"Meeting", {}},
        {"Foo  Bar", {"meeting/foo-bar"}},
        {"#tag!", {"meeting/tag"}},
        {"a/b", {"meeting/a/b"}},
        {"alpha, Alpha", {"meeting/alpha"}},
        {"Ünïcode\tTag", {"meeting/ünïcode-tag"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MeetingTranscript::normalizedSearchTags(c.in), c.out) << c.in.value_or("<none>");
}

TEST(MeetingTranscriptTest, SummaryAndOutputChecks) {
    auto m = meetingWithSegments(1);
    EXPECT_TRUE(m.hasNoLLMOutput());

    m.summaryData = summaryWithText(" \n ");
    EXPECT_FALSE(m.summaryDataIfSummarized());
    EXPECT_FALSE(m.hasNoLLMOutput());  // untrimmed text counts as output

    m.summaryData = summaryWithText("");
    EXPECT_TRUE(m.hasNoLLMOutput());
    m.summaryData->actionItems = std::vector<ActionItem>(1);
    EXPECT_FALSE(m.hasNoLLMOutput());

    EXPECT_FALSE(meetingWithSegments(0).hasNoLLMOutput());

    m.summaryData = summaryWithText("Decided things");
    EXPECT_TRUE(m.summaryDataIfSummarized());
}

TEST(MeetingTranscriptTest, SpeakerLookupTimeZoneAndSearchText) {
    auto m = meetingWithSegments(2);
    MeetingSpeaker gray{Uuid::random(), m.id(), "Gray", std::nullopt, "S1", std::nullopt, Instant{}, Instant{}};
    m.meetingSpeakers = {gray};
    EXPECT_EQ(m.meetingSpeaker("Gray"), gray);
    EXPECT_FALSE(m.meetingSpeaker("gray"));
    EXPECT_FALSE(m.meetingSpeaker("Gray "));

    m.recordingTimezone = "Europe/Berlin";
    EXPECT_EQ(m.recordingTimeZone(), "Europe/Berlin");
    m.recordingTimezone = "Mars/Olympus";
    EXPECT_EQ(m.recordingTimeZone(), MeetingTimeAnchor::zone(std::nullopt));
    m.recordingTimezone.reset();
    EXPECT_EQ(m.recordingTimeZone(), MeetingTimeAnchor::zone(std::nullopt));

    EXPECT_EQ(m.spotlightTranscriptText(), "[0:00] Speaker 1: line 0\n[1:30] Speaker 2: line 1");
    EXPECT_EQ(meetingWithSegments(0).spotlightTranscriptText(), "");
}

TEST(MeetingTranscriptTest, RecordingStateEquality) {
    EXPECT_EQ(MeetingRecordingState::error("x"), MeetingRecordingState::error("x"));
    EXPECT_NE(MeetingRecordingState::error("x"), MeetingRecordingState::error("y"));
    EXPECT_NE(MeetingRecordingState::idle(), MeetingRecordingState::starting());
}

TEST(MeetingTranscriptTest, JsonRoundTripAndStrictKeys) {
    auto m = meetingWithSegments(2);
    m.endTime = Instant{700'000'600};
    m.summaryData = summaryWithText("s");
    m.summaryData->actionItems = std::vector<ActionItem>{};
    m.speakers = {"Speaker 1", "Speaker 2"};
    m.contextSources = std::vector<ContextSourceSnapshot>{{"Agenda", "file:///a.md", ContextSourceType::file}};
    m.liveSummaryPoints = std::vector<LiveSummaryPoint>{{"point", true}};
    m.templateId = Uuid::random();
    m.source = MeetingSource::fileImport;
    m.startOrigin = MeetingStartOrigin::notifyConfirmed;
    m.flags = {
        MeetingFlag{Uuid::random(), 12.5, std::nullopt, Instant{3}, MeetingFlag::Source::hotkey, "Look", std::nullopt}};

    const Json encoded = m;
    EXPECT_FALSE(encoded.contains("recordedAt"));
    EXPECT_EQ(encoded["source"], "file_import");
    EXPECT_EQ(encoded["startOrigin"], "notify_confirmed");
    auto back = encoded.get<MeetingTranscript>();
    EXPECT_EQ(Json(back), encoded);

    for (const char* key : {"startOrigin", "flags", "processingStatus", "micSingleSpeakerMode"}) {
        Json j = encoded;
        j.erase(key);
        EXPECT_ANY_THROW(j.get<MeetingTranscript>()) << key;
    }
    Json badSource = encoded;
    badSource["source"] = "import";
    EXPECT_ANY_THROW(badSource.get<MeetingTranscript>());
    Json sparse = encoded;
    for (const char* key : {"endTime", "searchTags", "calendarAttendees", "summaryData"}) sparse.erase(key);
    sparse["templateId"] = nullptr;
    auto decoded = sparse.get<MeetingTranscript>();
    EXPECT_FALSE(decoded.endTime || decoded.templateId || decoded.summaryData);
}
