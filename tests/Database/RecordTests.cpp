#include "Database/Records/DictationRecords.hpp"
#include "Database/Records/MeetingContentRecords.hpp"
#include "Database/Records/MeetingHistoryRecords.hpp"
#include "Database/Records/MeetingItemRecords.hpp"
#include "Database/Records/MeetingRecord.hpp"
#include "Database/Records/MeetingVectorRecord.hpp"
#include "Database/Records/SpeakerRecords.hpp"
#include "DatabaseTestSupport.hpp"

#include <gtest/gtest.h>

using namespace quillmere;
using namespace quillmere::testing;

namespace {

struct RecordTest : ::testing::Test {
    TempDir dir;
    std::unique_ptr<DatabasePool> pool = openMigratedPool(dir / "records.db");

    template <class R>
    void expectRoundTrip(const R& record, const std::string& key = "id") {
        pool->write([&](Connection& db) { insertRecord(db, record); });
        auto back = pool->read([&](Connection& db) { return fetchAllRecords<R>(db); });
        ASSERT_FALSE(back.empty()) << R::databaseTableName;
        auto expected = recordToJson(record);
        auto actual = recordToJson(back.back());
        if (!expected.contains("id")) actual.erase("id");  // database-assigned row numbers
        EXPECT_EQ(expected, actual) << R::databaseTableName;
    }
};

MeetingRecord fullMeeting(const std::string& id) {
    MeetingRecord m;
    m.id = id;
    m.title = "Weekly";
    m.startTime = 1700000000.25;
    m.endTime = 1700003600.5;
    m.recordedAt = 1700000000.0;
    m.recordingTimezone = "Europe/Berlin";
    m.generatedTitle = "Weekly sync";
    m.titleGeneratedAt = 1700003700.0;
    m.titleUserSet = 1;
    m.summaryData = R"({"summary":"s","version":1})";
    m.searchTags = "tags";
    m.userEnrichment = "enriched";
    m.preparedContext = "context";
    m.contextSourcesJSON = "[]";
    m.audioPath = "/tmp/a.wav";
    m.processingStatus = "pending_enrichment";
    m.enrichmentRetryCount = 2;
    m.source = "file_import";
    m.sourceFilename = "a.wav";
    m.offlineMode = 1;
    m.micSingleSpeakerMode = 1;
    m.templateId = uuidString(99);
    m.summaryFormat = "bullets";
    m.liveSummaryPoints = R"([{"text":"p","superseded":false}])";
    m.calendarEventTitle = "Standup";
    m.calendarAttendees = R"(["Ann","Bo"])";
    m.startOrigin = "automatic";
    m.enrichmentFailureReason = "network";
    m.enrichmentTerminal = 1;
    return m;
}

TEST_F(RecordTest, EveryRecordRoundTripsThroughAFile) {
    const std::string meeting = uuidString(1);
    expectRoundTrip(fullMeeting(meeting));
    MeetingRecord bare;
    bare.id = uuidString(2);
    bare.title = "Bare";
    pool->write([&](Connection& db) { insertRecord(db, bare); });
    auto fetched = pool->read([&](Connection& db) { return fetchRecordById<MeetingRecord>(db, bare.id); });
    ASSERT_TRUE(fetched);
    EXPECT_FALSE(fetched->endTime);
    EXPECT_FALSE(fetched->summaryData);
    EXPECT_EQ(fetched->enrichmentTerminal, 0);
    EXPECT_EQ(fetched->enrichmentRetryCount, 0);

    SpeakerRecord speaker;
    speaker.id = uuidString(40);
    speaker.displayName = "Ann";
    speaker.packCentroids(std::vector<std::vector<float>>{{1, 2}, {3, 4}});
    speaker.embeddingDimension = 2;
    speaker.lastSeenMeetingId = meeting;
    speaker.poolMeetingHighwater = 3;
    speaker.nameSource = "userTyped";
    speaker.centroidBuilderVersion = 2;
    expectRoundTrip(speaker);

    MeetingSpeakerRecord ms{uuidString(10), meeting, "Ann", speaker.id, "Speaker_1", "llm", 1.5, 2.5};
    expectRoundTrip(ms);
    MeetingSegmentRecord seg;
    seg.id = uuidString(20);
    seg.meetingId = meeting;
    seg.ordinal = 0;
    seg.startTime = 1.25;
    seg.endTime = 2.5;
    seg.meetingSpeakerId = ms.id;
    seg.text = "hello";
    seg.originalText = "helo";
    seg.originalSpeakerId = "Speaker_1";
    seg.chunkIndex = 4;
    seg.confidence = 0.75;
    seg.audioSource = "both";
    seg.updatedAt = 5;
    seg.overrideProfileId = speaker.id;
    seg.distinctnessMargin = 0.125;
    seg.marginPairTarget = "Speaker 2";
    seg.marginPairValue = 0.5;
    seg.isTentativeAttribution = 1;
    expectRoundTrip(seg);
    expectRoundTrip(MeetingNoteRecord{uuidString(50), meeting, 3, "note", R"(["budget","Q3"])"});
    MeetingActionItemRecord item;
    item.id = uuidString(30);
    item.meetingId = meeting;
    item.task = "Ship";
    item.ownerMeetingSpeakerId = ms.id;
    item.sourceSegmentId = seg.id;
    item.due = "2024-01-01";
    item.type = "event";
    item.confidence = "tentative";
    item.state = "done";
    expectRoundTrip(item);
    expectRoundTrip(MeetingFlagRecord{uuidString(31), meeting, 0, 1, "manual", seg.id, "label", "quote"});
    MeetingQARecord qa{uuidString(32), meeting,          "q",  "a", "terms",
                       "correction",   "speaker_rename", true, 4,   uuidString(50)};
    expectRoundTrip(qa);
    expectRoundTrip(MeetingEditJournalRecord{meeting, 1, std::nullopt, std::nullopt, "{}", 2, std::nullopt}, "seq");
    expectRoundTrip(
        MeetingHistoryMarkerRecord{uuidString(33), meeting, 5, "merged", "Merged", R"({"formatVersion":1})"});
    SpeakerSampleRecord sample;
    sample.speakerId = speaker.id;
    sample.meetingId = meeting;
    sample.segmentId = seg.id;
    sample.embedding = floatsToBlob({0.5f, 0.25f});
    sample.embeddingDimension = 2;
    sample.audioDurationSeconds = 3;
    sample.quality = 0.5f;
    sample.segmentCoherence = 0.75f;
    sample.evidenceSeconds = 2;
    expectRoundTrip(sample);
    MeetingVectorRecord vector;
    vector.meetingId = meeting;
    vector.contentType = "user_note";
    vector.embedding = floatsToBlob(std::vector<float>(384, 0.1f));
    vector.embeddingModel = "MiniLM-v2";
    vector.embeddingDimension = 384;
    vector.noteId = uuidString(50);
    expectRoundTrip(vector);
    EXPECT_FALSE(vector.id);  // not taken back after the insert
    EXPECT_EQ(
        pool->read([](Connection& db) { return fetchAllRecords<MeetingVectorRecord>(db).front(); }).values().size(),
        384u);
    expectRoundTrip(SelectionRecord{uuidString(60), 1, "t", "x", "h", "App", std::nullopt, "manualSelection",
                                    std::nullopt, std::nullopt, 1});
    expectRoundTrip(InstructionRecord{uuidString(61), 1, "do", "done", "model", 2, 3.5});
    expectRoundTrip(InstructionTargetRecord{std::nullopt, uuidString(61), "none", std::nullopt, 0});
    expectRoundTrip(TranscriptionHistoryRecord{uuidString(62), 1, "raw", "refined", "append", std::nullopt, "err"});
    ProfileLinkEventRecord link;
    link.meetingId = meeting;
    link.speakerName = "Ann";
    link.profileId = speaker.id;
    link.origin = "AutoBind";
    expectRoundTrip(link);
}

TEST_F(RecordTest, ProfileLinkEventsTakeTheirRowNumberBack) {
    ProfileLinkEventRecord a, b;
    a.meetingId = b.meetingId = uuidString(1);
    a.speakerName = b.speakerName = "Ann";
    a.profileId = b.profileId = uuidString(40);
    a.origin = b.origin = "autoBind";
    pool->write([&](Connection& db) {
        a.insert(db);
        b.insert(db);
    });
    ASSERT_TRUE(a.id && b.id);
    EXPECT_LT(*a.id, *b.id);
    auto row = pool->read(
        [](Connection& db) { return db.fetchOne("SELECT score, raw_score, runner_up FROM profile_link_events"); });
    EXPECT_TRUE((*row)[0].isNull() && (*row)[1].isNull() && (*row)[2].isNull());
}

TEST_F(RecordTest, DecodingIsStrictAboutRequiredColumnsOnly) {
    pool->write([&](Connection& db) {
        insertMeeting(db, uuidString(1), "ok", 1);
        db.execute("UPDATE meetings SET ledger_tip_hash = 'extra column' WHERE id = ?", {uuidString(1)});
    });
    EXPECT_EQ(pool->read([](Connection& db) { return fetchAllRecords<MeetingRecord>(db); }).size(), 1u);

    // A table lacking a required column fails every fetch, naming the column.
    TempDir other;
    auto old = openMigratedPool(other / "old.db", "v16");
    old->write([](Connection& db) { insertMeeting(db, uuidString(1), "old", 1); });
    try {
        old->read([](Connection& db) { return fetchAllRecords<MeetingRecord>(db); });
        FAIL() << "expected a row-decoding error";
    } catch (const DatabaseError& e) {
        EXPECT_EQ(e.kind(), DatabaseError::Kind::rowDecoding);
        EXPECT_NE(std::string(e.what()).find("start_origin"), std::string::npos);
    }
}

TEST_F(RecordTest, ConflictsAbortAndIdentifiersCompareAsText) {
    MeetingRecord m;
    m.id = "0000000a-0000-4000-8000-00000000000b";
    m.title = "first";
    pool->write([&](Connection& db) { insertRecord(db, m); });
    m.title = "second";
    EXPECT_THROW(pool->write([&](Connection& db) { insertRecord(db, m); }), DatabaseError);
    pool->read([&](Connection& db) {
        EXPECT_EQ(fetchRecordById<MeetingRecord>(db, m.id)->title, "first");
        EXPECT_FALSE(fetchRecordById<MeetingRecord>(db, "0000000A-0000-4000-8000-00000000000B"));
    });
}

TEST(RecordJson, AbsentOptionalsAreLeftOutAndNullReadsAsAbsent) {
    MeetingNoteRecord note{uuidString(50), uuidString(1), 3, "note", std::nullopt};
    auto j = recordToJson(note);
    EXPECT_FALSE(j.contains("extracted_terms_json"));
    j["extracted_terms_json"] = nullptr;
    EXPECT_EQ(recordToJson(recordFromJson<MeetingNoteRecord>(j)), recordToJson(note));

    auto item = recordToJson(MeetingActionItemRecord{});
    item.erase("state");
    EXPECT_THROW(recordFromJson<MeetingActionItemRecord>(item), DatabaseError);

    // The one lenient column: a payload without the high-water mark reads 0.
    SpeakerRecord speaker;
    speaker.id = uuidString(40);
    speaker.displayName = "Ann";
    auto sj = recordToJson(speaker);
    sj.erase("pool_meeting_highwater");
    EXPECT_EQ(recordFromJson<SpeakerRecord>(sj).poolMeetingHighwater, 0);
    sj.erase("centroid_count");
    EXPECT_THROW(recordFromJson<SpeakerRecord>(sj), DatabaseError);

    auto qa = recordToJson(MeetingQARecord{uuidString(1), uuidString(2), "q", "a", std::nullopt, "question",
                                           std::nullopt, true, 1, std::nullopt});
    EXPECT_EQ(qa["triggered_regeneration"], true);
    EXPECT_FALSE(qa.contains("correction_type"));
}

TEST(SpeakerCentroids, UnpacksWholeFloatsAndFlagsMismatches) {
    struct Case {
        std::size_t bytes;
        std::int64_t dimension;
        std::int64_t count;
        bool malformed;
        std::int64_t found;
    };
    for (const Case& c :
         {Case{32, 4, 2, false, 8}, Case{35, 4, 2, false, 8}, Case{28, 4, 2, true, 7}, Case{0, 4, 2, true, 0}}) {
        SpeakerRecord r;
        r.embedding = Blob(c.bytes, 0);
        r.embeddingDimension = c.dimension;
        r.centroidCount = c.count;
        auto unpacked = r.unpackCentroids();
        EXPECT_EQ(unpacked.malformed, c.malformed) << c.bytes;
        if (c.malformed) {
            EXPECT_EQ(unpacked.expectedFloats, 8);
            EXPECT_EQ(unpacked.foundFloats, c.found);
        } else {
            ASSERT_TRUE(unpacked.centroids);
            EXPECT_EQ(unpacked.centroids->size(), 2u);
            EXPECT_EQ((*unpacked.centroids)[1].size(), 4u);
        }
    }
    SpeakerRecord none;
    none.embeddingDimension = 4;
    EXPECT_FALSE(none.unpackCentroids().centroids);
    EXPECT_FALSE(none.unpackCentroids().malformed);

    SpeakerRecord packed;
    packed.packCentroids(std::vector<std::vector<float>>{{1, 2}, {3, 4}});
    EXPECT_EQ(packed.embedding->size(), 16u);
    EXPECT_EQ(packed.centroidCount, 2);
    packed.embeddingDimension = 2;
    EXPECT_EQ(*packed.unpackCentroids().centroids, (std::vector<std::vector<float>>{{1, 2}, {3, 4}}));
    packed.packCentroids(std::vector<std::vector<float>>{});
    EXPECT_FALSE(packed.embedding);
    EXPECT_EQ(packed.centroidCount, 0);
}

TEST(SpeakerCentroids, AMalformedBlobDropsTheProfileWithOneErrorLine) {
    LogCapture log;
    SpeakerRecord r;
    r.id = uuidString(40);
    r.embedding = Blob(28, 0);
    r.embeddingDimension = 4;
    r.centroidCount = 2;
    bool drop = false;
    EXPECT_FALSE(r.centroidsForProfile(drop));
    EXPECT_TRUE(drop);
    auto lines = log.matching("[SpeakerRecord]");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LogLevel::error);
    EXPECT_EQ(lines[0].message, "⚠️ [SpeakerRecord] Speaker " + uuidString(40) +
                                    " has malformed centroid blob: expected 8 Floats, got 7. Dropping profile.");
    EXPECT_TRUE(isKnownSpeakerNameSource("llm"));
    EXPECT_FALSE(isKnownSpeakerNameSource("LLM"));
}

