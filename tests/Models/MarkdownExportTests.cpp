#include "Models/MarkdownFlavor.hpp"
#include "Models/MeetingMarkdown.hpp"
#include "Models/MeetingTranscript.hpp"
#include "Models/NotBuiltYetError.hpp"

#include <gtest/gtest.h>

using namespace quillmere;

namespace {

// 2024-03-05T16:00:00Z: already 2024-03-06 01:00 in Tokyo.
const Instant kStart = Instant::fromUnix(1709654400);
const Uuid kId = *Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");

MeetingTranscript meeting() {
    MeetingTranscript m(kId, "Weekly sync", kStart);
    m.recordingTimezone = "Asia/Tokyo";
    return m;
}

}  // namespace

TEST(MarkdownExportTest, TitlesQuotingAndSingleLines) {
    EXPECT_EQ(MeetingTranscript::quoted("a\"b\\c"), R"("a\"b\\c")");
    EXPECT_EQ(MeetingTranscript::quoted("a\"b\\c").size(), 9U);

    auto m = meeting();
    m.generatedTitle = "Budget\nreview";
    EXPECT_EQ(m.exportSafeTitle(), "Budget review");
    EXPECT_EQ(MeetingTranscript::singleLine(std::string(" \n a\r\nb \n")), "a  b");
    EXPECT_EQ(MeetingTranscript::singleLine(std::string(" \n ")), std::nullopt);
    EXPECT_EQ(m.openInAppLine(), "[Open in Quillmere](quillmere://meeting/E621E1F8-C36C-495A-93FC-0C247A3E6E5F)\n\n");
}

TEST(MarkdownExportTest, StandardFrontMatterOfABareMeeting) {
    auto m = meeting();
    m.summaryData = MeetingSummary{};
    m.summaryData->actionItems = std::vector<ActionItem>{};
    m.searchTags = "Planning, meeting";
    EXPECT_EQ(m.exportFrontMatter(MarkdownFlavor::standard, 0, ObsidianDailyNotes{}),
              "---\n"
              "title: \"Weekly sync\"\n"
              "date: 2024-03-06\n"
              "start: 2024-03-06T01:00:00\n"
              "timezone: \"Asia/Tokyo\"\n"
              "meeting-id: \"e621e1f8-c36c-495a-93fc-0c247a3e6e5f\"\n"
              "source: recording\n"
              "action_items: 0\n"
              "tags:\n"
              "  - meeting\n"
              "  - meeting/planning\n"
              "---\n\n");
}

TEST(MarkdownExportTest, FrontMatterOptionalLines) {
    auto m = meeting();
    m.recordedAt = kStart - 86400 * 2;
    m.endTime = kStart + 3725.9;
    m.source = MeetingSource::fileImport;
    m.sourceFilename = "/Users/x/calls/";
    m.calendarEventTitle = "Quarterly\nPlanning";
    const std::string fm = m.exportFrontMatter(MarkdownFlavor::standard, 2, ObsidianDailyNotes{});
    EXPECT_NE(fm.find("date: 2024-03-04\nstart: 2024-03-04T01:00:00\n"), std::string::npos) << fm;
    EXPECT_NE(fm.find("imported: 2024-03-06\n"), std::string::npos);
    EXPECT_NE(fm.find("duration: \"1:02:05\"\nduration_minutes: 62\n"), std::string::npos);
    EXPECT_NE(fm.find("source: file_import\nsource-filename: \"calls\"\n"), std::string::npos);
    EXPECT_NE(fm.find("calendar-event: \"Quarterly Planning\"\naliases:\n  - \"Quarterly Planning 2024-03-04\"\n"),
              std::string::npos);
    EXPECT_NE(fm.find("flags: 2\n"), std::string::npos);

    m.sourceFilename = "/";
    m.calendarEventTitle = "  weekly   SYNC ";
    const std::string bare = m.exportFrontMatter(MarkdownFlavor::standard, 0, ObsidianDailyNotes{});
    EXPECT_EQ(bare.find("source-filename"), std::string::npos);
    EXPECT_EQ(bare.find("aliases:"), std::string::npos);
    EXPECT_EQ(bare.find("flags:"), std::string::npos);
}

TEST(MarkdownExportTest, LogseqPropertyBlock) {
    auto m = meeting();
    m.endTime = kStart + 600;
    m.searchTags = "Planning, meeting";
    EXPECT_EQ(m.logseqPropertyBlock(0), "date:: 2024-03-06\n"
                                        "start:: 2024-03-06T01:00:00\n"
                                        "timezone:: Asia/Tokyo\n"
                                        "duration:: 10:00\n"
                                        "meeting-id:: e621e1f8-c36c-495a-93fc-0c247a3e6e5f\n"
                                        "source:: recording\n"
                                        "action_items:: 0\n"
                                        "tags:: meeting, meeting/planning\n\n");
}

TEST(MarkdownExportTest, StandardHeaderListsParticipantsInOrder) {
    auto m = meeting();
    m.speakers = {"Teal", "Gray"};
    const std::string header = m.markdownHeader("Weekly sync", "TRAILER");
    EXPECT_EQ(header.rfind("# Weekly sync\n\n**Start:** " + formatMediumDateShortTime(kStart) + "\n", 0), 0U);
    EXPECT_NE(header.find("\n**Participants:** Gray, Teal\n\nTRAILER---\n\n"), std::string::npos);
    EXPECT_EQ(header.find("**End:**"), std::string::npos);
}

TEST(MarkdownExportTest, SectionBuildersOfOtherAreasReportThatTheyAreNotBuilt) {
    EXPECT_THROW(meeting().toExportMarkdown({}, {}, MarkdownFlavor::standard, ObsidianDailyNotes{}), NotBuiltYetError);
}