TEST(MeetingRecordReaders, JsonColumnsFallBackToAbsent) {
    MeetingRecord m;
    EXPECT_FALSE(m.decodedCalendarAttendees());
    m.calendarAttendees = R"(["Ann", "Bo"])";
    EXPECT_EQ(*m.decodedCalendarAttendees(), (std::vector<std::string>{"Ann", "Bo"}));
    m.calendarAttendees = "[]";
    EXPECT_TRUE(m.decodedCalendarAttendees()->empty());
    m.calendarAttendees = R"([1])";
    EXPECT_FALSE(m.decodedCalendarAttendees());
    m.liveSummaryPoints = "nope";
    EXPECT_FALSE(m.decodedLiveSummaryPointsJson());
    m.liveSummaryPoints = R"([{"text":"a","superseded":true}])";
    EXPECT_EQ(m.decodedLiveSummaryPointsJson()->size(), 1u);
}

TEST_F(RecordTest, SidebarListsNewestImportsAndPinnedOnce) {
    pool->write([](Connection& db) {
        for (int i = 0; i < 60; ++i) insertMeeting(db, uuidString(100 + i), "rec", 1000 + i);
        for (int i = 0; i < 3; ++i) insertMeeting(db, uuidString(200 + i), "imp", 10 + i, "file_import");
        insertMeeting(db, uuidString(300), "new import", 5000, "text_import");
    });
    auto fetch = [&](std::int64_t limit, std::set<Uuid> pinned) {
        return pool->read([&](Connection& db) { return MeetingRecord::fetchSidebarMeetings(db, limit, pinned); });
    };
    auto list = fetch(50, {});
    EXPECT_EQ(list.size(), 50u + 3u);
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end(), [](const MeetingRecord& a, const MeetingRecord& b) {
        return a.startTime > b.startTime;
    }));
    EXPECT_EQ(list.front().id, uuidString(300));
    EXPECT_EQ(fetch(50, {*Uuid::parse(uuidString(100))}).size(), 54u);
    EXPECT_EQ(fetch(50, {*Uuid::parse(uuidString(999)), *Uuid::parse(uuidString(300))}).size(), 53u);
    EXPECT_EQ(fetch(0, {}).size(), 4u);
}

TEST(SidebarMeetings, OneUndecodableRowDoesNotHideTheOthers) {
    LogCapture log;
    auto db = Connection::openInMemory();
    // A table as an older or damaged file may hold it: `title` without NOT NULL.
    db->execute("CREATE TABLE meetings (id TEXT, title TEXT, start_time REAL, title_user_set INTEGER DEFAULT 0, "
                "processing_status TEXT DEFAULT 'completed', enrichment_retry_count INTEGER DEFAULT 0, source TEXT "
                "DEFAULT 'recording', offline_mode INTEGER DEFAULT 0, mic_single_speaker_mode INTEGER DEFAULT 0, "
                "start_origin TEXT DEFAULT 'manual')");
    db->execute("INSERT INTO meetings (id, title, start_time) VALUES ('a', 'A', 1), ('b', NULL, 2), ('c', 'C', 3)");
    auto list = MeetingRecord::fetchSidebarMeetings(*db, 50, {});
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "c");
    EXPECT_EQ(list[1].id, "a");
    EXPECT_EQ(log.matching("Skipping a row of meetings that cannot be decoded").size(), 1u);

    // When no row decodes, the list fails instead of coming back empty.
    db->execute("UPDATE meetings SET title = NULL");
    EXPECT_THROW(MeetingRecord::fetchSidebarMeetings(*db, 50, {}), DatabaseError);
}

TEST(CorrectionSnapshot, DecodesRequiredArraysAndOptionalTexts) {
    auto s = MeetingCorrectionSnapshot::decode(
        R"({"v":7,"summaryData":null,"meetingSpeakers":[],"meetingSegments":[],"meetingActionItems":[],"extra":1})");
    EXPECT_EQ(s.version, 7);
    EXPECT_FALSE(s.summaryData);
    EXPECT_FALSE(s.templateId);
    EXPECT_TRUE(s.meetingSegments.empty());
    for (const char* bad : {"not json", R"({"meetingSpeakers":[],"meetingSegments":[],"meetingActionItems":[]})",
                            R"({"v":1,"meetingSpeakers":[],"meetingSegments":[]})",
                            R"({"v":1,"meetingSpeakers":[{"id":"x"}],"meetingSegments":[],"meetingActionItems":[]})"}) {
        EXPECT_THROW(MeetingCorrectionSnapshot::decode(bad), DatabaseError) << bad;
    }
}

TEST(DictationRecords, HistoryRecordsCompareFieldByField) {
    TranscriptionHistoryRecord a{uuidString(1), 1, "raw", std::nullopt, "append", std::nullopt, std::nullopt};
    auto b = a;
    EXPECT_EQ(a, b);
    b.errorReason = "failed";
    EXPECT_NE(a, b);
    EXPECT_EQ(SelectionRecord::hashOfText("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_TRUE(SelectionRecord::isKnownCaptureSource("manualSelection"));
    EXPECT_FALSE(SelectionRecord::isKnownCaptureSource("ManualSelection"));
    EXPECT_EQ(meetingVectorContentType("user_note"), MeetingVectorContentType::userNote);
    EXPECT_FALSE(meetingVectorContentType("paragraph"));
    EXPECT_STREQ(rawValue(MeetingVectorContentType::summaryParagraph), "summary_paragraph");
}

}  // namespace

namespace {

// A REAL read into an integer field converts as SQLite converts it, out-of-range values
// included (clamped, where a plain cast would be undefined).
TEST(DatabaseValueConversions, RealsReadAsIntegersLikeSqlite) {
    auto db = Connection::openInMemory();
    for (double x : {2.9, -2.9, 0.0, 1e300, -1e300, 9.3e18, -9.3e18}) {
        const auto expected = db->fetchInt("SELECT CAST(? AS INTEGER)", {x});
        EXPECT_EQ(DatabaseValue(x).asInt64(), expected) << x;
    }
}

}  // namespace
